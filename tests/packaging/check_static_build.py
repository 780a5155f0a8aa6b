#!/usr/bin/env python3
"""The fully static eventswitch (EVENTSWITCH_STATIC=ON), built from the
source tree, and what it must do without a dynamic loader:

  build CMAKE SOURCE_DIR BUILD_DIR
      configures and builds it into BUILD_DIR.
  loads-nothing BUILD_DIR
      a run traced with strace -f opens no shared object, and it reads the
      user database from /etc/passwd itself (and, as root in a user's node,
      the group database from /etc/group).
  users BUILD_DIR
      (root) runs by and for users the user database does not know, and for
      a user of databases of the test's own (bind-mounted over /etc/passwd
      and /etc/group in a mount namespace): the user's own group and the
      groups that list the user's name open the node's files, no other
      group does (not that of a later entry with the user's number: the
      first entry is the user), and a user with no entry gets no group at all.

  system-calls BUILD_DIR
      (root) a run as root in a user's node makes at most twice the system
      calls of that user's own run there (strace -f -c), each the node's
      first: the user's identity is taken once for the node's phase, not
      around every file call. With no C library's name service in the way,
      what is left beside the switch is the reading of the two files.

Ends with 77 (a skip) and the reason when the test needs root and lacks it,
or a private mount namespace that the environment does not give.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
STRANGER = 54321  # a user with no entry in this machine's database
FOREIGN_GROUP = 54322
LISTING_GROUP = 54399  # lists the test database's user
OTHER_GROUP = 54398  # lists only names like the user's
RECORDS = bytes(512)


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(map(str, command)), done.stdout, done.stderr))
    return done.stdout


def build(cmake, source, directory):
    run([cmake, "-S", source, "-B", directory, "-G", "Ninja", "-DEVENTSWITCH_STATIC=ON",
         "-DEVENTSWITCH_TESTS=OFF", "-DEVENTSWITCH_WERROR=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    run([cmake, "--build", directory, "--target", "eventswitch"])


class Scratch:
    """A directory anyone may enter, holding a copy of the program and nodes."""

    def __init__(self, directory):
        self.path = tempfile.mkdtemp(prefix="eventswitch-static-")
        os.chmod(self.path, 0o755)
        self.program = os.path.join(self.path, "eventswitch")
        shutil.copy(os.path.join(directory, "switch", "eventswitch"), self.program)

    def node(self, name, owner, group, file_owner, file_group, mode):
        node = os.path.join(self.path, name)
        work = os.path.join(node, "NWORK")
        os.makedirs(work)
        with open(os.path.join(work, "EVENTS.DAT"), "wb") as events:
            events.write(RECORDS)
        for path in (node, work):
            os.chown(path, owner, group)
        os.chown(os.path.join(work, "EVENTS.DAT"), file_owner, file_group)
        os.chmod(os.path.join(work, "EVENTS.DAT"), mode)
        return node

    def remove(self):
        shutil.rmtree(self.path)


def switched(node):
    with open(os.path.join(node, "NWORK", "EVENTS.DAT"), "rb") as events:
        return events.read() != RECORDS


def loads_nothing(directory):
    scratch = Scratch(directory)
    try:
        root = os.geteuid() == 0
        owner, group = (65534, 65534) if root else (os.geteuid(), os.getegid())
        node = scratch.node("node1", owner, group, owner, group, 0o644)
        trace = os.path.join(scratch.path, "trace")
        done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace,
                               scratch.program, node, "2", "YES"], capture_output=True, text=True)
        with open(trace, encoding="utf-8") as text:
            opened = text.read()
        problems = []
        if done.returncode != 0 or not switched(node):
            problems.append("the run ended with %d:\n%s" % (done.returncode, done.stderr))
        problems += ["a shared object opened: " + line
                     for line in opened.splitlines() if ".so" in line]
        read = ["/etc/passwd"] + (["/etc/group"] if root else [])
        problems += ["%s was not read:\n%s" % (path, opened)
                     for path in read if '"%s"' % path not in opened]
        if problems:
            sys.exit("\n".join(problems))
        print("the static program loads no shared object and reads " + " and ".join(read))
    finally:
        scratch.remove()


def system_calls(directory):
    if os.geteuid() != 0:
        print("needs root: runs as root in the node of user 65534")
        sys.exit(SKIP)
    scratch = Scratch(directory)
    try:
        node = scratch.node("node1", 65534, 65534, 65534, 65534, 0o644)
        traces = os.path.join(scratch.path, "traces")
        os.mkdir(traces)
        os.chmod(traces, 0o1777)
        counts = {}
        for who, prefix in (("the owner", ["setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"]),
                            ("root", [])):
            backup = os.path.join(node, "NWORK", "EVENTS.001")
            if os.path.exists(backup):
                os.remove(backup)
            trace = os.path.join(traces, "owner" if prefix else "root")
            # A session of its own: no controlling terminal, so no pause.
            done = subprocess.run(prefix + ["strace", "-f", "-c", "-o", trace, scratch.program,
                                            node, "2", "YES"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
            if done.returncode != 0:
                sys.exit("%s's run ended with %d:\n%s" % (who, done.returncode, done.stderr))
            with open(trace, encoding="utf-8") as text:
                totals = [line.split()[3] for line in text if line.split()[-1:] == ["total"]]
            counts[who] = int(totals[0])
        print("system calls: root in the owner's node %d, the owner's own run %d" % (
            counts["root"], counts["the owner"]))
        if counts["root"] > 2 * counts["the owner"]:
            sys.exit("root's run makes more than twice the owner's system calls")
    finally:
        scratch.remove()


# A run as (user, group) when given, else as root; the node's and its file's
# owners; and whether the run, with the test's own databases or the machine's,
# switches the event.
CASES = [
    ("a user with no entry, in its own node", (STRANGER, STRANGER), False,
     (STRANGER, STRANGER, STRANGER, STRANGER, 0o600), True),
    ("root in the node of a user with no entry", None, False,
     (STRANGER, STRANGER, STRANGER, STRANGER, 0o600), True),
    ("root, a file of NWORK's group, the owner with no entry", None, False,
     (STRANGER, FOREIGN_GROUP, 0, FOREIGN_GROUP, 0o660), False),
    ("root, a file of the owner's own group", None, True,
     (STRANGER, STRANGER, 0, STRANGER, 0o660), True),
    ("root, a file of a group that lists the owner", None, True,
     (STRANGER, STRANGER, 0, LISTING_GROUP, 0o660), True),
    ("root, a file of a group that lists only names like the owner's", None, True,
     (STRANGER, STRANGER, 0, OTHER_GROUP, 0o660), False),
    ("root, a file of the group of a later entry with the owner's number", None, True,
     (STRANGER, STRANGER, 0, FOREIGN_GROUP, 0o660), False),
]


# Runs "$@" with the test's databases $1 and $2 bound over /etc/passwd and
# /etc/group, in the mount namespace of its own it is started in, whose mounts
# it first makes private so that nothing mounted here reaches the host. In a
# chroot, "/" is a directory of a mount outside that no path names and cannot
# be made private; /dev, which a chroot has as a mount of its own, can: a
# tmpfs there holds a bind of the whole tree, made private in turn, which
# the run is then chrooted into.
DATABASES = r"""
set -e
passwd=$1 group=$2; shift 2
root=
if ! mount --make-rprivate / 2>/dev/null; then
  if ! mountpoint -q /dev; then
    echo "a chroot whose /dev is not a mount of its own: nothing mounted here stays off the host" >&2
    exit 1
  fi
  mount --make-rprivate /dev
  mount -t tmpfs -o mode=0755 eventswitch-test-root /dev
  mkdir /dev/root
  mount --rbind / /dev/root
  mount --make-rprivate /dev/root
  root=/dev/root
fi
mount --bind "$passwd" "$root/etc/passwd"
mount --bind "$group" "$root/etc/group"
if [ -n "$root" ]; then exec chroot "$root" "$@"; fi
exec "$@"
"""


def with_databases(passwd, group, command):
    return ["unshare", "--mount", "--propagation", "unchanged", "--", "sh", "-c", DATABASES, "sh",
            passwd, group] + command


def users(directory):
    if os.geteuid() != 0:
        print("needs root: runs as and for users the user database does not know")
        sys.exit(SKIP)
    scratch = Scratch(directory)
    try:
        passwd = os.path.join(scratch.path, "passwd")
        group = os.path.join(scratch.path, "group")
        with open(passwd, "w", encoding="utf-8") as text:
            text.write("# the test's users\nroot:x:0:0:root:/root:/bin/sh\n"
                       "broken:x:%d\neventsowner:x:%d:%d::/:/bin/sh\n"
                       "latecomer:x:%d:%d::/:/bin/sh\n"
                       % (STRANGER, STRANGER, STRANGER, STRANGER, FOREIGN_GROUP))
        with open(group, "w", encoding="utf-8") as text:
            text.write("root:x:0:\nowners:x:%d:someone,eventsowner\n"
                       "others:x:%d:eventsowners,eventsowne,eventsowner2\n" % (LISTING_GROUP, OTHER_GROUP))
        # Whether this environment gives the namespace the cases with the
        # test's own databases need; when it does not, that is its fault,
        # not the program's.
        probe = subprocess.run(with_databases(passwd, group, ["true"]), capture_output=True,
                               text=True)
        refused = None if probe.returncode == 0 else (probe.stderr.strip() or
                                                      "status %d" % probe.returncode)
        problems = []
        for number, (what, user, databases, (owner, owner_group, file_owner, file_group, mode),
                     expected) in enumerate(CASES):
            node = scratch.node("node%d" % number, owner, owner_group, file_owner, file_group, mode)
            command = [scratch.program, node, "2", "YES"]
            if user:
                command = ["setpriv", "--reuid=%d" % user[0], "--regid=%d" % user[1],
                           "--clear-groups", "--"] + command
            if databases:
                if refused:
                    continue
                command = with_databases(passwd, group, command)
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != (0 if expected else 1) or switched(node) != expected:
                problems.append("%s: status %d, the event %s switched\n%s" % (
                    what, done.returncode, "was" if switched(node) else "was not", done.stderr))
        if problems:
            sys.exit("\n".join(problems))
        if refused:
            print("the users the database knows were not tried: this environment gives no mount"
                  " namespace whose mounts can be made private (%s)" % refused)
            sys.exit(SKIP)
        print("users with no entry, their own groups and the groups that list them, as expected")
    finally:
        scratch.remove()


def main():
    mode = sys.argv[1]
    if mode == "build":
        build(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "loads-nothing":
        loads_nothing(sys.argv[2])
    elif mode == "users":
        users(sys.argv[2])
    elif mode == "system-calls":
        system_calls(sys.argv[2])
    else:
        sys.exit("usage: check_static_build.py build CMAKE SOURCE_DIR BUILD_DIR"
                 " | loads-nothing BUILD_DIR | users BUILD_DIR | system-calls BUILD_DIR")


if __name__ == "__main__":
    main()
