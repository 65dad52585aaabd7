#!/usr/bin/env python3
"""Reads an exported readings CSV back as a user's tools read it, and checks that it names its files.

    csv_read_back.py CSV FOLDER WORK [all]

Python's csv module: every row has 26 cells; the Path cells are the paths of the files in FOLDER,
byte for byte, each once; each File cell is the last name of its row's path, with one apostrophe in
front only where the name starts as a formula would ("=", "+", "-", "@", also behind white space) or
with TAB, CR or LF. No apostrophe is stripped before comparing. Every name here ends in ".wav", so
none is a plain number.

LibreOffice Calc (soffice, with a profile in WORK) opens the file under its Text Import defaults and
with spaces as separators too, or with "all" under each of its import settings below (each start of
Calc takes a while on a loaded machine; the readings table's own test opens every setting): no cell becomes a formula; where a row cannot be split elsewhere than between its cells, its
File and Path cells show the same texts (line breaks as Calc keeps them in a cell: LF).

Prints how many Path cells name no file, of how many, and what is wrong; ends 0 when nothing is, 3
when the file holds fewer rows than FOLDER has files (an export taken before every file was read),
1 otherwise.
"""
import csv
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

TEXT = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"
TABLE = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"

# (what, filter options, whether File and Path are compared): field separators, text delimiter,
# character set (UTF-8), first line, column formats, language (English USA), quoted field as text,
# detect special numbers, (two export options), trim spaces, (an export option), evaluate formulas.
SETTINGS = [
    ("comma only, formulas evaluated", "44,34,76,1,,1033,false,false,false,false,false,false,true", True),
    ("the Text Import defaults: comma, semicolon and TAB", "44/59/9,34,76,1,,1033,false,false", True),
    ("quoted fields as text, special numbers detected",
     "44/59/9,34,76,1,,1033,true,true,false,false,false,false,true", True),
    ("formulas not evaluated, special numbers detected",
     "44/59/9,34,76,1,,1033,false,true,false,false,false,false,false", True),
    # Cells without quotes split on spaces too; only that no formula runs is checked.
    ("space as a separator too", "44/59/9/32,34,76,1,,1033,false,false,false,false,false,false,true", False),
    ("spaces trimmed", "44/59/9,34,76,1,,1033,false,false,false,false,true,false,true", False),
]


def guarded(name):
    first = name.lstrip(" \t\r\n")[:1]
    return (first != "" and first in "=+-@") or name[:1] in ("\t", "\r", "\n")


def expected_file_cell(name):
    return "'" + name if guarded(name) else name


def cell_text(cell):
    """A cell's text as Calc shows it: its paragraphs one a line, spaces, tabs and breaks spelled out."""
    def inline(node):
        out = node.text or ""
        for child in node:
            tag = child.tag.split("}")[1]
            if tag == "s":
                out += " " * int(child.get("{%s}c" % TEXT, "1"))
            elif tag == "tab":
                out += "\t"
            elif tag == "line-break":
                out += "\n"
            else:
                out += inline(child)
            out += child.tail or ""
        return out
    return "\n".join(inline(p) for p in cell.findall("{%s}p" % TEXT))


def sheet_rows(fods):
    rows = []
    for row in ET.parse(fods).getroot().iter("{%s}table-row" % TABLE):
        cells = []
        for cell in row:
            if cell.tag.split("}")[1] not in ("table-cell", "covered-table-cell"):
                continue
            times = min(int(cell.get("{%s}number-columns-repeated" % TABLE, "1")), 64)
            cells.extend([cell] * times)
        rows.append(cells)
    return rows


def main():
    csv_path, folder, work = sys.argv[1], sys.argv[2], sys.argv[3]
    problems = []
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder))

    with open(csv_path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    data = rows[1:]
    print("rows %d of %d files" % (len(data), len(files)))
    if len(data) < len(files):
        return 3
    unnamed = 0
    seen = set()
    for i, row in enumerate(data):
        if len(row) != 26:
            problems.append("row %d has %d cells: %r" % (i + 1, len(row), row))
            continue
        path, file_cell = row[25], row[0]
        if path not in files or path in seen:
            unnamed += 1
            problems.append("Path names no file: %r" % path)
        seen.add(path)
        if file_cell != expected_file_cell(os.path.basename(path)):
            problems.append("File %r for %r" % (file_cell, path))
    print("Path cells that name no file: %d of %d" % (unnamed, len(data)))

    by_path = {p: expected_file_cell(os.path.basename(p)) for p in files}
    def line_breaks(text):
        return text.replace("\r\n", "\n").replace("\r", "\n")
    shown_path = {line_breaks(p): p for p in files}
    quick = ("the Text Import defaults: comma, semicolon and TAB", "space as a separator too")
    settings = SETTINGS if sys.argv[4:] == ["all"] else [s for s in SETTINGS if s[0] in quick]
    for what, options, compare in settings:
        out = os.path.join(work, "calc")
        subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(work, "profile"), "--headless",
                        "--norestore", "--infilter=CSV:" + options, "--convert-to", "fods", "--outdir", out,
                        csv_path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        fods = os.path.join(out, os.path.splitext(os.path.basename(csv_path))[0] + ".fods")
        sheet = sheet_rows(fods)
        os.remove(fods)
        formulas = [cell_text(c) for r in sheet for c in r if c.get("{%s}formula" % TABLE) is not None]
        if formulas:
            problems.append("%s: %d cells became formulas: %r" % (what, len(formulas), formulas[:5]))
        if not compare:
            continue
        if len(sheet) != len(rows):
            problems.append("%s: %d rows where the file has %d" % (what, len(sheet), len(rows)))
            continue
        wrong = 0
        for r in sheet[1:]:
            path = cell_text(r[25]) if len(r) > 25 else ""
            want = path if path in by_path else shown_path.get(path)
            if want is None or line_breaks(cell_text(r[0])) != line_breaks(by_path[want]):
                wrong += 1
                if wrong <= 5:
                    problems.append("%s: File %r, Path %r" % (what, cell_text(r[0]), path))
        print("%s: %d of %d rows read as written" % (what, len(sheet) - 1 - wrong, len(sheet) - 1))

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
