#!/usr/bin/env python3
"""Runs the commands the README and the manual mark as runnable, against a build.

    runnable_commands.py --source DIR --build DIR

A page marks the indented code block after it with one of

    <!-- runnable -->                 the block is a shell script; it must succeed
    <!-- runnable: demo -->           the same, with the demo running
    <!-- runnable: demo, output -->   the same, and a transcript's output must be
                                      the lines the page shows

A block whose lines start with "$ " is a transcript: each "$ " line is a command,
and the lines after it up to the next are its output.

"demo" is vexu-echo behind vexu-httpd with examples/vexu.ini; the ports the
manual uses (8080, 9000 and 9320 for the status listener) are replaced by the
demo's. Commands run from a directory that looks like the source tree, with
build/ the build under test, and with the build's programs first on PATH.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo import Demo  # noqa: E402

MARKER = re.compile(r"^<!-- runnable(?::\s*([\w, ]+))? -->$")
COMMAND_TIMEOUT = 300


def blocks(text):
    """(line number, flags, lines) of each marked block."""
    lines = text.splitlines()
    found = []
    for i, line in enumerate(lines):
        match = MARKER.match(line.strip())
        if not match:
            continue
        flags = {f.strip() for f in (match.group(1) or "").split(",") if f.strip()}
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        body = []
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            body.append(lines[j][4:])
            j += 1
        while body and not body[-1].strip():
            body.pop()
        found.append((i + 1, flags, body))
    return found


def transcript(body):
    """(command, expected output) of each "$ " line, continuation lines joined."""
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps and steps[-1][0].endswith("\\") and not steps[-1][1]:
            steps[-1][0] = steps[-1][0][:-1] + line
        elif steps:
            steps[-1][1].append(line)
    return [(command, "\n".join(output)) for command, output in steps]


def tree_for(source, build):
    """A directory with the source tree's entries and build/ the build under test."""
    root = tempfile.mkdtemp(prefix="vexu-docs-run-")
    for entry in os.listdir(source):
        if entry in ("build", ".git") or entry.startswith("build-"):
            continue
        os.symlink(os.path.join(os.path.abspath(source), entry), os.path.join(root, entry))
    os.symlink(os.path.abspath(build), os.path.join(root, "build"))
    return root


def run(command, cwd, env):
    return subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=COMMAND_TIMEOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()

    pages = ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.relpath(p, args.source) for p in glob.glob(os.path.join(args.source, "docs", "*.md")))
    root = tree_for(args.source, args.build)
    env = dict(os.environ, PATH=os.path.abspath(args.build) + os.pathsep + os.environ["PATH"])
    failures, ran = [], 0
    try:
        with Demo(args.build, args.source) as demo:
            for page in pages:
                with open(os.path.join(args.source, page), encoding="utf-8") as f:
                    text = f.read()
                for line, flags, body in blocks(text):
                    where = f"{page}:{line}"
                    if not body:
                        failures.append(f"{where}: the runnable marker has no code block after it")
                        continue
                    localise = demo.localise if "demo" in flags else (lambda t: t)
                    if body[0].startswith("$ "):
                        steps = [(command, output if "output" in flags else None)
                                 for command, output in transcript(body)]
                    else:
                        steps = [("\n".join(body), None)]
                    for command, expected in steps:
                        ran += 1
                        result = run(localise(command), root, env)
                        shown = command if len(command) < 200 else command[:200] + "…"
                        if result.returncode != 0:
                            failures.append(f"{where}: `{shown}` exited with {result.returncode}:"
                                            f"\n{result.stdout}{result.stderr}")
                        elif expected is not None and result.stdout.rstrip("\n") != localise(expected):
                            failures.append(f"{where}: `{shown}` printed\n{result.stdout}"
                                            f"where the page shows\n{localise(expected)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print(failure)
    if ran == 0:
        print("no page marks a runnable command")
        return 1
    if failures:
        print(f"{len(failures)} of {ran} runnable commands failed")
        return 1
    print(f"{ran} runnable commands ran as their pages say")
    return 0


if __name__ == "__main__":
    sys.exit(main())
