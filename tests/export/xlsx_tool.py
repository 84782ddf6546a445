"""Reads and makes workbooks for the export tests, with openpyxl as an independent reader.

  xlsx_tool.py dump FILE          prints {"sheets": [{"name": ..., "rows": [[...], ...]}]}
  xlsx_tool.py make FILE JSON     writes a workbook from the same form
  xlsx_tool.py csv FILE           prints the rows of a CSV file (UTF-8 with BOM)
"""
import csv
import io
import json
import sys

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
        for r, row in enumerate(sheet["rows"], start=1):
            for c, value in enumerate(row, start=1):
                if value is not None:
                    ws.cell(row=r, column=c, value=value)
    book.save(path)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        data = f.read()
    if not data.startswith("\ufeff"):
        sys.exit("no byte-order mark")
    json.dump(list(csv.reader(io.StringIO(data[1:]))), sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "make":
        make(sys.argv[2], sys.argv[3])
    elif cmd == "csv":
        read_csv(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)
