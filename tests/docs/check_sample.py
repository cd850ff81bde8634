#!/usr/bin/env python3
"""Checks that the sample run shown in docs/relay.md is the tool's output, as the golden file holds it.

    check_sample.py DOC GOLDEN

DOC's indented block after the line starting "The sample's output in full" must equal GOLDEN line for
line (tools/relay/tests/golden/requests.out.jsonl, which the relay's tests compare with the tool).
"""
import sys


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    lines = open(argv[1], encoding="utf-8").read().split("\n")
    start = next((i for i, line in enumerate(lines) if line.startswith("The sample's output in full")), None)
    if start is None:
        print(f"{argv[1]}: no line starting \"The sample's output in full\"")
        return 1
    block, i = [], start + 1
    while i < len(lines) and not lines[i].startswith("    "):
        i += 1
    while i < len(lines) and lines[i].startswith("    "):
        block.append(lines[i][4:])
        i += 1
    golden = open(argv[2], encoding="utf-8").read().rstrip("\n").split("\n")
    if block != golden:
        print(f"{argv[1]}: the sample's output differs from {argv[2]}; paste the golden file's lines, indented")
        return 1
    print(f"{argv[1]}: the sample's output is the golden file's {len(golden)} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
