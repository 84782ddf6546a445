# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the files the import tests read, with writers independent of the program.

  make_files.py xlsx FILE JSON    a workbook (openpyxl) from
                                  {"sheets": [{"name": ..., "hidden": bool, "rows": [[...]]}]};
                                  numbers stay numbers, null is an empty cell
  make_files.py csv FILE ENCODING JSON
                                  a CSV file (Python's csv module, every field quoted)
                                  of the rows in JSON, encoded as ENCODING (e.g. gbk)
  make_files.py shown FILE        a workbook (openpyxl) as shops keep them: a title row and a
                                  blank row above the column titles, a landline kept as a
                                  number shown with 11 digits by the format 00000000000,
                                  dates, 性别 and 地址 merged over two customers, and points
                                  given by formulas (openpyxl stores no result)
  make_files.py sparse KIND FILE  a small workbook (zipfile) that names far rows or columns:
                                  lastrow, sheets200, columnxfd, rows20000xfd
  make_files.py big FILE COUNT    a workbook (openpyxl, write-only) with a header row and
                                  COUNT customers: 客户<i>, 男/女, phone 139<8 digits> as a
                                  number, 地址<i mod 1000>, points i mod 5000 as a number
"""
import csv
import json
import sys

import openpyxl


def xlsx(path, layout):
    book = openpyxl.Workbook()
    book.remove(book.active)
    for sheet in json.loads(layout)["sheets"]:
        ws = book.create_sheet(sheet["name"])
        if sheet.get("hidden"):
            ws.sheet_state = "hidden"
        for r, row in enumerate(sheet["rows"], start=1):
            for c, value in enumerate(row, start=1):
                if value is not None:
                    ws.cell(row=r, column=c, value=value)
    book.save(path)


def csv_file(path, encoding, rows):
    with open(path, "w", encoding=encoding, newline="") as f:
        w = csv.writer(f, quoting=csv.QUOTE_ALL)
        for row in json.loads(rows):
            w.writerow(row)


def shown(path):
    import datetime
    book = openpyxl.Workbook()
    ws = book.active
    ws.title = "会员"
    ws["A1"] = "青禾超市会员名单"
    ws.merge_cells("A1:F1")
    for c, title in enumerate(["姓名", "电话", "性别", "地址", "备注", "积分"], start=1):
        ws.cell(row=3, column=c, value=title)
    rows = [["张三", 5718888666, "女", "青禾路1号", datetime.date(2023, 5, 1), 100],
            ["李四", 13800000002, None, None, datetime.date(2024, 2, 29), "=50+70"],
            ["王五", 13800000003, "男", "西街", "老顾客", 30]]
    for r, row in enumerate(rows, start=4):
        for c, value in enumerate(row, start=1):
            if value is not None:
                ws.cell(row=r, column=c, value=value)
    ws["B4"].number_format = "00000000000"
    ws["E4"].number_format = ws["E5"].number_format = "yyyy-mm-dd"
    ws.merge_cells("C4:C5")
    ws.merge_cells("D4:D5")
    book.save(path)


def sparse(kind, path):
    import zipfile
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    sheets = {"lastrow": 1, "sheets200": 200}.get(kind, 1)
    if kind == "lastrow":
        data = '<row r="1048576"><c r="A1048576" t="inlineStr"><is><t>x</t></is></c></row>'
    elif kind == "sheets200":
        data = '<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'
    elif kind == "columnxfd":
        data = '<row r="1"><c r="A1"><v>1</v></c><c r="XFD1"><v>2</v></c></row>'
    else:
        data = "".join('<row r="%d"><c r="XFD%d"><v>%d</v></c></row>' % (i, i, i) for i in range(1, 20001))
    z = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9)
    z.writestr("[Content_Types].xml",
               '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/></Types>')
    z.writestr("_rels/.rels",
               '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
               '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rel)
    z.writestr("xl/workbook.xml",
               '<?xml version="1.0"?><workbook %s xmlns:r="%s"><sheets>%s</sheets></workbook>'
               % (ns, rel, "".join('<sheet name="S%d" sheetId="%d" r:id="rId%d"/>' % (i, i, i)
                                   for i in range(1, sheets + 1))))
    z.writestr("xl/_rels/workbook.xml.rels",
               '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">%s'
               '</Relationships>' % "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/s.xml"/>'
                                            % (i, rel) for i in range(1, sheets + 1)))
    z.writestr("xl/worksheets/s.xml", '<?xml version="1.0"?><worksheet %s><sheetData>%s</sheetData></worksheet>'
               % (ns, data))
    z.close()


def big(path, count):
    book = openpyxl.Workbook(write_only=True)
    ws = book.create_sheet("客户")
    ws.append(["姓名", "性别", "手机号码", "地址", "备注", "积分"])
    for i in range(1, count + 1):
        ws.append(["客户%d" % i, "女" if i % 3 == 0 else "男", 13900000000 + i,
                   "青禾市幸福路%d号" % (i % 1000), None, i % 5000])
    book.save(path)


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "xlsx":
        xlsx(sys.argv[2], sys.argv[3])
    elif kind == "csv":
        csv_file(sys.argv[2], sys.argv[3], sys.argv[4])
    elif kind == "shown":
        shown(sys.argv[2])
    elif kind == "sparse":
        sparse(sys.argv[2], sys.argv[3])
    elif kind == "big":
        big(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown kind " + kind)
