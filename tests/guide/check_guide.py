#!/usr/bin/env python3
"""Checks that the guide for guest authors shows each of its programs as the file holds it.

Every program under the guide's folder of programs (docs/guest/*.c beside docs/guest.md) is shown
once, as a C code block right after a line "<!-- program: NAME.c -->"; the tests build and run
those files, so a block that differs from its file would show code no test runs.
Usage: check_guide.py docs/guest.md
"""
import difflib
import pathlib
import re
import sys


def shown_programs(guide_text):
    """Yields (name, block text) for each marked block, and (name, None) for a marker without one."""
    lines = guide_text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        marker = re.fullmatch(r"<!-- program: (\S+) -->\n?", line)
        if not marker:
            continue
        if i + 1 >= len(lines) or lines[i + 1].rstrip("\n") != "```c":
            yield marker.group(1), None
            continue
        end = i + 2
        while end < len(lines) and lines[end].rstrip("\n") != "```":
            end += 1
        yield marker.group(1), "".join(lines[i + 2 : end]) if end < len(lines) else None


def main():
    guide = pathlib.Path(sys.argv[1])
    folder = guide.with_suffix("")
    files = {path.name: path.read_text() for path in folder.glob("*.c")}
    problems = []
    seen = []
    for name, block in shown_programs(guide.read_text()):
        seen.append(name)
        if name not in files:
            problems.append(f"{name}: shown, but there is no {folder / name}")
        elif block is None:
            problems.append(f"{name}: the marker is not followed by a whole C code block")
        elif block != files[name]:
            diff = difflib.unified_diff(files[name].splitlines(keepends=True),
                                        block.splitlines(keepends=True),
                                        f"{folder / name}", f"{guide} ({name})")
            problems.append(f"{name}: the guide's block differs from the file:\n" + "".join(diff))
    for name in sorted(files):
        if seen.count(name) != 1:
            problems.append(f"{name}: shown {seen.count(name)} times, not once")
    if not folder.is_dir() or not files:
        problems.append(f"no programs under {folder}")
    for problem in problems:
        print(problem)
    if not problems:
        print(f"guide: {len(files)} programs shown as they are")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
