#!/usr/bin/env python3
"""Holds the interface files to the published binary field order of every record.

  check_binary_order.py TABLE IFD...

Every record named in TABLE must be declared in the given files, and the generator's binary
field order must equal the table's line. Every record of the given files that the table does not
name is listed too, so that a new record cannot slip past the oracle unnoticed.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "ifdgen"))
import ifdmodel  # noqa: E402


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, *fields = line.split()
            table[name] = fields
    return table


def main(argv):
    table = read_table(argv[1])
    model, libs = ifdmodel.load(argv[2:])
    records = {}
    for lib in libs:
        for rec in lib.declared("record"):
            records[rec.name] = rec
    failures = []
    for name, expected in table.items():
        rec = records.get(name)
        if rec is None:
            failures.append(f"{name}: not declared in any interface file")
            continue
        actual = [f.name for f in rec.binary_fields()]
        if actual != expected:
            failures.append(f"{name}: binary order {' '.join(actual)}; expected {' '.join(expected)}")
    unchecked = sorted(set(records) - set(table))
    for f in failures:
        print("FAIL", f)
    print(f"{len(table) - len(failures)} passed, {len(failures)} failed"
          + (f" (not in the table: {', '.join(unchecked)})" if unchecked else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
