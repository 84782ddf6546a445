# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads and makes workbooks for the export tests, with openpyxl as an independent reader.

  xlsx_tool.py dump FILE          prints {"sheets": [{"name": ..., "rows": [[...], ...]}]}
  xlsx_tool.py make FILE JSON     writes a workbook from the same form
  xlsx_tool.py csv FILE           prints the rows of a CSV file (UTF-8 with BOM)
  xlsx_tool.py raw FILE ROWS [CHUNK COUNT]
                                  writes a bare workbook with the sheet "工作表" whose
                                  sheetData holds ROWS (XML), then CHUNK COUNT times
  xlsx_tool.py types FILE SHEET   prints [[value, data_type], ...] of every cell
  xlsx_tool.py formats FILE SHEET prints the number format of every cell
  xlsx_tool.py states FILE        prints the state (visible, hidden) of each sheet
  xlsx_tool.py rich FILE          writes a workbook with what spreadsheet users put in one:
                                  1904 dates, a named range used by a formula, an array
                                  formula, comments, hyperlinks, merged cells, styles, a
                                  chart and formulas without a stored result
  xlsx_tool.py parts OLD NEW      prints the unpacked parts that differ between two files
  xlsx_tool.py addsum FILE SHEET COLUMN LAST
                                  puts =SUM(COLUMN2:COLUMNLAST) under the last row
  xlsx_tool.py plaincsv FILE      prints the rows of a CSV file written by LibreOffice
  xlsx_tool.py totals FILE        a workbook whose sheet "合计" sums and counts the column B
                                  of "工作表" (rows 名字/积分数), then saved by LibreOffice so
                                  that the totals are stored
  xlsx_tool.py formatted FILE     "工作表" with values in rows 1-5, rows 4-5 cleared (their
                                  cells keep a style), and borders down to row 200
  xlsx_tool.py xlsm FILE          a workbook with macros (a vbaProject part) and "工作表"
  xlsx_tool.py lastvalues FILE SHEET
                                  prints {"rows": number of rows, "last": last row with a value,
                                  "styled": rows with a styled cell}
  (dump FILE unescape: texts with the workbook's _xHHHH_ escapes decoded)
  (make: a sheet with "hidden": true is hidden)
"""
import csv
import io
import json
import sys
import zipfile

import openpyxl


def dump(path, unescaped=False):
    from openpyxl.utils.escape import unescape
    book = openpyxl.load_workbook(path)
    sheets = []
    for ws in book.worksheets:
        rows = [[unescape(v) if unescaped and isinstance(v, str) else v for v in r]
                for r in ws.iter_rows(values_only=True)]
        # Trailing empty rows are not content.
        while rows and all(v is None for v in rows[-1]):
            rows.pop()
        sheets.append({"name": ws.title, "rows": rows})
    json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)


def make(path, layout):
    book = openpyxl.Workbook()
    book.remove(book.active)
    for sheet in json.loads(layout)["sheets"]:
        ws = book.create_sheet(sheet["name"])
        if sheet.get("hidden"):
            ws.sheet_state = "hidden"
        for r, row in enumerate(sheet["rows"], start=1):
            for c, value in enumerate(row, start=1):
                if isinstance(value, dict):  # {"v": value, "fmt": number format}
                    ws.cell(row=r, column=c, value=value["v"]).number_format = value["fmt"]
                elif value is not None:
                    ws.cell(row=r, column=c, value=value)
    book.save(path)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        data = f.read()
    if not data.startswith("\ufeff"):
        sys.exit("no byte-order mark")
    json.dump(list(csv.reader(io.StringIO(data[1:]))), sys.stdout, ensure_ascii=False)


RAW_PARTS = {
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml": '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="工作表" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
}


def raw(path, rows, chunk="", count=0):
    z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9)
    for name, text in RAW_PARTS.items():
        z.writestr(name, text.encode())
    with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
        f.write(b'<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">')
        if rows.startswith("<!--full-->"):  # a sheet that says it reaches the last row
            f.write(b'<dimension ref="A1:B1048576"/>')
        f.write(b'<sheetData>')
        f.write(rows.encode())
        block = chunk.encode() * 1000
        for _ in range(count // 1000):
            f.write(block)
        f.write(b"</sheetData></worksheet>")
    z.close()


def types(path, sheet):
    ws = openpyxl.load_workbook(path)[sheet]
    json.dump([[[c.value if not hasattr(c.value, "isoformat") else c.value.isoformat(), c.data_type]
                for c in row] for row in ws.iter_rows()], sys.stdout, ensure_ascii=False)


def rich(path):
    import datetime
    from openpyxl.chart import BarChart, Reference
    from openpyxl.comments import Comment
    from openpyxl.styles import Font, PatternFill
    from openpyxl.utils.datetime import CALENDAR_MAC_1904
    from openpyxl.workbook.defined_name import DefinedName

    book = openpyxl.Workbook()
    book.epoch = CALENDAR_MAC_1904
    prices = book.active
    prices.title = "价格"
    for row in [["商品", "单价", "数量", "进货日期"], ["大米", 3.25, 120, datetime.date(2024, 1, 5)],
                ["面粉", 2.5, 80, datetime.date(2023, 12, 31)], ["食用油", 12.8, 30, datetime.date(2024, 2, 29)]]:
        prices.append(row)
    for r in range(2, 5):
        prices.cell(row=r, column=4).number_format = "yyyy-mm-dd"
    book.defined_names.append(DefinedName("单价表", attr_text="'价格'!$B$2:$B$4"))
    prices["F1"] = "合计"
    prices["F2"] = "=SUM(单价表)"  # no stored result
    prices["G2"] = "=SUM(B2:B4*C2:C4)"
    prices.formula_attributes["G2"] = {"t": "array", "ref": "G2"}
    prices["A1"].font = Font(bold=True, color="FF0000")
    prices["B1"].fill = PatternFill("solid", fgColor="FFFF00")
    prices["A2"].comment = Comment("常备", "店主")
    prices["A3"].hyperlink = "https://example.com/面粉"
    prices.merge_cells("A6:C6")
    prices["A6"] = "合并的单元格"
    prices.column_dimensions["A"].width = 20
    prices.freeze_panes = "A2"
    chart = BarChart()
    chart.add_data(Reference(prices, min_col=2, min_row=1, max_row=4), titles_from_data=True)
    prices.add_chart(chart, "I2")

    sheet = book.create_sheet("工作表")
    for row in [["名字", "电话", "积分数", "生日"], ["张三", "13800138000", 15, datetime.date(1990, 5, 1)],
                ["李四", "13900139000", 20, datetime.date(1985, 12, 24)]]:
        sheet.append(row)
    sheet["D2"].number_format = sheet["D3"].number_format = "yyyy-mm-dd"
    sheet["A2"].comment = Comment("老客户", "店主")
    sheet["A3"].hyperlink = "https://example.com/李四"
    sheet.merge_cells("E2:F3")
    sheet["E2"] = "合并"
    sheet["A1"].font = Font(bold=True)
    sheet["G1"] = "=C2+C3"
    sheet.column_dimensions["B"].width = 16
    chart = BarChart()
    chart.add_data(Reference(sheet, min_col=3, min_row=1, max_row=3), titles_from_data=True)
    sheet.add_chart(chart, "I2")
    book.save(path)


def parts(old, new):
    a, b = zipfile.ZipFile(old), zipfile.ZipFile(new)
    an, bn = set(a.namelist()), set(b.namelist())
    changed = sorted(n for n in an & bn if a.read(n) != b.read(n))
    json.dump({"changed": changed, "added": sorted(bn - an), "removed": sorted(an - bn)}, sys.stdout,
              ensure_ascii=False)


def add_sum(path, sheet, column, last):
    ws_book = openpyxl.load_workbook(path)
    ws = ws_book[sheet]
    ws[f"{column}{int(last) + 1}"] = f"=SUM({column}2:{column}{last})"
    ws_book.save(path)


def totals(path):
    book = openpyxl.Workbook()
    ws = book.active
    ws.title = "工作表"
    ws.append(["名字", "积分数"])
    for i in range(1, 30):
        ws.append(["客户%d" % i, 500 + i * 15])
    total = book.create_sheet("合计")
    total["A1"] = "=SUM(工作表!B:B)"
    total["B1"] = "=COUNTA(工作表!A:A)"
    book.save(path)


def formatted(path):
    from openpyxl.styles import Border, Side
    book = openpyxl.Workbook()
    ws = book.active
    ws.title = "工作表"
    thin = Side(style="thin")
    for r in range(1, 201):
        for c in range(1, 3):
            ws.cell(row=r, column=c).border = Border(top=thin, bottom=thin, left=thin, right=thin)
    for r, row in enumerate([["名字", "积分数"], ["甲", 1], ["乙", 2], ["丙", 3], ["丁", 4]], start=1):
        for c, value in enumerate(row, start=1):
            ws.cell(row=r, column=c, value=value)
    for r in (4, 5):  # cleared with the Delete key: the values go, the borders stay
        for c in (1, 2):
            ws.cell(row=r, column=c).value = None
    book.save(path)


def xlsm(path):
    plain = path + ".tmp.xlsx"
    book = openpyxl.Workbook()
    ws = book.active
    ws.title = "工作表"
    ws.append(["名字", "积分数"])
    ws.append(["甲", 1])
    book.save(plain)
    src = zipfile.ZipFile(plain)
    out = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
    rel = "http://schemas.microsoft.com/office/2006/relationships/vbaProject"
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename == "[Content_Types].xml":
            data = data.replace(b"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                                b"application/vnd.ms-excel.sheet.macroEnabled.main+xml")
            data = data.replace(b"</Types>", b'<Default Extension="bin" '
                                b'ContentType="application/vnd.ms-office.vbaProject"/></Types>')
        elif info.filename == "xl/_rels/workbook.xml.rels":
            data = data.replace(b"</Relationships>", b'<Relationship Id="rIdVba" Type="' + rel.encode()
                                + b'" Target="vbaProject.bin"/></Relationships>')
        out.writestr(info, data)
    out.writestr("xl/vbaProject.bin", bytes(range(256)) * 16)
    out.close()
    import os
    os.remove(plain)


def last_values(path, sheet):
    ws = openpyxl.load_workbook(path)[sheet]
    last = max((c.row for row in ws.iter_rows() for c in row if c.value is not None), default=0)
    styled = sorted({c.row for row in ws.iter_rows() for c in row if c.has_style})
    json.dump({"rows": ws.max_row, "last": last, "styled": len(styled)}, sys.stdout)


def plain_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        json.dump(list(csv.reader(f)), sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2], len(sys.argv) > 3)
    elif cmd == "rich":
        rich(sys.argv[2])
    elif cmd == "parts":
        parts(sys.argv[2], sys.argv[3])
    elif cmd == "addsum":
        add_sum(*sys.argv[2:6])
    elif cmd == "totals":
        totals(sys.argv[2])
    elif cmd == "formatted":
        formatted(sys.argv[2])
    elif cmd == "xlsm":
        xlsm(sys.argv[2])
    elif cmd == "lastvalues":
        last_values(sys.argv[2], sys.argv[3])
    elif cmd == "plaincsv":
        plain_csv(sys.argv[2])
    elif cmd == "make":
        make(sys.argv[2], sys.argv[3])
    elif cmd == "raw":
        raw(sys.argv[2], sys.argv[3], *(sys.argv[4:5] + [int(a) for a in sys.argv[5:6]]))
    elif cmd == "states":
        json.dump([ws.sheet_state for ws in openpyxl.load_workbook(sys.argv[2]).worksheets], sys.stdout)
    elif cmd == "formats":
        ws = openpyxl.load_workbook(sys.argv[2])[sys.argv[3]]
        json.dump([[c.number_format for c in row] for row in ws.iter_rows()], sys.stdout)
    elif cmd == "types":
        types(sys.argv[2], sys.argv[3])
    elif cmd == "csv":
        read_csv(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)
