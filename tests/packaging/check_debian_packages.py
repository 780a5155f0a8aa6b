#!/usr/bin/env python3
"""Builds the Debian packages from a copy of the source tree, as a packager
does (dpkg-buildpackage -us -uc -b, debian/ and dpkg-buildflags' hardening),
and checks them: what each package holds and depends on; lintian --pedantic
(no error, no warning) and hardening-check on both programs and the shared
library, their information tags and fortification answers those that
doc/packaging.md's table gives, word for word; blhc on the build log (every
compile and link line had the hardening flags); that
debian/libeventfile2.symbols is the library's. Then installs the packages
with dpkg into a throwaway root that knows the packages of this machine,
and there runs both programs on a copy of the sample node, builds and runs
the library guide's C++ example with pkg-config, and runs the Python
package's example with the system's python3 from the installed package,
which loads the installed libeventfile.so.2.

The build's jobs are CMAKE_BUILD_PARALLEL_LEVEL's (parallel=N), and it must
leave nothing in the tree that git would see. Ends with 77 (a skip) and the
reason when a tool or a build dependency is missing. The source tree is only
read.

Usage: check_debian_packages.py SOURCE_DIR
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from build_consumer import console_runs, page_example  # noqa: E402
from check_python_package import MODULES, example_problems  # noqa: E402

SKIP = 77
TOOLS = ["dpkg-buildpackage", "dh", "lintian", "hardening-check", "blhc", "dpkg-checkbuilddeps", "git"]
# The table of doc/packaging.md that says, for each file of the packages,
# the information tags lintian gives it and hardening-check's fortification
# answer; the files' paths are those inside the packages.
HARDENING_PAGE = "doc/packaging.md"
HARDENING_HEADER = "| file | lintian's information tags | hardening-check: Fortify Source functions |"
REGENERATE = "scripts/update-symbols"
PYTHON_PACKAGE = "/usr/lib/python3/dist-packages/eventfile"
# The python3 the package depends on, which its modules are compiled for.
SYSTEM_PYTHON = "/usr/bin/python3"


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(map(str, command)), done.stdout, done.stderr))
    return done.stdout


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def copy_source(source, target):
    """The source tree without build trees, version control or output."""
    ignored = shutil.ignore_patterns(".git", "build*", "out")
    shutil.copytree(source, target, ignore=lambda directory, names:
                    ignored(directory, names) if os.path.samefile(directory, source) else set())


def listing(deb):
    """Each entry of a package as (mode, path), a link as 'path -> target'."""
    entries = []
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        fields = line.split(None, 5)
        entries.append((fields[0], fields[5].removeprefix(".")))
    return entries


class Checks:
    def __init__(self):
        self.problems = []

    def expect(self, condition, problem):
        if not condition:
            self.problems.append(problem)


def check_contents(checks, debs, source, multiarch):
    lib = "/usr/lib/" + multiarch
    wanted = {
        "eventswitch": [("-rwxr-xr-x", "/usr/bin/eventswitch"), ("-rwxr-xr-x", "/usr/bin/eventlist"),
                        ("-rw-r--r--", "/usr/share/man/man1/eventswitch.1.gz"),
                        ("-rw-r--r--", "/usr/share/man/man1/eventlist.1.gz"),
                        ("-rw-r--r--", "/usr/share/bash-completion/completions/eventswitch"),
                        ("-rw-r--r--", "/usr/share/bash-completion/completions/eventlist"),
                        ("-rw-r--r--", "/usr/share/doc/eventswitch/copyright")],
        "libeventfile-dev": [("-rw-r--r--", "/usr/include/events/" + header)
                             for header in ("events.hpp", "event_file.hpp", "record.hpp", "error.hpp",
                                            "eventfile.h", "version.h")]
                            + [("-rw-r--r--", lib + "/cmake/events/" + name)
                               for name in ("eventsConfig.cmake", "eventsConfigVersion.cmake",
                                            "eventsTargets.cmake")]
                            + [("-rw-r--r--", lib + "/pkgconfig/" + name) for name in ("eventfile.pc", "eventfile-c.pc")]
                            + [("-rw-r--r--", "/usr/share/man/man3/" + page) for page in ("eventfile.3.gz", "events.3.gz")]
                            + [("lrwxrwxrwx", "/usr/share/man/man3/eventfile_open.3.gz -> eventfile.3.gz")]
                            + [("lrwxrwxrwx", lib + "/libeventfile.so -> libeventfile.so.2"),
                               ("-rw-r--r--", lib + "/libeventfile.a")],
        "libeventfile2": [("-rw-r--r--", lib + "/libeventfile.so.2.0.0"),
                          ("lrwxrwxrwx", lib + "/libeventfile.so.2 -> libeventfile.so.2.0.0")],
        "python3-eventfile": [("-rw-r--r--", PYTHON_PACKAGE + "/" + name) for name in sorted(MODULES)],
    }
    refused = {"eventswitch": r"/usr/include/|\.a$|\.pc$|/cmake/|libeventfile\.so",
               "libeventfile-dev": r"/usr/bin/|/usr/share/man/man1/|/bash-completion/|libeventfile\.so\.|"
                                   r"libplatform|libevents\.",
               "libeventfile2": r"/usr/bin/|/usr/include/|\.a$|libeventfile\.so$",
               "python3-eventfile": r"/usr/bin/|/usr/include/|libeventfile|__pycache__|\.pyc$"}
    for package, entries in wanted.items():
        held = listing(debs[package])
        for entry in entries:
            checks.expect(entry in held, "%s lacks %s %s" % (package, *entry))
        for mode, path in held:
            checks.expect(not re.search(refused[package], path.split(" -> ")[0]),
                          "%s must not hold %s" % (package, path))

    # The manual pages are the source's, and the copyright file names the licence.
    unpacked = tempfile.mkdtemp()
    try:
        run(["dpkg-deb", "-x", debs["eventswitch"], unpacked])
        for page in ("eventswitch.1", "eventlist.1"):
            text = subprocess.run(["gzip", "-dc", os.path.join(unpacked, "usr/share/man/man1", page + ".gz")],
                                  capture_output=True).stdout
            with open(os.path.join(source, "man", page), "rb") as original:
                checks.expect(text == original.read(), page + " in the package differs from the source")
        with open(os.path.join(unpacked, "usr/share/doc/eventswitch/copyright"), encoding="utf-8") as text:
            copyright_text = text.read()
        checks.expect("License: Expat" in copyright_text and "The eventswitch developers" in copyright_text,
                      "the copyright file does not give the MIT (Expat) licence of the developers")
        # The archive is stripped of its debug information.
        run(["dpkg-deb", "-x", debs["libeventfile-dev"], unpacked])
        sections = run(["readelf", "-S", "-W", os.path.join(unpacked, lib[1:], "libeventfile.a")])
        checks.expect(".debug_" not in sections, "libeventfile.a holds debug information")
        with open(os.path.join(unpacked, lib[1:], "pkgconfig/eventfile.pc"), encoding="utf-8") as text:
            pc = text.read()
        checks.expect(pc.startswith("prefix=/usr\n") and "pcfiledir" not in pc,
                      "eventfile.pc does not name the prefix /usr plainly:\n" + pc)
    finally:
        shutil.rmtree(unpacked)

    depends = {package: run(["dpkg-deb", "-f", deb, "Depends"]).strip() for package, deb in debs.items()
               if not package.endswith("-dbgsym")}
    for library in ("libc6", "libtinfo6", "libstdc++6"):
        checks.expect(library in depends["eventswitch"],
                      "eventswitch does not depend on %s: %s" % (library, depends["eventswitch"]))
    checks.expect("eventswitch" not in depends["libeventfile-dev"] and "tinfo" not in depends["libeventfile-dev"],
                  "libeventfile-dev depends on the programs or terminfo: " + depends["libeventfile-dev"])
    section = run(["dpkg-deb", "-f", debs["libeventfile-dev"], "Section"]).strip()
    checks.expect(section == "libdevel", "libeventfile-dev is in %s, not libdevel" % section)
    version = run(["dpkg-deb", "-f", debs["libeventfile2"], "Version"]).strip()
    checks.expect("libeventfile2 (= %s)" % version in depends["libeventfile-dev"],
                  "libeventfile-dev does not depend on libeventfile2 (= %s): %s"
                  % (version, depends["libeventfile-dev"]))
    # The programs carry the library: their start loads no libeventfile.so.2.
    checks.expect("libeventfile" not in depends["eventswitch"],
                  "the programs depend on the shared library: " + depends["eventswitch"])
    control = run(["dpkg-deb", "--ctrl-tarfile", debs["libeventfile2"]], encoding="latin-1")
    triggers = subprocess.run(["dpkg-deb", "-I", debs["libeventfile2"], "triggers"],
                              capture_output=True, text=True).stdout
    checks.expect("activate-noawait ldconfig" in triggers, "libeventfile2 has no ldconfig trigger")
    checks.expect("./symbols" in control and "./shlibs" in control, "libeventfile2 lacks symbols or shlibs")
    checks.expect("./postinst" not in control, "libeventfile2 has a maintainer script")
    # The Python package goes with the library of its own build and with
    # Debian's python3, which byte-compiles it on installing.
    checks.expect("libeventfile2 (= %s)" % version in depends["python3-eventfile"]
                  and re.search(r"\bpython3\b", depends["python3-eventfile"]),
                  "python3-eventfile does not depend on libeventfile2 (= %s) and python3: %s"
                  % (version, depends["python3-eventfile"]))
    control = run(["dpkg-deb", "--ctrl-tarfile", debs["python3-eventfile"]], encoding="latin-1")
    checks.expect("./postinst" in control and "./prerm" in control,
                  "python3-eventfile neither compiles its modules on installing nor cleans them away")


def exported_symbols(library):
    """The symbols a shared library exports, as a symbols file names them
    (NAME@VERSION; a version's own definition is VERSION@VERSION)."""
    names = set()
    for line in run(["nm", "-D", "--defined-only", "--with-symbol-versions", library]).splitlines():
        name = line.split()[-1].replace("@@", "@")
        names.add(name if "@" in name else name + "@" + name)
    return names


def check_symbols(checks, debs, source, multiarch, scratch):
    """The symbols the built libeventfile.so.2 exports against those that
    debian/libeventfile2.symbols lists."""
    unpacked = os.path.join(scratch, "library")
    run(["dpkg-deb", "-x", debs["libeventfile2"], unpacked])
    exported = exported_symbols(os.path.join(unpacked, "usr/lib", multiarch, "libeventfile.so.2"))
    with open(os.path.join(source, "debian/libeventfile2.symbols"), encoding="utf-8") as text:
        listed = {line.split()[0] for line in text if line.startswith(" ")}
    added, removed = exported - listed, listed - exported
    if added or removed:
        checks.problems.append(
            "debian/libeventfile2.symbols is stale: the library exports %d symbols it does not list and "
            "it lists %d the library no longer exports. Regenerate it with %s and commit it.\n%s"
            % (len(added), len(removed), REGENERATE,
               "\n".join(["  + " + name for name in sorted(added)] + ["  - " + name for name in sorted(removed)])))


def documented_hardening(source, multiarch):
    """doc/packaging.md's table: for each file, the set of lintian's
    information tags and hardening-check's Fortify Source answer."""
    with open(os.path.join(source, HARDENING_PAGE), encoding="utf-8") as text:
        page = text.read()
    if HARDENING_HEADER not in page:
        sys.exit("%s has no table %s" % (HARDENING_PAGE, HARDENING_HEADER))
    files = {}
    for line in page.split(HARDENING_HEADER, 1)[1].splitlines()[2:]:
        if not line.startswith("|"):
            break
        path, tags, answer = [cell.strip() for cell in line.strip("|").split("|")]
        tags = set() if tags == "none" else {tag.strip("` ") for tag in tags.split(",")}
        files[path.strip("`").replace("MULTIARCH", multiarch)] = (tags, answer)
    return files


def check_lintian(checks, changes, documented):
    done = subprocess.run(["lintian", "--pedantic", "--display-info", changes],
                          capture_output=True, text=True)
    said = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    print("lintian --pedantic --display-info: %s" % ("no tags" if not said else ""))
    given = {path: set() for path in documented}
    for line in said:
        print("  " + line)
        severity, tag = line[0], line.split(": ", 2)[2].split()[0]
        path = re.search(r"\[(.*)\]$", line)
        if severity == "I" and path and path.group(1) in given:
            given[path.group(1)].add(tag)
        else:
            checks.problems.append("lintian tag not accepted (only information tags on the files "
                                   "of %s's table are): %s" % (HARDENING_PAGE, line))
    for path, (tags, _) in documented.items():
        checks.expect(given[path] == tags, "lintian gives %s the information tags %s; %s says %s"
                      % (path, sorted(given[path]) or "none", HARDENING_PAGE, sorted(tags) or "none"))
    checks.expect(done.returncode == 0 or said, "lintian failed:\n" + done.stdout + done.stderr)


def check_hardening(checks, debs, log, scratch, documented):
    unpacked = os.path.join(scratch, "hardening")
    for package in ("eventswitch", "libeventfile2"):
        run(["dpkg-deb", "-x", debs[package], unpacked])
    programs = [os.path.join(unpacked, "usr/bin", name) for name in ("eventswitch", "eventlist")]
    report = subprocess.run(["hardening-check"] + [os.path.join(unpacked, path) for path in documented],
                            capture_output=True, text=True).stdout
    print("hardening-check:\n" + report.rstrip())
    # Control flow integrity needs the C library's start files built for it,
    # which Debian 12's are not, whatever the program; fortification leaves
    # a checked call only where the compiler could not prove a call in bounds,
    # so its flag is checked in the build log (blhc) instead, and its answer
    # against the table.
    done = subprocess.run(["hardening-check", "--nocfprotection", "--nofortify"] + programs,
                          capture_output=True, text=True)
    checks.expect(done.returncode == 0, "hardening-check fails:\n" + done.stdout)
    answers = dict(re.findall(r"^%s/(.*):\n(?: .*\n)*? Fortify Source functions: (.*)$" % re.escape(unpacked),
                              report, re.M))
    for path, (_, answer) in documented.items():
        checks.expect(answers.get(path) == answer, "hardening-check says of %s \"%s\"; %s says \"%s\""
                      % (path, answers.get(path), HARDENING_PAGE, answer))
    done = subprocess.run(["blhc", "--debian", "--all", log], capture_output=True, text=True)
    print("blhc --debian --all: %s" % (done.stdout.strip() or "every compile and link line hardened"))
    checks.expect(done.returncode == 0, "blhc finds lines without the hardening flags:\n" + done.stdout)


def throwaway_root(scratch, debs):
    """A root with a dpkg database that knows the packages of this machine,
    the packages installed into it; or None and why not."""
    root = os.path.join(scratch, "root")
    admin = os.path.join(root, "var/lib/dpkg")
    for directory in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, directory))
    shutil.copy("/var/lib/dpkg/status", os.path.join(admin, "status"))
    open(os.path.join(admin, "available"), "w").close()
    names = run(["dpkg-query", "--admindir", admin, "-W", "-f", "${db:Status-Abbrev} ${binary:Package}\n"])
    for line in names.splitlines():
        status, name = line.split()
        if status.startswith("i"):
            open(os.path.join(admin, "info", name + ".list"), "w").close()
    dpkg = ["dpkg", "--root", root, "--log=/dev/null", "--no-triggers"]
    if os.geteuid() != 0:
        dpkg.insert(1, "--force-not-root")
    # The root has no shell for a maintainer script to run in, so a package
    # that has one (python3-eventfile's byte-compiling) is only unpacked,
    # once the others are installed.
    packages = [deb for package, deb in debs.items() if not package.endswith("-dbgsym")]
    scripted = [deb for deb in packages
                if subprocess.run(["dpkg-deb", "-I", deb, "postinst"], capture_output=True).returncode == 0]
    for action, chosen in (("-i", [deb for deb in packages if deb not in scripted]), ("--unpack", scripted)):
        done = subprocess.run(dpkg + [action] + chosen, capture_output=True, text=True)
        if chosen and done.returncode != 0:
            return None, "dpkg %s into %s: %s%s" % (action, root, done.stdout, done.stderr)
    return root, None


def check_installed(checks, root, source, multiarch, scratch):
    libdir = os.path.join(root, "usr/lib", multiarch)
    environment = dict(os.environ, LD_LIBRARY_PATH=libdir)
    environment.pop("TERM", None)
    programs = os.path.join(root, "usr/bin")
    node = os.path.join(scratch, "node1")
    shutil.copytree(os.path.join(source, "sample/node1"), node)

    def program(*words):
        return subprocess.run([os.path.join(programs, words[0])] + list(words[1:]), capture_output=True,
                              text=True, env=environment, stdin=subprocess.DEVNULL, start_new_session=True)

    done = program("eventswitch", "--version")
    checks.expect(done.returncode == 0 and done.stdout.startswith("eventswitch "),
                  "installed eventswitch --version: %d %s%s" % (done.returncode, done.stdout, done.stderr))
    before = program("eventlist", node).stdout
    done = program("eventswitch", node, "2", "YES")
    after = program("eventlist", node).stdout
    checks.expect(done.returncode == 0 and "Event changed!" in done.stderr,
                  "installed eventswitch on the sample: %d %s" % (done.returncode, done.stderr))
    event2 = [re.findall(r"^ +2 +(\d)", text, re.M) for text in (before, after)]
    checks.expect(event2 == [["0"], ["1"]], "installed eventlist: event 2 before and after:\n%s%s"
                  % (before, after))
    checks.expect(os.path.exists(os.path.join(node, "NWORK/EVENTS.001")), "installed eventswitch made no backup")

    # The guide's C++ example, built with the installed pkg-config file.
    blocks = page_example(source)
    project = os.path.join(scratch, "retitle")
    os.makedirs(project)
    with open(os.path.join(project, "retitle.cpp"), "w", encoding="utf-8") as out:
        out.write(blocks["cpp"])
    flags = run(["pkg-config", "--cflags", "--libs", "eventfile"],
                env=dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(libdir, "pkgconfig"),
                         PKG_CONFIG_SYSROOT_DIR=root))
    run(["c++", "-std=c++20", "-o", "retitle", "retitle.cpp"] + shlex.split(flags), cwd=project)
    for arguments, expected in console_runs(blocks["console"]):
        work = os.path.join(scratch, "run")
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(os.path.join(source, "sample"), work)
        done = subprocess.run([os.path.join(project, "retitle")] + arguments, cwd=work, capture_output=True,
                              text=True, env=environment)
        checks.expect(done.stdout + done.stderr == expected, "retitle %s printed\n%s%sinstead of\n%s"
                      % (" ".join(arguments), done.stdout, done.stderr, expected))

    # The Python package's example, with the system's python3, from the
    # installed package, which loads the installed library of its own
    # directory: no LD_LIBRARY_PATH.
    environment = dict(environment, PYTHONPATH=os.path.join(root, os.path.dirname(PYTHON_PACKAGE)[1:]),
                       PYTHONDONTWRITEBYTECODE="1")
    environment.pop("LD_LIBRARY_PATH")
    loaded = run([SYSTEM_PYTHON, "-c", "from eventfile import _library; print(_library.library._name)"],
                 env=environment).strip()
    checks.expect(loaded == os.path.join(libdir, "libeventfile.so.2"),
                  "the installed Python package loaded %s, not %s/libeventfile.so.2" % (loaded, libdir))
    checks.problems += example_problems(source, scratch, SYSTEM_PYTHON, environment)


def main():
    source = os.path.abspath(sys.argv[1])
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        skip("needs %s (scripts/install-deps installs them)" % ", ".join(missing))
    done = subprocess.run(["dpkg-checkbuilddeps"], cwd=source, capture_output=True, text=True)
    if done.returncode != 0:
        skip("the build dependencies are missing: " + done.stderr.strip())
    multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()

    scratch = tempfile.mkdtemp()
    try:
        tree = os.path.join(scratch, "eventswitch")
        copy_source(source, tree)
        # The copy's files as git sees them, to find what the build leaves behind.
        for command in (["git", "init", "-q"], ["git", "add", "-A"],
                        ["git", "-c", "user.name=test", "-c", "user.email=test@localhost", "commit", "-q",
                         "--no-verify", "-m", "source"]):
            run(command, cwd=tree)
        log = os.path.join(scratch, "build.log")
        # The symbols are compared below, with a clearer message than the build's.
        environment = dict(os.environ, DPKG_GENSYMBOLS_CHECK_LEVEL="0")
        for variable in ("DEB_BUILD_OPTIONS", "DEB_BUILD_PROFILES", "MAKEFLAGS", "MAKELEVEL"):
            environment.pop(variable, None)
        # The build's jobs are the caller's limit, as every build of the suite's.
        if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "").isdigit():
            environment["DEB_BUILD_OPTIONS"] = "parallel=" + os.environ["CMAKE_BUILD_PARALLEL_LEVEL"]
        start = time.monotonic()
        with open(log, "w") as out:
            done = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree,
                                  stdout=out, stderr=subprocess.STDOUT, env=environment)
        if done.returncode != 0:
            with open(log) as text:
                sys.exit("dpkg-buildpackage failed:\n" + text.read()[-6000:])
        print("dpkg-buildpackage -us -uc -b: %.1f s" % (time.monotonic() - start))

        debs = {os.path.basename(deb).split("_")[0]: deb for deb in glob.glob(os.path.join(scratch, "*.deb"))}
        wanted = {"eventswitch", "libeventfile-dev", "libeventfile2", "python3-eventfile"}
        made = {package for package in debs if not package.endswith("-dbgsym")}
        if made != wanted:
            sys.exit("made the packages %s, not %s" % (sorted(made), sorted(wanted)))

        checks = Checks()
        if "DEB_BUILD_OPTIONS" in environment:
            with open(log) as text:
                jobs = set(re.findall(r"\bninja -j(\d+)", text.read()))
            checks.expect(jobs == {os.environ["CMAKE_BUILD_PARALLEL_LEVEL"]},
                          "the package build ran ninja with -j %s, not the limit %s"
                          % (sorted(jobs) or "none", os.environ["CMAKE_BUILD_PARALLEL_LEVEL"]))
        left = run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=tree)
        checks.expect(not left, "the package build leaves files that git sees in the tree:\n" + left)
        check_contents(checks, debs, source, multiarch)
        check_symbols(checks, debs, source, multiarch, scratch)
        documented = documented_hardening(source, multiarch)
        check_lintian(checks, glob.glob(os.path.join(scratch, "*.changes"))[0], documented)
        check_hardening(checks, debs, log, scratch, documented)
        root, why_not = throwaway_root(scratch, debs)
        if root:
            print("installed with dpkg into the throwaway root " + root)
            check_installed(checks, root, source, multiarch, scratch)
        else:
            checks.problems.append("the packages do not install: " + why_not)
        if checks.problems:
            sys.exit("\n".join(checks.problems))
        print("the packages hold what they should, pass lintian and hardening-check, install and run")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
