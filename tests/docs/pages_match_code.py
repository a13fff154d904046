#!/usr/bin/env python3
"""Fails when the manual and the code disagree about a name.

    pages_match_code.py --source DIR --build DIR

Every option of a program (from its --help, made from its option table), every
vexu.ini key (from the reader's key table), every metric vexu-httpd serves
(from a scrape of its /metrics) and every directive of mod_vexu must be named on
its page; and every option, key
or metric a page names must exist. Each failure says which page, which name, and
where the name comes from, so that the fix is plain. Links between the pages
must reach a page and a heading that exist.
"""
import argparse
import glob
import gzip
import os
import re
import shlex
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo import Demo  # noqa: E402

# Each program whose options the manual describes, and the page that must name them.
OPTION_PAGES = {
    "vexu-httpd": "docs/operations.md",
    "vexu-echo": "docs/backend-authors.md",
    "vexu-backend-check": "docs/backend-authors.md",
    "vexu-protocol-load": "docs/backend-authors.md",
}
# Where on the page a missing option goes.
OPTION_PLACES = {"docs/operations.md": ", in the table under \"What the options are for\""}
# The programs whose manual pages are made with help2man, and the sections their
# include files must give them.
MAN_SECTIONS = {
    "vexu-httpd": ("8", ["SIGNALS", "FILES", "EXIT STATUS", "EXAMPLES"]),
    "vexu-echo": ("1", ["SIGNALS", "EXIT STATUS", "EXAMPLES"]),
    "vexu-backend-check": ("1", ["EXIT STATUS", "EXAMPLES"]),
}
# Whose options a bare `--name` on a page is: the program the page is about.
BACKEND_TOOLS = ("vexu-echo", "vexu-backend-check", "vexu-protocol-load")
BARE_OPTIONS_OF = {
    "README.md": ("vexu-httpd",),
    "CONTRIBUTING.md": ("vexu-httpd",),
    "docs/operations.md": ("vexu-httpd",),
    "docs/configuration.md": ("vexu-httpd",),
    "docs/apache.md": ("vexu-httpd",),
    "docs/architecture.md": ("vexu-httpd",),
    "docs/behaviour.md": ("vexu-httpd",),
    "docs/backend-authors.md": BACKEND_TOOLS,
    "docs/backend-protocol.md": BACKEND_TOOLS,
    "packaging/man/vexu-httpd.h2m": ("vexu-httpd",),
    "packaging/man/vexu-echo.h2m": ("vexu-echo",),
    "packaging/man/vexu-backend-check.h2m": ("vexu-backend-check",),
    "packaging/vexu.ini.5": ("vexu-httpd",),
}
# Other programs' options that a page names on its own: wrk's, whose report
# layout vexu-protocol-load follows; goaccess's, which reads the access log.
FOREIGN_OPTIONS = {
    "docs/backend-authors.md": {"--latency"},
    "docs/operations.md": {"--log-format", "--date-format", "--time-format"},
}

CONFIG_PAGE = "docs/configuration.md"
CONFIG_MAN_PAGE = "packaging/vexu.ini.5"
CONFIG_KEYS_SOURCE = "registry/server_config.cpp"
METRICS_PAGE = "docs/operations.md"
# Pages whose `vexu_...` names are all metrics.
METRIC_NAMING_PAGES = ("docs/operations.md", "docs/apache.md")
METRIC_SOURCES = ("extension_host", "host", "apache")

OPTION_NAME = re.compile(r"^--?[A-Za-z][\w-]*")


class Findings:
    def __init__(self):
        self.items = []

    def add(self, text):
        if text not in self.items:
            self.items.append(text)


def read(source, page):
    with open(os.path.join(source, page), encoding="utf-8") as f:
        return f.read()


def manual_pages(source):
    pages = ["README.md", "CONTRIBUTING.md"]
    pages += sorted(os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "docs", "*.md")))
    return pages


def names(text, name):
    """Whether the page names `name` as a word of its own."""
    return re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", text) is not None


def roff_text(text):
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\")


# Options.

def program_options(build, program):
    """Each option of the program as the tuple of its names, from its --help."""
    result = subprocess.run([os.path.join(build, program), "--help"], capture_output=True,
                            text=True, timeout=60)
    options = []
    for line in result.stdout.splitlines():
        match = re.match(r"^  (-\S.*?)(?:\s{2,}|$)", line)
        if not match:
            continue
        synopsis_names = tuple(
            m.group(0) for word in re.split(r"[ ,]+", match.group(1))
            if (m := OPTION_NAME.match(word)))
        if synopsis_names:
            options.append(synopsis_names)
    if not options:
        raise RuntimeError(f"{program} --help listed no options:\n{result.stdout}{result.stderr}")
    return options


def code_spans(text):
    """(inline, text) of each inline code span (inline True) and of each command of
    an indented code block, its lines ended by a backslash joined to the next."""
    spans = [(True, span) for span in re.findall(r"`([^`\n]+)`", text)]
    command = ""
    for line in text.splitlines():
        if not line.startswith("    "):
            continue
        command += line.strip()
        if command.endswith("\\"):
            command = command[:-1] + " "
            continue
        spans.append((False, command))
        command = ""
    return spans


def option_words(span):
    try:
        return shlex.split(span, comments=False)
    except ValueError:
        return span.split()


def named_options(page, text, programs):
    """(program, option) for each option the page gives one of vexu's programs:
    in a command that runs the program, and bare `--name` spans of the page's own."""
    found = []
    for inline, span in code_spans(text):
        words = option_words(span)
        program = None
        for word in words:
            base = os.path.basename(word)
            if base in programs:
                program = base
                continue
            if word in ("|", "||", "&&", ";", "&") or word.endswith(";"):
                program = None
                continue
            cleaned = word.strip("[]…,.()")
            match = OPTION_NAME.match(cleaned)
            if program and match and cleaned.startswith("-"):
                found.append((program, match.group(0)))
        if inline and span.startswith("--") and page in BARE_OPTIONS_OF:
            match = OPTION_NAME.match(span)
            found.append((BARE_OPTIONS_OF[page], match.group(0)))
    return found


def check_options(source, build, findings):
    options = {program: program_options(build, program) for program in OPTION_PAGES}
    # Every program takes --help, whether or not its help lists it.
    known = {program: {name for option in opts for name in option} | {"--help"}
             for program, opts in options.items()}

    for program, page in OPTION_PAGES.items():
        text = read(source, page)
        for option in options[program]:
            if not any(names(text, name) for name in option):
                findings.add(f"{page} does not name {program}'s option {option[-1]} (it is in "
                             f"`{program} --help`): say there what it is for"
                             f"{OPTION_PLACES.get(page, '')}")

    pages = manual_pages(source) + sorted(
        os.path.relpath(p, source) for p in glob.glob(os.path.join(source, "packaging", "man", "*.h2m")))
    pages.append(CONFIG_MAN_PAGE)
    for page in pages:
        text = read(source, page)
        if page.endswith((".h2m", ".5")):
            text = roff_text(text)
            # roff puts the words of a command in bold one by one: read each
            # line of the page as a span of its own.
            text = "\n".join("`" + re.sub(r"^\.\w+ ", "", line) + "`" for line in text.splitlines())
        for owner, name in named_options(page, text, known):
            owners = (owner,) if isinstance(owner, str) else owner
            if name in FOREIGN_OPTIONS.get(page, set()):
                continue
            if not any(name in known[o] for o in owners):
                findings.add(f"{page} names the option {name} of {' or '.join(owners)}, which "
                             f"`{owners[0]} --help` does not list: rename or remove it")

    for program, (section, wanted) in MAN_SECTIONS.items():
        path = os.path.join(build, "packaging", "man", f"{program}.{section}.gz")
        if not os.path.exists(path):
            findings.add(f"{path} was not made: the build makes it with help2man")
            continue
        with gzip.open(path, "rt", encoding="utf-8") as f:
            man = roff_text(f.read())
        for heading in wanted:
            if not re.search(r'^\.SH "?' + heading + '"?$', man, re.M):
                findings.add(f"{program}({section}) has no {heading} section: add it to "
                             f"packaging/man/{program}.h2m")
        for option in options[program]:
            if not any(names(man, name) for name in option):
                findings.add(f"{program}({section}) lacks {option[-1]}: it is made from a stale "
                             f"--help; rebuild")


# vexu.ini keys.

def code_keys(source):
    text = read(source, CONFIG_KEYS_SOURCE)
    table = re.search(r"kConfigKeys\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not table:
        raise RuntimeError(f"no kConfigKeys table in {CONFIG_KEYS_SOURCE}: this test reads the "
                           "keys from it")
    return re.findall(r'\{"(\w+)"', table.group(1))


def check_keys(source, findings):
    keys = set(code_keys(source))
    origin = f"{CONFIG_KEYS_SOURCE}'s kConfigKeys"

    text = read(source, CONFIG_PAGE)
    listed = set(re.findall(r"^\s+- `(\w+)`(?: \([^)]*\))?:", text, re.M))
    defaults = set(re.findall(r"^\s*\| `(\w+)` \| ", text, re.M))
    for where, found in (("the list of keys under \"Configuring servers\"", listed),
                         ("the table of defaults", defaults)):
        for key in sorted(keys - found):
            findings.add(f"{CONFIG_PAGE}: {where} lacks the vexu.ini key {key} (from {origin}): "
                         "add it")
        for key in sorted(found - keys):
            findings.add(f"{CONFIG_PAGE}: {where} names the vexu.ini key {key}, which the reader "
                         f"does not know ({origin}): rename or remove it")
    # Example files, the blocks that open with a section: every key in them.
    for block in re.findall(r"(?:^    \[.*\n)(?:^    .*\n)*", text, re.M):
        for key in re.findall(r"^    (\w+)=", block, re.M):
            if key not in keys:
                findings.add(f"{CONFIG_PAGE}: an example vexu.ini sets {key}, which the reader "
                             f"does not know ({origin})")

    man = read(source, CONFIG_MAN_PAGE)
    section = re.search(r"^\.SH SECTIONS AND KEYS\n(.*?)^\.SH ", man, re.S | re.M)
    man_keys = set(re.findall(r"^\.TP\n\.B (\w+)$", section.group(1) if section else "", re.M))
    for key in sorted(keys - man_keys):
        findings.add(f"{CONFIG_MAN_PAGE} (SECTIONS AND KEYS) lacks the vexu.ini key {key} (from "
                     f"{origin}): add a .TP entry")
    for key in sorted(man_keys - keys):
        findings.add(f"{CONFIG_MAN_PAGE} (SECTIONS AND KEYS) names the vexu.ini key {key}, "
                     f"which the reader does not know ({origin})")


# Metrics.

def scraped_families(build, source):
    """Each family vexu-httpd's /metrics serves, and its type, once it has
    relayed an answer and failed an exchange."""
    with Demo(build, source) as demo:
        host = f"http://127.0.0.1:{demo.ports['httpd']}/vexu.dll"
        for query in ("name=demo&k=v", "ListServer"):
            urllib.request.urlopen(f"{host}?{query}", timeout=60).read()
        with urllib.request.urlopen(f"http://127.0.0.1:{demo.ports['status']}/metrics",
                                    timeout=60) as answer:
            text = answer.read().decode()
    return dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))


def code_metric_names(source):
    found = set()
    for folder in METRIC_SOURCES:
        for path in glob.glob(os.path.join(source, folder, "*.cpp")):
            with open(path, encoding="utf-8") as f:
                found.update(re.findall(r'"([a-z_]+_[a-z0-9_]+)[{" ]', f.read()))
    return found


def check_metrics(source, build, findings):
    served = scraped_families(build, source)
    if not served:
        findings.add("vexu-httpd's /metrics served no # TYPE lines")
        return
    in_code = code_metric_names(source) | set(served)

    text = read(source, METRICS_PAGE)
    rows = dict(re.findall(r"^\| `([a-z_:][a-z0-9_:]*)(?:\{[^`]*\})?` \| (\w+) \|", text, re.M))
    for name in sorted(set(served) - set(rows)):
        findings.add(f"{METRICS_PAGE}: the table of series lacks {name} ({served[name]}), which "
                     "vexu-httpd's /metrics serves: add a row")
    for name, kind in sorted(rows.items()):
        if name not in in_code:
            findings.add(f"{METRICS_PAGE}: the table of series names {name}, which the code "
                         "does not serve: rename or remove the row")
        elif name in served and served[name] != kind:
            findings.add(f"{METRICS_PAGE}: {name} is a {served[name]} in /metrics, the table "
                         f"says {kind}")

    for page in METRIC_NAMING_PAGES:
        for span in re.findall(r"`(vexu_[a-z0-9_]+)(?![\w.])", read(source, page)):
            base = re.sub(r"_(bucket|sum|count)$", "", span)
            if span not in in_code and base not in in_code:
                findings.add(f"{page} names the metric {span}, which the code does not serve")


# Apache directives.

APACHE_PAGE = "docs/apache.md"


def check_directives(source, findings):
    directives = set()
    for path in glob.glob(os.path.join(source, "apache", "*.cpp")):
        with open(path, encoding="utf-8") as f:
            directives.update(re.findall(r'AP_INIT_\w+\(\s*"(\w+)"', f.read()))
    if not directives:
        findings.add("no AP_INIT_ directive in apache/*.cpp: this test reads them from there")
        return
    rows = set(re.findall(r"^\| `(Vexu\w+)[ `]", read(source, APACHE_PAGE), re.M))
    for name in sorted(directives - rows):
        findings.add(f"{APACHE_PAGE}: the table of directives lacks {name} (from apache/): add a row")
    for page in manual_pages(source):
        for name in sorted(set(re.findall(r"\b(Vexu[A-Z]\w*)", read(source, page)))):
            if name not in directives:
                findings.add(f"{page} names the Apache directive {name}, which mod_vexu does "
                             "not have")


# Links between the pages.

def anchors(text):
    """The anchors of a page's headings, as Markdown renderers make them."""
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", text, re.M)}


# Source files a page names: `host/connection/http_session.cpp`, `tests/support/temp_dir.h`.
SOURCE_PATH = re.compile(r"^([a-z_]+/)+[a-z0-9_.-]+\.(cpp|h|py|sh|md|cfg|ini|html|in|txt)$")
# Paths of the installed layout and of builds, which the source tree does not hold.
NOT_SOURCE = ("bin/", "etc/", "lib/", "share/", "var/", "usr/", "build")


def check_links(source, findings):
    for page in manual_pages(source):
        text = read(source, page)
        for span in sorted(set(re.findall(r"`([^`\s]+)`", text))):
            if (SOURCE_PATH.match(span) and not span.startswith(NOT_SOURCE)
                    and not os.path.exists(os.path.join(source, span))):
                findings.add(f"{page} names the file {span}, which the source tree does not hold")
        for link in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", link):
                continue
            path, _, anchor = link.partition("#")
            target = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(source, target)):
                findings.add(f"{page} links to {link}, which does not exist")
            elif anchor and target.endswith(".md") and anchor not in anchors(read(source, target)):
                findings.add(f"{page} links to {link}: {target} has no heading with that anchor")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()

    findings = Findings()
    check_options(args.source, args.build, findings)
    check_keys(args.source, findings)
    check_metrics(args.source, args.build, findings)
    check_directives(args.source, findings)
    check_links(args.source, findings)
    for item in findings.items:
        print(item)
    if findings.items:
        print(f"{len(findings.items)} disagreements between the manual and the code")
        return 1
    print("the manual names every option, vexu.ini key, metric and directive, and no others")
    return 0


if __name__ == "__main__":
    sys.exit(main())
