#!/usr/bin/env python3
"""Builds the programs with a shared libeventfile (BUILD_SHARED_LIBS=ON) from
the source tree into a scratch directory, installs them under a prefix,
moves the whole prefix elsewhere, and runs both programs from there: they
find libeventfile.so.2 through their RUNPATH, relative to their own place,
with no LD_LIBRARY_PATH. The installed pkg-config file names the prefix
installed into as a plain path.

Usage: check_shared_install.py CMAKE SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(map(str, command)), done.stdout, done.stderr))
    return done.stdout


def main():
    cmake, source = sys.argv[1:3]
    scratch = tempfile.mkdtemp()
    try:
        build, prefix, moved = (os.path.join(scratch, name) for name in ("build", "prefix", "moved"))
        run([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DBUILD_SHARED_LIBS=ON",
             "-DEVENTSWITCH_TESTS=OFF"])
        run([cmake, "--build", build])
        run([cmake, "--install", build, "--prefix", prefix])
        problems = []
        pc = next(os.path.join(root, "eventfile.pc") for root, _, files in os.walk(prefix) if "eventfile.pc" in files)
        with open(pc, encoding="utf-8") as text:
            first = text.readline()
        if first != "prefix=%s\n" % prefix:
            problems.append("eventfile.pc begins %r, not prefix=%s" % (first, prefix))
        os.rename(prefix, moved)

        environment = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
        for program in ("eventswitch", "eventlist"):
            dynamic = run(["readelf", "-d", os.path.join(moved, "bin", program)])
            if not re.search(r"\(RUNPATH\).*\[\$ORIGIN/", dynamic):
                problems.append("%s has no RUNPATH relative to itself:\n%s" % (program, dynamic))
        done = subprocess.run([os.path.join(moved, "bin/eventswitch"), "--version"], capture_output=True,
                              text=True, env=environment)
        if done.returncode != 0 or not done.stdout.startswith("eventswitch "):
            problems.append("moved eventswitch --version: %d %s%s" % (done.returncode, done.stdout, done.stderr))
        done = subprocess.run([os.path.join(moved, "bin/eventlist"), os.path.join(source, "sample/node1")],
                              capture_output=True, text=True, env=environment)
        if done.returncode != 0 or "MAIL" not in done.stdout:
            problems.append("moved eventlist: %d %s%s" % (done.returncode, done.stdout, done.stderr))
        if problems:
            sys.exit("\n".join(problems))
        print("a shared build installed under a prefix runs from wherever the prefix is moved")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
