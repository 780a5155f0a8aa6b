#!/usr/bin/env python3
"""Checks what the README and the pages under doc/ say against the tree:
every relative link reaches a file, and a #fragment a heading of it; each
of the README's library snippets is a part of the guide's program in the
same language, line for line in order (a line "..." standing for what is
left out), so what the front page shows is what the tests build and run.

Usage: check_pages.py SOURCE_DIR
"""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from build_consumer import GUIDE, page_example  # noqa: E402

# The README's snippet of each language, and the guide's section holding its program.
SNIPPETS = {"cpp": "From C++", "c": "From C and Python", "python": "From C and Python"}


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


def main():
    source = sys.argv[1]
    problems = link_problems(source) + snippet_problems(source)
    if problems:
        sys.exit("\n".join(problems))
    print("the README's and doc/'s links reach their targets, and its snippets are the guide's")


if __name__ == "__main__":
    main()
