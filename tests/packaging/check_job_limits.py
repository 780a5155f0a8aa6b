#!/usr/bin/env python3
"""Runs scripts/lint under a job limit (CMAKE_BUILD_PARALLEL_LEVEL) with a
clang-tidy of this test's own, which notes when each run starts and ends and
takes a moment: the runs must overlap, and never more of them than the limit.

Usage: check_job_limits.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

LIMIT = 2
STUB = """#!/bin/sh
echo start >>{log}
sleep 0.05
echo end >>{log}
"""


def main():
    source = sys.argv[1]
    with tempfile.TemporaryDirectory() as stub:
        log = os.path.join(stub, "runs")
        for tool, text in (("clang-tidy", STUB.format(log=log)), ("clang-format", "#!/bin/sh\n")):
            with open(os.path.join(stub, tool), "w", encoding="utf-8") as out:
                out.write(text)
            os.chmod(os.path.join(stub, tool), 0o755)
        environment = dict(os.environ, PATH=stub + os.pathsep + os.environ["PATH"],
                           CMAKE_BUILD_PARALLEL_LEVEL=str(LIMIT))
        subprocess.run([os.path.join(source, "scripts", "lint"), stub], env=environment, check=True)
        with open(log, encoding="utf-8") as text:
            events = text.read().split()
    running, most = 0, 0
    for event in events:
        running += 1 if event == "start" else -1
        most = max(most, running)
    runs = events.count("start")
    if runs < 2 * LIMIT:
        sys.exit("scripts/lint ran clang-tidy %d times, too few to tell" % runs)
    if most != LIMIT:
        sys.exit("scripts/lint ran up to %d clang-tidy at once under the limit %d" % (most, LIMIT))
    print("scripts/lint ran %d clang-tidy, at most %d at once, as the limit says" % (runs, most))


if __name__ == "__main__":
    main()
