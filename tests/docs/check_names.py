#!/usr/bin/env python3
"""Checks that the README's tables of command and query names are the routing tables.

    check_names.py README RELAY

Compares the rows of README's "Commands and queries" tables (name, payload record, function, in order,
and the function of "any other name") with what `RELAY --commands` prints from the routing tables.
"""
import re
import subprocess
import sys


def readme_rows(path):
    text = open(path, encoding="utf-8").read()
    section = text.split("\n## Commands and queries\n", 1)[-1].split("\n## ", 1)[0]
    rows = []
    for line in section.split("\n"):
        cells = [cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0] not in ("command", "query") and not set(cells[0]) <= set("-"):
            name, record, function = cells
            if name == "any other name":
                function = function.split("`")[0]
            rows.append((name, record or "-", function))
    return rows


def listed_rows(relay):
    out = subprocess.run([relay, "--commands"], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.split("\n"):
        if not line.startswith("  "):
            continue
        if line.strip().startswith("any other name"):
            rows.append(("any other name", "-", line.split()[-2]))
        else:
            rows.append(tuple(re.split(r"\s{2,}", line.strip())))
    return rows


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    documented, listed = readme_rows(argv[1]), listed_rows(argv[2])
    if documented != listed:
        print(f"{argv[1]}: the tables of names differ from --commands:")
        for row in documented:
            if row not in listed:
                print(f"  only in the README: {row}")
        for row in listed:
            if row not in documented:
                print(f"  only in --commands: {row}")
        if set(documented) == set(listed):
            print("  (the same rows in another order)")
        return 1
    print(f"{argv[1]}: the {len(listed)} rows of the tables of names are the routing tables")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
