#!/usr/bin/env python3
"""Writes every generated family into the repository, or with --check fails
when the checked-in files differ from what the generators produce now."""

import argparse
import difflib
import importlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vkxml  # noqa: E402

# One module per family; each exposes generate(registry) -> {relative path: text}.
FAMILIES = [
    "gen_layer",
    "gen_copy", "gen_copy_chain", "gen_copy_walk",
    "gen_objects",
    "gen_tracker",
    "gen_commands_classes", "gen_commands_processor", "gen_commands_export", "gen_commands_recorders",
    "gen_query_table",
]


# Generated C and C++ keeps the house format (.clang-format at the top of the
# repository) because it goes through the same formatter as hand-written code.
FORMATTED = (".c", ".cpp", ".h", ".inl", ".inc")
FORMATTER_MAJOR = 14  # Debian 12's; other versions break lines differently


def formatter() -> str:
    tool = shutil.which(f"clang-format-{FORMATTER_MAJOR}") or shutil.which("clang-format")
    if tool:
        version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
        found = re.search(r"version (\d+)\.", version)
        if found and int(found.group(1)) == FORMATTER_MAJOR:
            return tool
    raise SystemExit(f"generating needs clang-format {FORMATTER_MAJOR} (Debian package clang-format-{FORMATTER_MAJOR})")


def formatted(tool: str, path: str, text: str) -> str:
    if not path.endswith(FORMATTED):
        return text
    full = os.path.join(vkxml.REPO_ROOT, path)
    return subprocess.run([tool, "--style=file", f"--assume-filename={full}"], input=text, capture_output=True,
                          text=True, check=True).stdout


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--registry", default=vkxml.DEFAULT_REGISTRY)
    args = parser.parse_args()

    registry = vkxml.Registry(args.registry)
    outputs = {}
    for family in FAMILIES:
        module = importlib.import_module(family)
        for path, text in module.generate(registry).items():
            if path in outputs:
                raise SystemExit(f"{family}: {path} is written by two families")
            outputs[path] = text
    tool = formatter()
    outputs = {path: formatted(tool, path, text) for path, text in outputs.items()}

    stale = []
    for path, text in sorted(outputs.items()):
        full = os.path.join(vkxml.REPO_ROOT, path)
        current = None
        if os.path.exists(full):
            with open(full, encoding="utf-8") as handle:
                current = handle.read()
        if current == text:
            continue
        if args.check:
            stale.append(path)
            diff = difflib.unified_diff((current or "").splitlines(True), text.splitlines(True),
                                        "checked-in/" + path, "generated/" + path, n=1)
            sys.stdout.writelines(list(diff)[:40])
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8", newline="\n") as handle:
                handle.write(text)
            print("wrote", path)

    if args.check:
        # A generated folder may hold only what the generators write.
        for top in sorted(os.listdir(vkxml.REPO_ROOT)):
            folder = os.path.join(vkxml.REPO_ROOT, top, "generated")
            if not os.path.isdir(folder):
                continue
            for dirpath, _, files in os.walk(folder):
                for name in files:
                    rel = os.path.relpath(os.path.join(dirpath, name), vkxml.REPO_ROOT)
                    if rel.replace(os.sep, "/") not in outputs:
                        stale.append(rel + " (not written by any generator)")
        if stale:
            print("generated files are out of date:", *stale, sep="\n  ")
            return 1
        print(f"generated files are current ({len(outputs)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
