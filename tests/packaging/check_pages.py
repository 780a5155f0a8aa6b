#!/usr/bin/env python3
"""Checks what the README and the pages under doc/ say against the tree:
every relative link reaches a file, and a #fragment a heading of it; each
of the README's library snippets is a part of the guide's program in the
same language, line for line in order (a line "..." standing for what is
left out), so what the front page shows is what the tests build and run;
each list of packages marked "<!-- packages: MODE [- MODE] ... -->" names,
in backticks (a word a package name can be), exactly the packages scripts/install-deps installs for MODE
("all" for no argument) beyond those of the second; the facts said once are
said once; and every example path of the pages and the manual pages is
under the neutral /srv/nodes/ or the example user's
/home/alice/.

Usage: check_pages.py SOURCE_DIR
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from build_consumer import GUIDE, page_example  # noqa: E402

# The README's snippet of each language, and the guide's section holding its program.
SNIPPETS = {"cpp": "From C++", "c": "From C and Python", "python": "From C and Python"}
# Facts that one page says and the others link to, each by words it is said with.
SAID_ONCE = {"the manual pages can be read before installing": r"before installing",
             "the control characters a message shows as \\xNN": r"C1\s+controls"}


def read(path):
    with open(path, encoding="utf-8") as text:
        return text.read()


def pages(source):
    return [os.path.join(source, "README.md"), os.path.join(source, "bench", "README.md")] + sorted(
        glob.glob(os.path.join(source, "doc", "*.md")))


def anchor(heading):
    """The fragment a heading gets on the project's forge: lower case, spaces
    as dashes, everything but letters, digits, dashes and underscores gone."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    without_code = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)
    return {anchor(heading) for heading in re.findall(r"^#+ (.*)$", without_code, re.M)}


def link_problems(source):
    problems = []
    for page in pages(source):
        text = read(page)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            reached = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            name = os.path.relpath(page, source)
            if not os.path.exists(reached):
                problems.append("%s links to %s, which is not in the tree" % (name, target))
            elif fragment and fragment not in anchors(read(reached)):
                problems.append("%s links to %s, which has no such heading" % (name, target))
    return problems


def snippet_problems(source):
    readme = read(os.path.join(source, "README.md"))
    section = readme.split("\n## Using the library\n", 1)[1].split("\n## ", 1)[0]
    snippets = dict(re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M))
    problems = []
    for language, heading in SNIPPETS.items():
        if language not in snippets:
            problems.append("the README's library section has no %s snippet" % language)
            continue
        program = [line.strip() for line in page_example(source, heading, (language,))[language].splitlines()]
        at = 0
        for line in snippets[language].splitlines():
            if line.strip() == "...":
                continue
            try:
                at = program.index(line.strip(), at) + 1
            except ValueError:
                problems.append("the README's %s snippet line %r is not the next of %s's program (%s)"
                                % (language, line.strip(), GUIDE, heading))
                break
    return problems


def installed_packages(source, mode):
    """The packages scripts/install-deps installs for mode ("all": no
    argument), as it asks dpkg-query about each: a dpkg-query of this test's
    own answers that every one is installed and writes its name down."""
    with tempfile.TemporaryDirectory() as stub:
        asked = os.path.join(stub, "asked")
        with open(os.path.join(stub, "dpkg-query"), "w", encoding="utf-8") as out:
            out.write('#!/bin/sh\neval "echo \\${$#}" >>%s\necho "install ok installed"\n' % asked)
        os.chmod(os.path.join(stub, "dpkg-query"), 0o755)
        environment = dict(os.environ, PATH=stub + os.pathsep + os.environ["PATH"])
        subprocess.run([os.path.join(source, "scripts", "install-deps")] + ([] if mode == "all" else [mode]),
                       env=environment, check=True)
        with open(asked, encoding="utf-8") as text:
            return set(text.read().split())


def package_problems(source):
    problems = []
    for page in pages(source):
        text = read(page)
        for marker, block in re.findall(r"<!-- packages: ([^;]*?)(?:;[^>]*)? -->\n(.*?)(?:\n\n|$)", text, re.S):
            modes = [mode.strip() for mode in marker.split(" - ")]
            wanted = installed_packages(source, modes[0])
            for mode in modes[1:]:
                wanted -= installed_packages(source, mode)
            named = set(re.findall(r"`([a-z0-9][a-z0-9+.-]+)`", block))
            name = os.path.relpath(page, source)
            if named != wanted:
                problems.append("%s's list of packages (%s) names %s that scripts/install-deps does not "
                                "install, and lacks %s" % (name, marker, sorted(named - wanted) or "none",
                                                           sorted(wanted - named) or "none"))
    return problems


def said_once_problems(source):
    problems = []
    for fact, words in SAID_ONCE.items():
        saying = [os.path.relpath(page, source) for page in pages(source)
                  for _ in re.finditer(words, read(page), re.I)]
        if len(saying) != 1:
            problems.append("%s is said %d times (%s), not once" % (fact, len(saying), ", ".join(saying)))
    return problems


def path_problems(source):
    problems = []
    for page in pages(source) + sorted(glob.glob(os.path.join(source, "man", "*.[1-8]"))):
        for path in re.findall(r"(?<![\w.~])/(?:srv|home|var/lib|opt)/[\w./-]*", read(page)):
            if not path.startswith(("/srv/nodes/", "/home/alice/")) and path != "/opt/eventswitch":
                problems.append("%s gives the example path %s, neither under /srv/nodes/ nor the "
                                "example user's /home/alice/"
                                % (os.path.relpath(page, source), path))
    return problems


def main():
    source = sys.argv[1]
    problems = (link_problems(source) + snippet_problems(source) + package_problems(source)
                + said_once_problems(source) + path_problems(source))
    if problems:
        sys.exit("\n".join(problems))
    print("the README's and doc/'s links reach their targets, its snippets are the guide's, their package "
          "lists scripts/install-deps', each fact is said once and every example path is neutral")


if __name__ == "__main__":
    main()
