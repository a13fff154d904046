#!/usr/bin/env python3
"""Writes the programs' option reference as one Markdown page, made from their --help.

    options_reference.py OUTPUT PROGRAM...

The help text is the one source of the options, their defaults and their help:
this page and the manual pages are both made from it at build time, so neither
can fall behind the program.
"""
import os
import re
import subprocess
import sys

# An option's line: two blanks, its synopsis, then two blanks or more and its
# description (or the end of the line, with the description on the next ones).
OPTION = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
CONTINUATION = re.compile(r"^\s{3,}(\S.*)$")


def parse(help_text):
    """The help's lines before the options, the options, and the lines after."""
    intro, options, outro = [], [], []
    for line in help_text.splitlines():
        continued = CONTINUATION.match(line)
        option = OPTION.match(line)
        if options and continued and not outro:
            options[-1][1].append(continued.group(1))
        elif option and not outro:
            options.append((option.group(1), [option.group(2)] if option.group(2) else []))
        elif options:
            outro.append(line)
        else:
            intro.append(line)
    return intro, options, outro


def cell(text):
    return text.replace("|", "\\|")


def markdown(program, help_text):
    intro, options, outro = parse(help_text)
    out = [f"## {program}", ""]
    usage = [line for line in intro if line.lower().startswith("usage") or line.startswith(" ")]
    text = [line for line in intro if line.strip() and line not in usage]
    out.extend(f"    {line}" for line in usage if line.strip())
    out.append("")
    if text:
        out.extend(text)
        out.append("")
    out.append("| option | meaning |")
    out.append("|---|---|")
    for synopsis, description in options:
        out.append(f"| `{cell(synopsis)}` | {cell(' '.join(description))} |")
    trailing = [line for line in outro if line.strip()]
    if trailing:
        out.append("")
        out.extend(trailing)
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: options_reference.py OUTPUT PROGRAM...")
    output, programs = sys.argv[1], sys.argv[2:]
    sections = ["# The programs' options", "",
                "Made from each program's `--help` when vexu was built; the manual pages",
                "are made from the same text.", ""]
    for program in programs:
        result = subprocess.run([program, "--help"], capture_output=True, text=True)
        if not result.stdout.strip():
            sys.exit(f"options_reference.py: {program} --help printed nothing")
        sections.append(markdown(os.path.basename(program), result.stdout))
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(sections))


if __name__ == "__main__":
    main()
