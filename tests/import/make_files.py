"""Writes the files the import tests read, with writers independent of the program.

  make_files.py xlsx FILE JSON    a workbook (openpyxl) from
                                  {"sheets": [{"name": ..., "hidden": bool, "rows": [[...]]}]};
                                  numbers stay numbers, null is an empty cell
  make_files.py csv FILE ENCODING JSON
                                  a CSV file (Python's csv module, every field quoted)
                                  of the rows in JSON, encoded as ENCODING (e.g. gbk)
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
    elif kind == "big":
        big(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown kind " + kind)
