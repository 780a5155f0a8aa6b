#!/usr/bin/env python3
"""Installs the programs' component of the build tree into a scratch prefix
and drives the installed bash completion of eventswitch and eventlist in
bash, word by word, on real node directories: each case sets COMP_WORDS and
COMP_CWORD, calls the completion function and compares COMPREPLY. Then bash-completion's own loader
must find both files from the prefix.

Usage: check_completion.py CMAKE BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile

RECORD = 256

# (words, index of the word completed, COMPREPLY wanted in any order)
CASES = [
    # A directory whose path holds a space cannot be a node word: the space
    # would end it. eventlist takes every word whole.
    (["eventswitch", "nodes/N"], 1, ["nodes/Node1", "nodes/Node2"]),
    (["eventswitch", "sp"], 1, []),
    (["eventswitch", "--"], 1, ["--help", "--version"]),
    (["eventswitch", "nodes/Node1", ""], 2, [str(n) for n in range(1, 14)]),
    (["eventswitch", "{scratch}/nodes/node1", "1"], 2, ["1", "10", "11", "12", "13"]),
    (["eventswitch", "'nodes\\NODE1'", "1"], 2, ["1", "10", "11", "12", "13"]),
    (["eventswitch", "nodes/Node2", ""], 2, ["1", "2", "3", "4"]),
    (["eventswitch", "nodes/big", "3276"], 2, ["3276"] + [str(n) for n in range(32760, 32768)]),
    (["eventswitch", "nodes/empty", ""], 2, []),
    (["eventswitch", "nodes/gone", ""], 2, []),
    (["eventswitch", "nodes/Node1", "x"], 2, []),
    (["eventswitch", "nodes/Node1", "1", ""], 3, ["YES", "NO"]),
    (["eventswitch", "nodes/Node1", "1", "n"], 3, ["no"]),
    (["eventswitch", "nodes/Node1", "1", "Y"], 3, ["YES"]),
    (["eventswitch", "nodes/Node1", "1", "YES", ""], 4, []),
    (["eventlist", "nodes/N"], 1, ["nodes/Node1", "nodes/Node2", "nodes/Node 3"]),
    (["eventlist", "sp"], 1, ["space d"]),
    (["eventlist", "--json", "nodes/"], 2,
     ["nodes/Node1", "nodes/Node2", "nodes/Node 3", "nodes/big", "nodes/empty"]),
    (["eventlist", "--"], 1, ["--json", "--help", "--version", "--"]),
    (["eventlist", "nodes/Node1", "--j"], 2, ["--json"]),
    (["eventlist", "--", "-"], 2, ["-odd"]),
    (["eventswitch", "["], 1, ["[od]"]),
]

# Each case runs once in a plain bash and once with glob options a user may
# have set, which must not change the answer.
USER_OPTIONS = ["", "shopt -s failglob nocaseglob dotglob nullglob"]

# The completion file sourced into a bash without startup files, one case.
DRIVE = r'''
source "$1" || exit 1
eval "$2"
shift 2
COMP_CWORD=$1
shift
COMP_WORDS=("$@")
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/^complete -F \([^ ]*\) .*/\1/p')
[[ -n $function ]] || { echo "no completion function bound" >&2; exit 1; }
"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

LOAD = r'''
source /usr/share/bash-completion/bash_completion || exit 1
for program in eventswitch eventlist; do
  __load_completion "$program" || { echo "$program: not found by the loader" >&2; exit 1; }
  complete -p "$program"
done
'''


def write_file(path, data=b"", length=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
        if length is not None:
            out.truncate(length)


def make_nodes(scratch):
    nodes = os.path.join(scratch, "nodes")
    write_file(os.path.join(nodes, "Node1", "nwork", "Events.Dat"), b"\1" * (13 * RECORD + 5))
    # Both spellings of NWORK: the first in byte order, Nwork, is the one used.
    write_file(os.path.join(nodes, "Node2", "Nwork", "EVENTS.DAT"), b"\0" * (4 * RECORD))
    write_file(os.path.join(nodes, "Node2", "nWORK", "EVENTS.DAT"), b"\0" * (2 * RECORD))
    # A sparse file of 40,000 records: event numbers end at 32767.
    write_file(os.path.join(nodes, "big", "NWORK", "EVENTS.DAT"), length=40000 * RECORD)
    os.makedirs(os.path.join(nodes, "empty", "NWORK"))
    os.makedirs(os.path.join(nodes, "Node 3", "NWORK"))
    os.makedirs(os.path.join(scratch, "space d", "inner"))
    write_file(os.path.join(nodes, "plain"))
    os.makedirs(os.path.join(scratch, "-odd"))
    # A name that is also a glob pattern, beside a name it would match.
    os.makedirs(os.path.join(scratch, "[od]"))
    write_file(os.path.join(scratch, "d"))


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        prefix = os.path.join(scratch, "prefix")
        subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "programs"],
                       check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        completions = os.path.join(prefix, "share", "bash-completion", "completions")
        make_nodes(scratch)
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch}
        for (words, index, wanted), options in [(c, o) for c in CASES for o in USER_OPTIONS]:
            words = [word.replace("{scratch}", scratch) for word in words]
            done = subprocess.run(
                ["bash", "--norc", "--noprofile", "-c", DRIVE, "drive",
                 os.path.join(completions, words[0]), options, str(index), *words],
                cwd=scratch, env=environment, capture_output=True, text=True, timeout=30)
            got = [line for line in done.stdout.split("\n") if line]
            if done.returncode != 0 or done.stderr or sorted(got) != sorted(wanted):
                failures.append("%s word %d %s: got %s (status %d, %r), wanted %s" % (
                    words, index, options, got, done.returncode, done.stderr, wanted))

        if not os.path.exists("/usr/share/bash-completion/bash_completion"):
            failures.append("bash-completion is not installed (scripts/install-deps installs it)")
        else:
            loader = dict(environment, XDG_DATA_DIRS=os.path.join(prefix, "share"))
            done = subprocess.run(["bash", "--norc", "--noprofile", "-c", LOAD], cwd=scratch,
                                  env=loader, capture_output=True, text=True, timeout=30)
            wanted = "complete -F _eventswitch eventswitch\ncomplete -F _eventlist eventlist\n"
            if done.returncode != 0 or done.stdout != wanted:
                failures.append("bash-completion's loader: %r %r" % (done.stdout, done.stderr))
    if failures:
        sys.exit("\n".join(failures))
    print("%d completions checked; bash-completion loads both files" % len(CASES))


if __name__ == "__main__":
    main()
