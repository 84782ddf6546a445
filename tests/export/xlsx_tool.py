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
  (make: a sheet with "hidden": true is hidden)
"""
import csv
import io
import json
import sys
import zipfile

import openpyxl


def dump(path):
    book = openpyxl.load_workbook(path)
    sheets = []
    for ws in book.worksheets:
        rows = [list(r) for r in ws.iter_rows(values_only=True)]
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
        f.write(b'<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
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


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2])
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
