#!/usr/bin/env python3
"""Checks the manual pages: man, groff and mandoc's lint render them without
a single warning or remark, each names its licence in a COPYRIGHT section,
their title line carries the project's version, the error numbers and
places of eventswitch(1) are the README's, word for word, eventfile(3)
lists every error number by the name eventfile.h gives it, the table in
the example of eventlist(1) is the README's (which a test of eventlist holds
to the program's output), and the example program of eventfile(3) is the
README's C example (which a test builds and runs).

Usage: check_manual_pages.py SOURCE_DIR VERSION
"""
import os
import re
import subprocess
import sys

PAGES = ["eventswitch.1", "eventlist.1", "eventfile.3", "events.3"]


def rendering_problems(page):
    """What man, groff and mandoc's lint say of a page: man and groff write their
    warnings to standard error, mandoc its remarks to standard output."""
    problems = []
    environment = dict(os.environ, MANWIDTH="80")
    commands = [(["man", "--warnings", "-l", page], "stderr"),
                (["groff", "-man", "-ww", "-z", page], "stderr"),
                (["mandoc", "-Tlint", page], "stdout")]
    for command, remarks in commands:
        done = subprocess.run(command, capture_output=True, env=environment, timeout=60)
        said = getattr(done, remarks) + (done.stderr if remarks == "stdout" else b"")
        if done.returncode != 0 or said:
            problems.append("%s: status %d: %s" % (" ".join(command), done.returncode,
                                                    said.decode(errors="replace")))
    return problems


def readme_table(readme, header):
    """The rows (first cell, second cell) of the README table under header."""
    start = readme.index(header)
    rows = []
    for line in readme[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append((cells[0], cells[1].replace("`", "")))
    return rows


def page_list(page, heading):
    """The .TP entries (tag, text) of a page's subsection, as plain text."""
    section = re.search(r"^\.SS %s\n(.*?)(?=^\.S[SH] )" % re.escape(heading), page, re.S | re.M)
    if not section:
        return []
    entries = []
    for entry in section.group(1).split(".TP\n")[1:]:
        tag, _, text = entry.partition("\n")
        plain = re.sub(r"\\f[BIRP]", "", " ".join(text.split("\n")).strip()).replace("\\-", "-")
        entries.append((tag.removeprefix(".B "), plain))
    return entries


def main():
    source, version = sys.argv[1], sys.argv[2]
    problems = []
    for name in PAGES:
        page = os.path.join(source, "man", name)
        problems += rendering_problems(page)
        with open(page, encoding="utf-8") as text:
            title = text.readline()
        if '"eventswitch %s"' % version not in title:
            problems.append("%s: title line lacks the version %s: %s" % (name, version, title))
        with open(page, encoding="utf-8") as text:
            licence = re.search(r"^\.SH COPYRIGHT\n(.*?)^\.SH ", text.read(), re.S | re.M)
            if not licence or "MIT licence" not in licence.group(1):
                problems.append("%s: no COPYRIGHT section naming the MIT licence" % name)

    with open(os.path.join(source, "README.md"), encoding="utf-8") as text:
        readme = text.read()
    with open(os.path.join(source, "man", "eventswitch.1"), encoding="utf-8") as text:
        page = text.read()
    for header, heading in [("| N | meaning |", "Error numbers"), ("| M | place |", "Places")]:
        wanted, listed = readme_table(readme, header), page_list(page, heading)
        if not wanted or listed != wanted:
            only_page = [entry for entry in listed if entry not in wanted]
            only_readme = [entry for entry in wanted if entry not in listed]
            problems.append("eventswitch.1 %s differ from the README:\n  page only:   %s\n"
                            "  README only: %s" % (heading, only_page, only_readme))
    with open(os.path.join(source, "man", "eventlist.1"), encoding="utf-8") as text:
        example = re.search(r"^\$ eventlist /srv/nodes/node1\n(.*?)^\.EE", text.read(), re.S | re.M)
    readme_example = re.search(r"^\$ eventlist sample/node1\n(.*?)^```", readme, re.S | re.M)
    if not example or not readme_example or example.group(1) != readme_example.group(1):
        problems.append("the example table of eventlist.1 is not the README's")
    with open(os.path.join(source, "man", "eventfile.3"), encoding="utf-8") as text:
        program = re.search(r"^\.SH EXAMPLES\n.*?^\.EX\n(.*?)^\.EE", text.read(), re.S | re.M)
    readme_c = re.search(r"^```c\n(.*?)^```", readme, re.S | re.M)
    plain = re.sub(r"^\\&", "", program.group(1), flags=re.M).replace("\\e", "\\") if program else None
    if not readme_c or plain != readme_c.group(1):
        problems.append("the example program of eventfile.3 is not the README's C example")
    # eventfile(3) names every call of the C interface (each installed as a link to it).
    with open(os.path.join(source, "events", "eventfile.h"), encoding="utf-8") as text:
        calls = set(re.findall(r"\b(eventfile_[a-z0-9_]+)\(", text.read()))
    with open(os.path.join(source, "man", "eventfile.3"), encoding="utf-8") as text:
        named = re.search(r"^\.SH NAME\n(.*?) \\- ", text.read(), re.S | re.M).group(1).replace("\n", " ").split(", ")
    if set(named) != calls | {"eventfile"}:
        problems.append("eventfile.3 names %s; the header's calls are %s" % (sorted(named), sorted(calls)))
    # eventfile(3) lists every error number by the header's name for it.
    with open(os.path.join(source, "events", "eventfile.h"), encoding="utf-8") as text:
        names = re.findall(r"^#define (EVENTFILE_ERROR_[A-Z_]+) (\d+)$", text.read(), re.M)
    with open(os.path.join(source, "man", "eventfile.3"), encoding="utf-8") as text:
        listed = re.findall(r'^\.BR (EVENTFILE_ERROR_[A-Z_]+) " (\d+)"$', text.read(), re.M)
    if not names or listed != names:
        problems.append("eventfile.3 lists the error numbers %s; the header names %s" % (listed, names))
    if problems:
        sys.exit("\n".join(problems))
    print("%s render without warnings and agree with the README" % " and ".join(PAGES))


if __name__ == "__main__":
    main()
