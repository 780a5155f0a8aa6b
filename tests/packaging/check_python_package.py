#!/usr/bin/env python3
"""Installs a build tree into a scratch prefix, moves the prefix elsewhere,
and there runs the Python package's example (events/python/examples:
flagged.py and the runs flagged.console shows) with nothing but PYTHONPATH
naming the prefix's lib/python3/dist-packages: the package must hold its
modules, load the library of its own install, and each run on a fresh copy
of the sample node must print what the console shows, leaving the node as
it was where it changed nothing.

Usage: check_python_package.py CMAKE BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

from build_consumer import console_runs, run

PACKAGE_DIR = "lib/python3/dist-packages"
MODULES = {"__init__.py", "_build.py", "_file.py", "_header.py", "_library.py", "_record.py", "py.typed"}


def example_problems(source, scratch, python, environment):
    """What the example printed that its console does not show, run with
    python and environment on fresh copies of the sample node."""
    examples = os.path.join(source, "events/python/examples")
    with open(os.path.join(examples, "flagged.console"), encoding="utf-8") as text:
        runs = console_runs(text.read(), ("python3 flagged.py",))
    problems = []
    for command, expected in runs:
        work = os.path.join(scratch, "run")
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(os.path.join(source, "sample"), work)
        done = subprocess.run([python, os.path.join(examples, "flagged.py")] + command[2:], cwd=work,
                              capture_output=True, text=True, env=environment, timeout=60)
        if done.stdout + done.stderr != expected:
            problems.append("%s printed\n%s%sinstead of\n%s" % (" ".join(command), done.stdout, done.stderr,
                                                                 expected))
        if "is now" not in expected:
            events = "node1/NWORK/EVENTS.DAT"
            with open(os.path.join(work, events), "rb") as after, \
                    open(os.path.join(source, "sample", events), "rb") as before:
                if after.read() != before.read():
                    problems.append("%s changed the node" % " ".join(command))
    return problems


def main():
    cmake, build, source = sys.argv[1:4]
    scratch = tempfile.mkdtemp()
    try:
        installed = os.path.join(scratch, "installed")
        run([cmake, "--install", build, "--prefix", installed])
        prefix = os.path.join(scratch, "moved")
        os.rename(installed, prefix)
        package = os.path.join(prefix, PACKAGE_DIR, "eventfile")
        problems = []
        held = set(os.listdir(package))
        if held != MODULES:
            problems.append("the installed package holds %s, not %s" % (sorted(held), sorted(MODULES)))

        environment = dict(os.environ, PYTHONPATH=os.path.join(prefix, PACKAGE_DIR),
                           PYTHONDONTWRITEBYTECODE="1")
        environment.pop("LD_LIBRARY_PATH", None)
        loaded = run([sys.executable, "-c", "from eventfile import _library; print(_library.library._name)"],
                     env=environment).strip()
        libdir = next(root for root, _, files in os.walk(prefix) if "libeventfile.so.2" in files)
        if loaded != os.path.join(libdir, "libeventfile.so.2"):
            problems.append("the installed package loaded %s, not its own install's library" % loaded)
        problems += example_problems(source, scratch, sys.executable, environment)
        if problems:
            sys.exit("\n".join(problems))
        print("the installed package loads its own library and its example runs as its console shows")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
