#!/usr/bin/env python3
"""Installs a build tree into a scratch prefix and builds the C++ program of
the library guide (doc/library.md, "From C++") against that prefix alone,
exactly as the guide gives it: once with its CMakeLists.txt (find_package(events)) and once with
its pkg-config command line. Neither link line may name terminfo, nor may
either program need it. Both programs then run the guide's commands on a
copy of the sample node and must print the guide's output.

Usage: build_consumer.py CMAKE BUILD_DIR SOURCE_DIR CXX CXXFLAGS LDFLAGS
(the compiler and its flags are the library's, sanitizers included)
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(map(str, command)), done.stdout, done.stderr))
    return done.stdout


GUIDE = "doc/library.md"


def page_example(source, heading="From C++", languages=("cpp", "cmake", "sh", "console"), page=GUIDE):
    """The fenced blocks of a section of a page of the tree, by language."""
    with open(os.path.join(source, page), encoding="utf-8") as text:
        whole = text.read()
    if "\n## %s\n" % heading not in whole:
        sys.exit("%s has no section %s" % (page, heading))
    section = whole.split("\n## %s\n" % heading, 1)[1].split("\n## ", 1)[0]
    blocks = {}
    for language, body in re.findall(r"^```(\w+)\n(.*?)^```$", section, re.S | re.M):
        if language in blocks:
            sys.exit("the example of %s, %s, has two %s blocks" % (page, heading, language))
        blocks[language] = body
    missing = set(languages) - blocks.keys()
    if missing:
        sys.exit("the example of %s, %s, lacks its %s block" % (page, heading, ", ".join(sorted(missing))))
    return blocks


def console_runs(console, programs=("./retitle",)):
    """An example's console block as (command, expected output) pairs; a
    command of "./retitle" gives only its arguments."""
    runs = []
    for line in console.splitlines(keepends=True):
        if line.startswith("$ "):
            words = shlex.split(line[2:])
            program = next((p for p in programs if words[:len(p.split())] == p.split()), None)
            if program is None:
                sys.exit("the example's console block runs something else: " + line)
            runs.append((words[1:] if programs == ("./retitle",) else words, ""))
        else:
            runs[-1] = (runs[-1][0], runs[-1][1] + line)
    return runs


def main():
    cmake, build, source, cxx, cxxflags, ldflags = sys.argv[1:7]
    blocks = page_example(source)
    scratch = tempfile.mkdtemp()
    try:
        prefix = os.path.join(scratch, "prefix")
        run([cmake, "--install", build, "--prefix", prefix])
        libdir = next(os.path.join(root) for root, _, files in os.walk(prefix) if "eventfile.pc" in files)
        libdir = os.path.dirname(libdir)
        for leftover in ("lib/libevents.a", "lib/libplatform.a"):
            if os.path.exists(os.path.join(prefix, leftover)):
                sys.exit("installed under a generic name: " + leftover)

        project = os.path.join(scratch, "project")
        os.makedirs(project)
        for name, language in (("retitle.cpp", "cpp"), ("CMakeLists.txt", "cmake")):
            with open(os.path.join(project, name), "w", encoding="utf-8") as out:
                out.write(blocks[language])

        # With find_package(events), the link line as Ninja runs it.
        with_cmake = os.path.join(scratch, "with-cmake")
        run([cmake, "-S", project, "-B", with_cmake, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" + cxx,
             "-DCMAKE_CXX_FLAGS=" + cxxflags, "-DCMAKE_EXE_LINKER_FLAGS=" + ldflags,
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
        lines = {"find_package": run([cmake, "--build", with_cmake, "--verbose"])}

        # With pkg-config, the guide's command line, its c++ being the library's compiler.
        with_pkg_config = os.path.join(scratch, "with-pkg-config")
        shutil.copytree(project, with_pkg_config)
        compile_line = "%s %s \"$@\" %s" % (shlex.quote(cxx), cxxflags, ldflags)
        shell = 'c++() { echo %s >&2; command %s; }\n%s' % (compile_line, compile_line, blocks["sh"])
        environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        done = subprocess.run(["bash", "-e", "-c", shell], cwd=with_pkg_config, env=environment,
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("the guide's pkg-config line failed:\n" + done.stdout + done.stderr)
        lines["pkg-config"] = done.stderr

        programs = {"find_package": os.path.join(with_cmake, "retitle"),
                    "pkg-config": os.path.join(with_pkg_config, "retitle")}
        problems = []
        for road, program in programs.items():
            if "tinfo" in lines[road]:
                problems.append("%s: the link line names terminfo:\n%s" % (road, lines[road]))
            needed = run(["readelf", "-d", program])
            if "tinfo" in needed:
                problems.append("%s: the program needs terminfo:\n%s" % (road, needed))
            for arguments, expected in console_runs(blocks["console"]):
                work = os.path.join(scratch, "run-" + road)
                shutil.rmtree(work, ignore_errors=True)
                shutil.copytree(os.path.join(source, "sample"), work)
                done = subprocess.run([program] + arguments, cwd=work, capture_output=True, text=True,
                                      env=dict(os.environ, LD_LIBRARY_PATH=libdir))
                if done.stdout + done.stderr != expected:
                    problems.append("%s: retitle %s printed\n%s%sinstead of the guide's\n%s" % (
                        road, " ".join(arguments), done.stdout, done.stderr, expected))
        if problems:
            sys.exit("\n".join(problems))
        print("the guide's C++ example built with find_package and with pkg-config and ran as shown")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
