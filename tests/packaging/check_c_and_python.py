#!/usr/bin/env python3
"""Installs a build tree into a scratch prefix and runs the C and Python
examples of the library guide (doc/library.md, "From C and Python") against
that prefix alone, exactly as the guide gives them: the C program built with its pkg-config command
line, the Python script as it stands, loading libeventfile.so.2 with
ctypes. Each command of the console block runs on a fresh copy of the
sample node and must print the guide's output. The example's build line
and the installed library must also build the C program under
`-std=c99 -Wall -Wextra -pedantic -Werror`, and the installed header
compile as C++. The guide's command lines that link the library in build the
C and the C++ example into programs that need no libeventfile.so and run as
shown without the library on the loader's path.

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
        for name, language in (("flag0.c", "c"), ("flagged.py", "python")):
            with open(os.path.join(project, name), "w", encoding="utf-8") as out:
                out.write(blocks[language])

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
        for command, expected in console_runs(blocks["console"], ("./flag0", "python3 flagged.py")):
            work = os.path.join(scratch, "run")
            shutil.rmtree(work, ignore_errors=True)
            shutil.copytree(os.path.join(source, "sample"), work)
            program = [os.path.join(project, "flag0")] if command[0] == "./flag0" else \
                [sys.executable, os.path.join(project, "flagged.py")]
            done = subprocess.run(program + command[len(program):], cwd=work, capture_output=True,
                                  text=True, env=environment)
            if done.stdout + done.stderr != expected:
                problems.append("%s printed\n%s%sinstead of the guide's\n%s" % (
                    " ".join(command), done.stdout, done.stderr, expected))
        if problems:
            sys.exit("\n".join(problems))
        print("the guide's C and Python examples ran against the installed library as shown")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
