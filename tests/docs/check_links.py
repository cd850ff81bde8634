#!/usr/bin/env python3
"""Checks that every relative link of the given Markdown files resolves.

    check_links.py ROOT FILE...

FILE is relative to ROOT; a glob (docs/*.md) is expanded under ROOT. A link to a file must name a file
or folder that exists; a link with a #fragment into a Markdown file must name one of its headings, by
the anchor a Markdown renderer gives it (lower case, punctuation dropped, spaces as hyphens, a
repeated heading numbered -1, -2, ...). Links in code blocks and code spans are not links. Prints each
broken link as FILE:LINE: TARGET: REASON and exits 1 when there is any.
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """(number, line) of each line outside fenced code blocks, with code spans blanked out."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        if fence is None and (stripped.startswith("```") or stripped.startswith("~~~")):
            fence = stripped[:3]
            continue
        if fence is not None:
            if stripped.startswith(fence):
                fence = None
            continue
        if line.startswith("    ") and not line.lstrip().startswith(("-", "*", "|")):
            continue  # an indented code block
        yield number, re.sub(r"`[^`]*`", "``", line)


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen, found = {}, set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def check(root, name):
    path = root / name
    faults = []
    for number, line in prose_lines(path.read_text(encoding="utf-8")):
        for match in LINK.finditer(line):
            target = match.group(1)
            if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # http:, https:, mailto:
            file_part, _, fragment = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path
            if not linked.exists():
                faults.append(f"{name}:{number}: {target}: no such file")
            elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                faults.append(f"{name}:{number}: {target}: no heading with the anchor #{fragment}")
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    names = []
    for pattern in argv[2:]:
        matched = sorted(str(p.relative_to(root)) for p in root.glob(pattern))
        if not matched:
            print(f"check_links.py: {pattern}: no such file", file=sys.stderr)
            return 2
        names.extend(matched)
    faults = [fault for name in names for fault in check(root, name)]
    for fault in faults:
        print(fault)
    print(f"check_links.py: {len(names)} files, {len(faults)} broken links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
