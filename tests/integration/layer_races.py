#!/usr/bin/env python3
"""Reads ThreadSanitizer's logs from real programs run through the layer and
fails on every report about the layer's own state.

Mesa is not instrumented, so TSan cannot see the futex-based fences by which it
hands work between its threads, and reports many races inside Mesa. Those are
not ours, and neither are the layer's reads of memory that the program handed
it (a handle's dispatch word, a create info) after such a handover. Ours are
reports on memory that the layer allocated or on the layer's globals, and
reports of other kinds (use after free, lock order, ...) whose first frame
outside the sanitizer runtime is in the layer.

usage: layer_races.py <library file name> <log file>...
"""
import re
import sys

RUNTIME = ("libtsan", "libsanitizer")
FRAME = re.compile(r"^\s+#\d+ ")
# A program's own replacement of operator new stands between a block and the
# code that asked for it.
ALLOCATOR = re.compile(r"^\s+#\d+ (operator new|\(anonymous namespace\)::AllocateBlock)")


def module(frame):
    found = re.search(r"\(([^()+]+)\+0x[0-9a-f]+\)\s*$", frame)
    return found.group(1) if found else ""


def first_frame(lines, start):
    """The first frame after lines[start] that is not in the sanitizer runtime."""
    for line in lines[start + 1:]:
        if not line.strip():
            return ""
        if FRAME.match(line) and not any(name in line for name in RUNTIME) and not ALLOCATOR.match(line):
            return line
    return ""


def is_ours(report, library):
    lines = report.split("\n")
    for index, line in enumerate(lines):
        if line.startswith("  Location is heap block"):
            return library in module(first_frame(lines, index))
        if line.startswith("  Location is global"):
            return library in line
        if line.startswith("  Location is"):
            return False  # a stack or a thread's own storage: the program's
    # No location (a race on memory TSan does not know), or another kind of report.
    first = next((index for index, line in enumerate(lines) if FRAME.match(line)), None)
    if first is None:
        return False
    return library in module(first_frame(lines, first - 1))


def main():
    library, logs = sys.argv[1], sys.argv[2:]
    reports = 0
    ours = []
    for log in logs:
        with open(log, errors="replace") as text:
            for report in text.read().split("==================\n"):
                if "WARNING: ThreadSanitizer:" not in report:
                    continue
                reports += 1
                if is_ours(report, library):
                    ours.append((log, report))
    for log, report in ours:
        print(f"{log}:\n{report}")
    print(f"{reports} ThreadSanitizer reports in {len(logs)} logs, {len(ours)} on the layer's own state")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
