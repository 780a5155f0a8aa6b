#!/usr/bin/env python3
"""A GlusterFS volume shared by two machines, on this one: a glusterd of its
own, a volume of one brick, and the volume mounted four times. Mounts `a`
and `b` stand for two machines mounted as the event file needs them
(`direct-io-mode=enable`, the volume set with `group db-workload`); `c` and
`d` are two more of the same volume mounted without `direct-io-mode`.

Everything lives in one directory, /tmp/eventswitch-gluster.XXXXXX:
`glusterd.vol`, glusterd's working, run and log directories, the brick,
the clients' logs and the mount points `mnt/a` ... `mnt/d`. glusterd, its
command line tool and its brick run in a mount and network namespace of
their own: there the places glusterd writes whatever it is told
(/var/lib/glusterd, /run/gluster, /var/log/glusterfs) are this directory's,
and the loopback device is the namespace's, so the server touches no other
server's state and no other server can reach it. It listens on the address
of the machine's host name, which must be a loopback address, because the
brick is named by the host name (the command line tool refuses
`localhost`). The clients join the namespace's network only, so their
mounts are seen by every process here.

Run as root, it says `volume DIR` and then `ready` on standard error and
serves until SIGTERM, SIGINT or SIGHUP, or until the process that started
it ends; then it unmounts, stops every process it started and removes the
directory. At its start it does the same for what a run that was killed
left behind: the directories of that form, its user's, that no live run
holds locked.
Where it cannot run (not root, GlusterFS or FUSE missing, a host name
that is not a loopback address) it says `skip: REASON` and ends with
status 77.

Usage: shared_volume.py
"""
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PREFIX = "eventswitch-gluster."
VOLUME = "shared"
# Each mount point and its client's options.
MOUNTS = {"a": ["--direct-io-mode=enable"], "b": ["--direct-io-mode=enable"], "c": [], "d": []}
PROGRAMS = {"glusterd": "glusterfs-server", "gluster": "glusterfs-server",
            "glusterfs": "glusterfs-client", "unshare": "util-linux", "nsenter": "util-linux",
            "ip": "iproute2"}
# The group of volume settings for programs that share records; glusterd
# reads it from its working directory.
GROUP = "db-workload"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
GROUP_SOURCES = ["/var/lib/glusterd/groups/" + GROUP, "/etc/glusterfs/group-" + GROUP]


def say(text):
    print(text, file=sys.stderr, flush=True)


def skip(reason):
    say("skip: " + reason)
    sys.exit(77)


def why_not():
    """Why this machine cannot serve the volume, or None when it can."""
    if os.geteuid() != 0:
        return "needs root: glusterd, its namespace and the FUSE mounts"
    for program, package in PROGRAMS.items():
        if shutil.which(program, path=SYSTEM_PATH) is None:
            return "%s is missing (package %s; scripts/install-deps installs it)" % (program,
                                                                                    package)
    if not any(os.path.isfile(path) for path in GROUP_SOURCES):
        return "GlusterFS's settings group %s is missing" % GROUP
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    name = socket.gethostname()
    try:
        address = socket.gethostbyname(name)
    except OSError as error:
        return "the host name %s does not resolve (%s)" % (name, error)
    if not address.startswith("127."):
        return ("the host name %s resolves to %s, not a loopback address: the server would be"
                " reached from the network" % (name, address))
    return None


def processes_of(directory):
    """The processes whose command line names the directory, this one aside."""
    marker = os.fsencode(directory + "/")
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                if marker in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def mounts_under(directory):
    """The mount points at or under the directory, deepest first."""
    points = []
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            point = line.split()[4].replace("\\040", " ")
            if point == directory or point.startswith(directory + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def stop(directory, clients=()):
    """Unmounts what is mounted under the directory, ends every process that
    names it, then removes it. Never removes a directory with a mount left
    in it: that would reach into the volume, or further."""
    for point in mounts_under(directory):
        if subprocess.run(["umount", point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", point], capture_output=True)
    for client in clients:
        try:
            client.wait(5)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    for signal_number, patience in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        for pid in processes_of(directory):
            try:
                os.kill(pid, signal_number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + patience
        while processes_of(directory) and time.monotonic() < deadline:
            time.sleep(0.05)
    left = mounts_under(directory)
    if left:
        raise RuntimeError("still mounted, %s left in place: %s" % (directory, ", ".join(left)))
    shutil.rmtree(directory, ignore_errors=True)


def remove_leftovers():
    """Stops and removes what killed runs left: directories of the fixture's
    form that no live run holds locked."""
    for name in os.listdir("/tmp"):
        directory = os.path.join("/tmp", name)
        # Only a directory of this user's: what others made there is theirs.
        if not name.startswith(PREFIX) or os.path.islink(directory) or \
                not os.path.isdir(directory) or os.stat(directory).st_uid != os.geteuid():
            continue
        try:
            descriptor = os.open(os.path.join(directory, "owner"), os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            # A run starting this very moment locks its directory just after making it.
            if time.time() - os.stat(directory).st_mtime < 60:
                continue
            descriptor = None
        try:
            if descriptor is not None:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue  # a live run's
        finally:
            if descriptor is not None:
                os.close(descriptor)
        say("removing what a killed run left: " + directory)
        stop(directory)


def run(command, what):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed (status %d): %s%s" % (what, done.returncode, done.stdout,
                                                           done.stderr))
    return done.stdout


def start(directory, host, address):
    """glusterd, the volume and its mounts; the processes of the clients."""
    for part in ("lib/groups", "run", "log", "brick", "clients"):
        os.makedirs(os.path.join(directory, part))
    shutil.copy(next(path for path in GROUP_SOURCES if os.path.isfile(path)),
                os.path.join(directory, "lib/groups", GROUP))
    volfile = os.path.join(directory, "glusterd.vol")
    with open(volfile, "w") as out:
        out.write("volume management\n"
                  "    type mgmt/glusterd\n"
                  "    option working-directory /var/lib/glusterd\n"
                  "    option run-directory /run/gluster\n"
                  "    option logging-directory /var/log/glusterfs\n"
                  "    option transport-type socket\n"
                  "    option transport.socket.bind-address %s\n"
                  "    option transport.address-family inet\n"
                  "    option ping-timeout 0\n"
                  "    option event-threads 1\n"
                  "end-volume\n" % address)
    # The namespace's own /run hides the machine's; glusterd's three places
    # are then this directory's.
    inside = ("set -e; ip link set lo up; "
              "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir /run/gluster; "
              "mount --bind \"$1/run\" /run/gluster; "
              "mount --bind \"$1/lib\" /var/lib/glusterd; "
              "mount --bind \"$1/log\" /var/log/glusterfs; "
              "exec glusterd -N -f \"$1/glusterd.vol\" -p /run/gluster/glusterd.pid")
    glusterd = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private",
                                 "sh", "-c", inside, "sh", directory],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(directory, "glusterd.out"), "w"),
                                start_new_session=True)
    enter = ["nsenter", "-t", str(glusterd.pid), "--mount", "--net"]
    gluster = enter + ["gluster", "--mode=script"]
    deadline = time.monotonic() + 30
    while True:
        if glusterd.poll() is not None:
            raise RuntimeError("glusterd ended with status %d: %s" % (
                glusterd.returncode, open(os.path.join(directory, "glusterd.out")).read()))
        if subprocess.run(gluster + ["pool", "list"], capture_output=True).returncode == 0:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("glusterd did not answer within 30 s")
        time.sleep(0.1)
    brick = "%s:%s" % (host, os.path.join(directory, "brick"))
    # force: the brick is on the root file system.
    run(gluster + ["volume", "create", VOLUME, brick, "force"], "volume create")
    run(gluster + ["volume", "set", VOLUME, "group", GROUP], "volume set group " + GROUP)
    run(gluster + ["volume", "start", VOLUME], "volume start")

    clients = []
    network = "--net=/proc/%d/ns/net" % glusterd.pid
    for name, options in MOUNTS.items():
        point = os.path.join(directory, "mnt", name)
        os.makedirs(point)
        clients.append(subprocess.Popen(
            ["nsenter", network, "glusterfs", "-N", "--volfile-server=" + host,
             "--volfile-id=" + VOLUME, "--log-file=" + os.path.join(directory, "clients",
                                                                    name + ".log")]
            + options + [point], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True))
        deadline = time.monotonic() + 30
        while point not in mounts_under(point):
            if clients[-1].poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s was not mounted: %s" % (point, open(os.path.join(
                    directory, "clients", name + ".log")).read()[-2000:]))
            time.sleep(0.05)
    return clients


class Stopped(Exception):
    pass


def stopped(signal_number, frame):
    raise Stopped()


def main():
    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signal_number, stopped)
    # This process tears the volume down when the one that started it ends.
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        return 0
    # GlusterFS's programs live in the system's sbin, which a user's PATH may leave out.
    os.environ["PATH"] = SYSTEM_PATH + ":" + os.environ.get("PATH", "")
    reason = why_not()
    if reason:
        skip(reason)
    host = socket.gethostname()
    address = socket.gethostbyname(host)
    remove_leftovers()
    directory = tempfile.mkdtemp(prefix=PREFIX, dir="/tmp")
    os.chmod(directory, 0o755)
    owner = os.open(os.path.join(directory, "owner"), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC,
                    0o600)
    fcntl.flock(owner, fcntl.LOCK_EX)
    clients = []
    try:
        say("volume " + directory)
        started = time.monotonic()
        clients = start(directory, host, address)
        say("ready in %.1f s, served by %s on %s (%s)" % (time.monotonic() - started, host,
                                                         address, VOLUME))
        while True:
            signal.pause()
    except Stopped:
        pass
    except RuntimeError as error:
        say("shared_volume.py: %s" % error)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stop(directory, clients)
    return 0


if __name__ == "__main__":
    sys.exit(main())
