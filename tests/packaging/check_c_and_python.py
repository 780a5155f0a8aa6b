#!/usr/bin/env python3
"""Installs a build tree into a scratch prefix and runs the README's "Using
the library from C and Python" C example against that prefix alone, exactly
as the README gives it: the C program built with its pkg-config command
line; each ./flag0 command of the console block runs on a fresh copy of the
sample node and must print the README's output. The example's build line
and the installed library must also build the C program under
`-std=c99 -Wall -Wextra -pedantic -Werror`, and the installed header
compile as C++. The Python example is the package's own, run from an
installed copy by check_python_package.py.

Usage: check_c_and_python.py CMAKE BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from build_consumer import console_runs, readme_example, run


def main():
    cmake, build, source = sys.argv[1:4]
    blocks = readme_example(source, "Using the library from C and Python", ("c", "sh", "console"))
    scratch = tempfile.mkdtemp()
    try:
        prefix = os.path.join(scratch, "prefix")
        run([cmake, "--install", build, "--prefix", prefix])
        libdir = os.path.dirname(next(root for root, _, files in os.walk(prefix) if "eventfile-c.pc" in files))
        project = os.path.join(scratch, "project")
        os.makedirs(project)
        with open(os.path.join(project, "flag0.c"), "w", encoding="utf-8") as out:
            out.write(blocks["c"])

        environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"),
                           LD_LIBRARY_PATH=libdir)
        strict = 'cc() { command cc -Wall -Wextra -pedantic -Werror "$@"; }\n'
        for shell in (blocks["sh"], strict + blocks["sh"]):
            done = subprocess.run(["bash", "-e", "-c", shell], cwd=project, env=environment,
                                  capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit("the README's C build line failed:\n%s%s%s" % (shell, done.stdout, done.stderr))
        header = os.path.join(prefix, "include/events/eventfile.h")
        run(["c++", "-std=c++98", "-Wall", "-Wextra", "-pedantic", "-Werror", "-x", "c++", "-fsyntax-only",
             "-I" + os.path.join(prefix, "include"), header])

        problems = []
        for command, expected in console_runs(blocks["console"], ("./flag0", "python3 flagged.py")):
            if command[0] != "./flag0":
                continue
            work = os.path.join(scratch, "run")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(os.path.join(source, "sample"), work)
            done = subprocess.run([os.path.join(project, "flag0")] + command[1:], cwd=work, capture_output=True,
                                  text=True, env=environment)
            if done.stdout + done.stderr != expected:
                problems.append("%s printed\n%s%sinstead of the README's\n%s" % (
                    " ".join(command), done.stdout, done.stderr, expected))
        if problems:
            sys.exit("\n".join(problems))
        print("the README's C example ran against the installed library as shown")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
