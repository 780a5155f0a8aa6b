#!/usr/bin/env python3
"""Installs a build tree into a scratch prefix and runs the C example of the
library guide (doc/library.md, "From C and Python") against that prefix
alone, exactly as the guide gives it: the C program built with its
pkg-config command line; each ./flag0 command of the console block runs on a
fresh copy of the sample node and must print the guide's output. The
example's build line and the installed library must also build the C
program under `-std=c99 -Wall -Wextra -pedantic -Werror`, and the installed
header compile as C++. The guide's command lines that link the library in
build the C and the C++ example into programs that need no libeventfile.so
and run as shown without the library on the loader's path. The guide's
Python example and its runs are the Python package's example and its
transcript (events/python/examples), word for word, which
check_python_package.py runs from an installed copy.

Usage: check_c_and_python.py CMAKE BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from build_consumer import console_runs, page_example, run


def linked_in_problems(source, scratch, libdir, blocks):
    """Builds the C and the C++ example with the guide's lines that link the
    archive in, and runs each on the sample node with no way to the shared
    library: each must need no libeventfile.so and print as shown."""
    cpp = page_example(source, "From C++", ("cpp", "console"))
    project = os.path.join(scratch, "linked-in")
    os.makedirs(project)
    for name, text in (("flag0.c", blocks["c"]), ("retitle.cpp", cpp["cpp"])):
        with open(os.path.join(project, name), "w", encoding="utf-8") as out:
            out.write(text)
    environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    environment.pop("LD_LIBRARY_PATH", None)
    shell = page_example(source, "Linking the library in", ("sh",))["sh"]
    done = subprocess.run(["bash", "-e", "-c", shell], cwd=project, env=environment, capture_output=True,
                          text=True)
    if done.returncode != 0:
        return ["the guide's lines that link the library in failed:\n%s%s%s" % (shell, done.stdout, done.stderr)]
    problems = []
    cases = [("flag0", command[1:], expected)
             for command, expected in console_runs(blocks["console"], ("./flag0", "python3 flagged.py"))
             if command[0] == "./flag0"]
    cases += [("retitle", arguments, expected) for arguments, expected in console_runs(cpp["console"])]
    for program in ("flag0", "retitle"):
        needed = run(["readelf", "-d", os.path.join(project, program)])
        loaded = subprocess.run(["ldd", os.path.join(project, program)], capture_output=True, text=True,
                                env=environment).stdout
        if "libeventfile" in needed + loaded:
            problems.append("%s, linked as the guide says, needs libeventfile:\n%s%s" % (program, needed, loaded))
    for program, arguments, expected in cases:
        work = os.path.join(scratch, "run-linked-in")
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(os.path.join(source, "sample"), work)
        done = subprocess.run([os.path.join(project, program)] + arguments, cwd=work, capture_output=True,
                              text=True, env=environment)
        if done.stdout + done.stderr != expected:
            problems.append("%s %s, linked in, printed\n%s%sinstead of the guide's\n%s" % (
                program, " ".join(arguments), done.stdout, done.stderr, expected))
    return problems


def main():
    cmake, build, source = sys.argv[1:4]
    blocks = page_example(source, "From C and Python", ("c", "sh", "python", "console"))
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
                sys.exit("the guide's C build line failed:\n%s%s%s" % (shell, done.stdout, done.stderr))
        header = os.path.join(prefix, "include/events/eventfile.h")
        run(["c++", "-std=c++98", "-Wall", "-Wextra", "-pedantic", "-Werror", "-x", "c++", "-fsyntax-only",
             "-I" + os.path.join(prefix, "include"), header])

        problems = linked_in_problems(source, scratch, libdir, blocks)
        examples = os.path.join(source, "events", "python", "examples")
        with open(os.path.join(examples, "flagged.py"), encoding="utf-8") as script:
            if blocks["python"] != script.read():
                problems.append("the guide's Python example is not events/python/examples/flagged.py")
        with open(os.path.join(examples, "flagged.console"), encoding="utf-8") as transcript:
            runs = [line for line in blocks["console"].splitlines(True)]
            start = next((k for k, line in enumerate(runs) if line.startswith("$ python3 flagged.py")),
                         len(runs))
            if "".join(runs[start:]) != transcript.read():
                problems.append("the guide's runs of flagged.py are not events/python/examples/flagged.console")
        for command, expected in console_runs(blocks["console"], ("./flag0", "python3 flagged.py")):
            if command[0] != "./flag0":
                continue
            work = os.path.join(scratch, "run")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(os.path.join(source, "sample"), work)
            done = subprocess.run([os.path.join(project, "flag0")] + command[1:], cwd=work, capture_output=True,
                                  text=True, env=environment)
            if done.stdout + done.stderr != expected:
                problems.append("%s printed\n%s%sinstead of the guide's\n%s" % (
                    " ".join(command), done.stdout, done.stderr, expected))
        if problems:
            sys.exit("\n".join(problems))
        print("the guide's C example ran against the installed library as shown, and its Python"
              " example is the package's")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
