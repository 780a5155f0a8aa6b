#!/usr/bin/env python3
"""The measurements of bench/run, printed as Markdown tables side by side.

- Start: whole-process instructions (callgrind), system calls (strace) and
  processor time (user + system) of a full run, a rejected line and an
  out-of-range number of eventswitch, in the default and the static build,
  against cp of the same file, /bin/true and the floor (bench/floor.c); and
  the calls of a full run that the floor makes fewer of.
- The flush: the record change in-process (bench/switch_bench.cpp) closed
  with its flush (fdatasync) and without it, and a full run's time on the
  clock, on the scratch file system and beside it on one of the other kind
  (tmpfs, which has nothing to flush, or a disk's, when the scratch
  directory is on tmpfs).
- Backup: the in-process backup (bench/switch_bench.cpp) against cp and sync
  of the same file, on dense and sparse files of 64 MiB and 1 GiB: the
  blocks each writes and their times; the disk use of a real run's backup of
  each sparse file against its source's.
- Crowded node: a first run (no EVENTS.001 yet) and a later run on a node
  whose directory and NWORK each hold 100,000 other entries, with the names
  stored as NWORK/EVENTS.DAT and as nwork/events.dat, against the sample
  node: instructions, processor time and the directories' listings (strace).
- Crowded names: a first run where NWORK holds 10,000, 100,000 and 300,000
  other names that begin with EVENTS., as the backup's own names do:
  instructions a name beyond the sample's run, and peak memory.
- eventlist: instructions a record of the table and of the JSON, from
  files of 1,000 and 11,000 records, the start on the sample, and both
  forms' times on a 64 MiB file.
- Peak memory (VmHWM, the kernel's peak resident set) of eventswitch and
  eventlist on a small and a large file.
- Sharing the file: the price of the record locks and of the look that the
  file is still the one NWORK names (bench/switch_bench.cpp's Sharing
  benchmarks, time and callgrind's instructions of one call): the switch's
  change, a tight read loop of one record and reading in blocks, each beside
  the same work with the host calls alone as the library did it before it
  took locks; and eventlist --json's throughput on 1 GiB with a lock a block.
- The library's cost beside a lock taken by hand (the Cost benchmarks): a
  one-record read, a write and an update through the library against the
  same calls made with the host calls alone under the same lock and name
  check; medians, ratios and system calls a call.

Every program runs without a controlling terminal, so eventswitch writes
plain lines to standard error and does not pause, with the same small
environment. Instruction counts are of one run each.

Each goal is decided on a figure that does not move with the machine's load:
instructions, system calls, listings, blocks written, peak memory. Times are
shown beside it, as the ratio of the medians of rounds in which the cases
compared take turns (each round runs every case once, in an order that
shifts from round to round), with the quartiles of the rounds' own ratios as
their spread: what else the machine does falls on both sides alike, and
moves the times but not the verdicts.
"""
import argparse
import collections
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The caller's environment, as a run from a shell gets it; its size is part
# of every start (the C library reads it), so the report says how large it is.
ENVIRONMENT = dict(os.environ)
MIB = 1 << 20
GIB = 1 << 30
CROWD = 100000


STARTED = time.monotonic()


def progress(text):
    print("[%5.1f s] %s" % (time.monotonic() - STARTED, text), file=sys.stderr, flush=True)


def fail(text):
    sys.exit("bench/report.py: " + text)


def make_events(path, size, sparse=False):
    """An event file of size bytes: written through, or 4 KiB then a hole."""
    block = bytes((i * 131 + 7) & 0xFF for i in range(MIB))
    with open(path, "wb") as out:
        left = 4096 if sparse else size
        while left > 0:
            out.write(block[:min(left, len(block))])
            left -= len(block)
        out.truncate(size)


def make_node(scratch, name, source=None, size=0, sparse=False):
    node = os.path.join(scratch, name)
    if source:
        shutil.copytree(source, node)
    else:
        os.makedirs(os.path.join(node, "NWORK"))
        make_events(os.path.join(node, "NWORK", "EVENTS.DAT"), size, sparse)
    return node


def digest(path):
    hashed = hashlib.sha256()
    with open(path, "rb") as source:
        while block := source.read(MIB):
            hashed.update(block)
    return hashed.digest()


def filesystem_of(path):
    """The type of the file system path is on; of mounts stacked at one place,
    the last, which is the one seen."""
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path],
                          capture_output=True, text=True, check=True).stdout.split()[-1]


# A case's runs, one a round: processor time (user + system) and the time on
# the clock, which holds the waits for the storage that processor time
# leaves out, in ms.
Rounds = collections.namedtuple("Rounds", "processor wall")


def median(values):
    return statistics.median(values)


def time_ratio(rounds, base, kind="processor"):
    """The ratio of two cases' median times, and the quartiles of their
    ratios round by round, as text: "1.02 (0.97-1.08)"."""
    mine, theirs = getattr(rounds, kind), getattr(base, kind)
    each = sorted(a / b for a, b in zip(mine, theirs) if b > 0)
    low, _, high = statistics.quantiles(each, n=4) if len(each) > 1 else each * 3
    return "%.2f (%.2f-%.2f)" % (median(mine) / median(theirs), low, high)


def run_quietly(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=ENVIRONMENT, start_new_session=True,
                          **options)


class Measurer:
    def __init__(self, arguments):
        self.scratch = arguments.scratch
        self.runs = arguments.runs
        self.measure = os.path.join(arguments.build, "bench", "eventswitch_measure")
        self.count = 0

    def instructions(self, command):
        """Whole-process instructions of one run under callgrind."""
        self.count += 1
        out = os.path.join(self.scratch, "callgrind.%d" % self.count)
        run_quietly(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command)
        for line in open(out):
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
        fail("no instruction count in " + out)

    def listings(self, command):
        """The directories one run lists, each with how often it was listed,
        and its getdents64 calls in all. A listing is a descriptor's reading
        of its directory from the start: its first getdents64 after it was
        opened or sought."""
        out = os.path.join(self.scratch, "strace.txt")
        run_quietly(["strace", "-f", "-y", "-o", out, "-e", "trace=getdents64,lseek,close"]
                    + command)
        listed = collections.Counter()
        reading = set()
        calls = 0
        for line in open(out):
            found = re.match(r"(?:\d+\s+)?(getdents64|lseek|close)\((\d+)<([^>]*)>", line)
            if not found:
                continue
            call, descriptor, path = found.groups()
            if call != "getdents64":
                reading.discard(descriptor)
                continue
            calls += 1
            if descriptor not in reading:
                reading.add(descriptor)
                listed[path] += 1
        return listed, calls

    def system_calls(self, command):
        """The system calls of one run of the whole process tree, by name,
        with "total" for all of them (strace -c)."""
        out = os.path.join(self.scratch, "strace-count.txt")
        run_quietly(["strace", "-f", "-c", "-o", out] + command)
        calls = collections.Counter()
        for line in open(out):
            words = line.split()
            if len(words) >= 5 and re.fullmatch(r"[\d.]+", words[0]) and words[3].isdigit():
                calls[words[-1]] += int(words[3])
        return calls

    def runs_of(self, command, runs=None):
        """(user + system in ms, peak KiB, status, time on the clock in ms,
        blocks written) of each of runs runs."""
        results = os.path.join(self.scratch, "measure.txt")
        run_quietly([self.measure, str(runs or self.runs), results] + command, check=True)
        measured = []
        for line in open(results):
            user, system, peak, status, wall, _, written = (int(word) for word in line.split())
            measured.append(((user + system) / 1000, peak, status, wall / 1000, written))
        return measured

    def rounds(self, cases, prepare=None):
        """The Rounds of each (name, command, status, file) case. The cases
        take turns, round by round, each round in an order shifted by one, so
        that what else the machine does meanwhile falls on all of them alike.
        prepare may give a case a step that sets its files up before each of
        its runs. Each run must end with its status, and a run with a file
        must leave that file as it was."""
        prepare = prepare or {}
        before = {case[0]: open(case[3], "rb").read() for case in cases if case[3]}
        times = {case[0]: Rounds([], []) for case in cases}
        for turn in range(self.runs):
            shift = turn % len(cases)
            for name, command, status, _ in cases[shift:] + cases[:shift]:
                if name in prepare:
                    prepare[name]()
                (milliseconds, _, ended, wall, _), = self.runs_of(command, 1)
                if ended != status:
                    fail("%s ended with status %d, not %d" % (" ".join(command), ended, status))
                times[name].processor.append(milliseconds)
                times[name].wall.append(wall)
        for name, _, _, untouched in cases:
            if untouched and open(untouched, "rb").read() != before[name]:
                fail("%s changed %s" % (name, untouched))
        return times

    def peak_memory(self, command, prepare=None):
        peaks = []
        for _ in range(5):
            if prepare:
                prepare()
            peaks.append(self.runs_of(command, 1)[0][1])
        return median(peaks)


def figure(value):
    return "{:,}".format(value)


def ratio(value, base):
    return "%.2f" % (value / base)


def blocks_ratio(value, base):
    """value / base, where both may be 0 (a file system with no storage)."""
    if base == 0:
        return 1.0 if value == 0 else float("inf")
    return value / base


def milliseconds(value):
    value = round(value, 3) + 0.0  # no "-0.000" for a difference within the noise
    return "%.3f ms" % value if value < 10 else "%.1f ms" % value


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + " --- |" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


def machine(scratch):
    model = "unknown processor"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    filesystem = filesystem_of(scratch)
    return "%d processors (%s), Linux %s, files on %s (%s), an environment of %d variables" % (
        os.cpu_count(), model, platform.release(), filesystem, os.path.dirname(scratch),
        len(ENVIRONMENT))


# The calls of a full run shown beside the floor's: those a run could repeat.
SHOWN_CALLS = ["newfstatat", "fstat", "geteuid", "getcwd", "write", "openat"]


def start_table(measurer, arguments, goals):
    progress("start: instructions, system calls and processor time...")
    programs = {"default": os.path.join(arguments.build, "switch", "eventswitch"),
                "static": os.path.join(arguments.static_build, "switch", "eventswitch")}
    floor = os.path.join(arguments.build, "bench", "eventswitch_floor")
    nodes = {name: make_node(arguments.scratch, "start-" + name, source=arguments.sample)
             for name in ("default", "static", "floor")}
    events = os.path.join(nodes["default"], "NWORK", "EVENTS.DAT")
    records = os.path.getsize(events) // 256
    copy = os.path.join(arguments.scratch, "copy.dat")

    cases = []
    for build in ("default", "static"):
        program, node = programs[build], nodes[build]
        untouched = os.path.join(node, "NWORK", "EVENTS.DAT")
        cases += [("full run, %s build" % build, [program, node, "2", "YES"], 0, None),
                  ("rejected line, %s build" % build, [program, node, "2", "MAYBE"], 2,
                   untouched),
                  ("out-of-range number, %s build" % build,
                   [program, node, str(records + 1), "YES"], 3, untouched)]
    cases += [("`cp` of the same file", ["cp", events, copy], 0, None),
              ("`/bin/true`", ["/bin/true"], 0, None),
              ("floor (`bench/floor.c`, static)", [floor, nodes["floor"], "2"], 0, None)]
    # Each full run is a node's first, with no EVENTS.001 yet.
    def first_run(node):
        made = os.path.join(node, "NWORK", "EVENTS.001")
        if os.path.exists(made):
            os.remove(made)
    prepare = {"full run, %s build" % build: (lambda node=nodes[build]: first_run(node))
               for build in programs}
    prepare["floor (`bench/floor.c`, static)"] = lambda: first_run(nodes["floor"])
    counted, calls = {}, {}
    for name, command, _, _ in cases:
        prepare.get(name, lambda: None)()
        counted[name] = measurer.instructions(command)
        prepare.get(name, lambda: None)()
        calls[name] = measurer.system_calls(command)
    timed = measurer.rounds(cases, prepare)
    bases = ["`cp` of the same file", "`/bin/true`", "floor (`bench/floor.c`, static)"]
    rows = []
    for name, _, _, _ in cases:
        rows.append([name, figure(counted[name])] + [ratio(counted[name], counted[b]) for b in bases]
                    + [figure(calls[name]["total"]), milliseconds(median(timed[name].processor))]
                    + [time_ratio(timed[name], timed[b]) for b in bases])
    print("Start-up: a run on the sample node (%d records, %d bytes), each full run the node's"
          " first; system calls of the whole process (strace -c); processor time the median of %d"
          " rounds, its ratios those of the medians with the quartiles of the rounds' ratios" %
          (records, os.path.getsize(events), arguments.runs))
    print()
    table(["", "instructions", "/ cp", "/ true", "/ floor", "system calls", "processor time",
           "/ cp", "/ true", "/ floor"], rows)

    shown = ["full run, default build", "full run, static build", bases[2]]
    print("System calls of a full run, by call (the default build's include the dynamic"
          " loader's)")
    print()
    table(["call"] + shown,
          [[call] + [figure(calls[name][call]) for name in shown] for call in SHOWN_CALLS]
          + [["all"] + [figure(calls[name]["total"]) for name in shown]])

    cp, floor_name = bases[0], bases[2]
    full_default, full_static = "full run, default build", "full run, static build"
    goals.append(("instructions of a full run, default build / cp", "at most 0.50",
                  counted[full_default] / counted[cp], 0.5,
                  "processor time " + time_ratio(timed[full_default], timed[cp])))
    goals.append(("instructions of a full run, static build / floor", "at most 2.00",
                  counted[full_static] / counted[floor_name], 2.0,
                  "processor time " + time_ratio(timed[full_static], timed[floor_name])))


# One benchmark's repetitions: its times in ms and the blocks it wrote an
# iteration, in the order of the repetitions.
Repetitions = collections.namedtuple("Repetitions", "times blocks")


def benchmark_runs(arguments, wanted, directory):
    """The Repetitions of each benchmark of bench/switch_bench.cpp that the
    pattern wanted matches, by its run's name, with its files made under
    directory. The repetitions of all of them are run in a random order
    among each other, so that the machine's load falls on them alike."""
    out = os.path.join(arguments.scratch, "bench.json")
    bench = os.path.join(arguments.build, "bench", "eventswitch_bench")
    subprocess.run([bench, "--benchmark_repetitions=%d" % arguments.repetitions,
                    "--benchmark_enable_random_interleaving=true", "--benchmark_format=json",
                    "--benchmark_filter=" + wanted, "--benchmark_out=" + out,
                    "--benchmark_out_format=json"],
                   stdout=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=directory), check=True)
    runs = collections.defaultdict(lambda: Repetitions([], []))
    entries = [entry for entry in json.load(open(out))["benchmarks"]
               if entry.get("run_type") == "iteration"]
    for entry in sorted(entries, key=lambda entry: entry.get("repetition_index", 0)):
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[entry["time_unit"]]
        runs[entry["run_name"]].times.append(entry["real_time"] * scale)
        runs[entry["run_name"]].blocks.append(entry.get("blocks", 0))
    return runs


def backup_table(measurer, arguments, goals):
    progress("backup: the benchmark, %d repetitions..." % arguments.repetitions)
    sizes = [64 * MIB] if arguments.quick else [64 * MIB, GIB]
    runs = {}
    # The sparse files first: the freeing of a dense 1 GiB copy's blocks
    # goes on after it is removed, and would fall on the next flushes. The
    # record change comes after the backups it is not compared with: it
    # writes a record in a sparse file's hole, which would give the backups
    # after it more to copy than the copies before it.
    files = "(%s)" % "|".join("bytes:%d/" % size for size in sizes)
    for wanted in ["^(Backup|CpThenSync)/%ssparse:1" % files,
                   "^(Backup|CpThenSync)/%ssparse:0" % files, "^RecordChange/" + files]:
        for run_name, value in benchmark_runs(arguments, wanted, arguments.scratch).items():
            name, size, sparse = re.match(r"(\w+)/bytes:(\d+)/sparse:(\d)", run_name).groups()
            runs[(name, int(size), sparse == "1")] = value

    progress("backup: disk use of a real run's backup of the sparse files...")
    program = os.path.join(arguments.build, "switch", "eventswitch")
    rows = []
    for size in sizes:
        for sparse in (False, True):
            key = (size, sparse)
            label = "%s %s" % ("sparse" if sparse else "dense",
                               "1 GiB" if size == GIB else "%d MiB" % (size // MIB))
            backup, copy = runs[("Backup",) + key], runs[("CpThenSync",) + key]
            written = blocks_ratio(median(backup.blocks), median(copy.blocks))
            times = time_ratio(Rounds(backup.times, []), Rounds(copy.times, []))
            use = ""
            if sparse:
                node = make_node(arguments.scratch, "sparse%d" % size, size=size, sparse=True)
                source = os.path.join(node, "NWORK", "EVENTS.DAT")
                made = os.path.join(node, "NWORK", "EVENTS.001")
                before = digest(source)
                run_quietly([program, node, "1", "YES"], check=True)
                same = digest(made) == before
                blocks = os.stat(made).st_blocks / os.stat(source).st_blocks
                use = "%d KiB (%s of the source's)%s" % (os.stat(made).st_blocks // 2,
                                                         ratio(blocks, 1),
                                                         "" if same else ", NOT THE SAME BYTES")
                shutil.rmtree(node)
                if size == sizes[-1]:
                    goals.append(("disk use of the %s file's backup / the source's" % label,
                                  "at most 1.00", blocks if same else float("inf"), 1.0, ""))
            if size == sizes[-1]:
                goals.append(("blocks written by the backup of the %s file / by cp + sync" %
                              label, "at most 1.10", written, 1.1, "time " + times))
            rows.append([label, figure(round(median(backup.blocks))),
                         figure(round(median(copy.blocks))), "%.2f" % written,
                         milliseconds(median(backup.times)), milliseconds(median(copy.times)),
                         times, milliseconds(median(runs[("RecordChange",) + key].times)), use])
    print("Backup: the program's backup in-process against `cp` then `sync` of the copy (which"
          " fsyncs it), %d repetitions of each, taking turns in a random order: the 512-byte"
          " blocks each writes (ru_oublock), and the medians of their times with the quartiles"
          " of the repetitions' ratios; the record change is flushed" % arguments.repetitions)
    print()
    table(["event file", "blocks, backup", "blocks, cp + sync", "backup / (cp + sync)",
           "time, backup", "time, cp + sync", "backup / (cp + sync)", "record change",
           "disk use of a run's backup"], rows)


def flush_directories(arguments):
    """The scratch directory, and beside it one on a file system of the other
    kind: tmpfs, where a flush has nothing to do, when the scratch directory
    is on a disk's file system; one in the build tree when it is on tmpfs.
    Each as (file system, directory, whether to remove it at the end)."""
    scratch = filesystem_of(arguments.scratch)
    directories = [(scratch, arguments.scratch, False)]
    if scratch == "tmpfs":
        other = os.path.abspath(arguments.build)
    else:
        other = "/dev/shm"
    if os.path.isdir(other) and (filesystem_of(other) == "tmpfs") != (scratch == "tmpfs"):
        made = tempfile.mkdtemp(prefix="eventswitch-bench-flush.", dir=other)
        directories.append((filesystem_of(made), made, True))
    return directories


def flush_table(measurer, arguments):
    directories = flush_directories(arguments)
    progress("flush: the record change with and without it, on %s..." %
             " and ".join(filesystem for filesystem, _, _ in directories))
    program = os.path.join(arguments.build, "switch", "eventswitch")
    cases = []
    medians = {}
    try:
        for filesystem, directory, _ in directories:
            medians[directory] = benchmark_runs(arguments, "^Record(Not)?Flushed/", directory)
            node = make_node(directory, "flush-node", source=arguments.sample)
            cases.append((directory, [program, node, "2", "YES"], 0, None))
        timed = measurer.rounds(cases)
    finally:
        for _, directory, remove in directories:
            shutil.rmtree(directory if remove else os.path.join(directory, "flush-node"),
                          ignore_errors=True)
    rows = []
    for filesystem, directory, _ in directories:
        flushed = median(medians[directory]["RecordFlushed/real_time"].times)
        unflushed = median(medians[directory]["RecordNotFlushed/real_time"].times)
        rows.append(["%s (`%s`)" % (filesystem, os.path.dirname(directory)),
                     milliseconds(flushed), milliseconds(unflushed),
                     milliseconds(flushed - unflushed), ratio(flushed, unflushed),
                     milliseconds(median(timed[directory].wall)),
                     milliseconds(median(timed[directory].processor))])
    print("The flush: the record change in-process (open, count, read, write) closed with its"
          " flush (fdatasync) and without it, medians of %d repetitions; a full run (default"
          " build) on the sample node, medians of %d runs" % (arguments.repetitions, arguments.runs))
    print()
    table(["file system", "change, flushed", "change, not flushed", "the flush",
           "flushed / not flushed", "full run, on the clock", "full run, processor time"], rows)


# The spellings a node's names may be stored in.
LAYOUTS = {"upper": ("NWORK", "EVENTS.DAT", "EVENTS.001"),
           "lower": ("nwork", "events.dat", "events.001")}


def set_layout(node, layout, backup):
    """Gives the node's NWORK, EVENTS.DAT and EVENTS.001 the layout's
    spellings: with EVENTS.001 a copy of EVENTS.DAT when backup, with no
    EVENTS.001 of any spelling otherwise."""
    work, events, former = LAYOUTS[layout]
    for name in os.listdir(node):
        if name.upper() == "NWORK" and name != work:
            os.rename(os.path.join(node, name), os.path.join(node, work))
    directory = os.path.join(node, work)
    for name in (events.upper(), events.lower()):
        if name != events and os.path.exists(os.path.join(directory, name)):
            os.rename(os.path.join(directory, name), os.path.join(directory, events))
    for name in (former.upper(), former.lower()):
        if os.path.exists(os.path.join(directory, name)):
            os.remove(os.path.join(directory, name))
    if backup:
        shutil.copyfile(os.path.join(directory, events), os.path.join(directory, former))


def crowded_table(measurer, arguments, goals):
    progress("crowded node: %s other entries in the node directory and in NWORK..." %
             figure(CROWD))
    program = os.path.join(arguments.build, "switch", "eventswitch")
    sample = make_node(arguments.scratch, "sample", source=arguments.sample)
    crowded = make_node(arguments.scratch, "crowded", source=arguments.sample)
    for directory in (crowded, os.path.join(crowded, "NWORK")):
        for number in range(CROWD):
            os.close(os.open(os.path.join(directory, "entry%06d.txt" % number),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    # (name, node, layout, whether a former backup is there, the sample's case to compare with)
    kinds = []
    for node, layouts in ((sample, ["upper"]), (crowded, ["upper", "lower"])):
        for layout in layouts:
            for backup in (False, True):
                where = "sample node" if node == sample else "crowded, `%s/%s`" % LAYOUTS[layout][:2]
                name = "%s, %s" % (where, "later run" if backup else "first run")
                kinds.append((name, node, layout, backup,
                              "sample node, %s" % ("later run" if backup else "first run")))
    prepare = {name: (lambda node=node, layout=layout, backup=backup:
                      set_layout(node, layout, backup))
               for name, node, layout, backup, _ in kinds}
    cases = [(name, [program, node, "2", "YES"], 0, None) for name, node, _, _, _ in kinds]
    timed = measurer.rounds(cases, prepare)
    progress("crowded node: instructions and listings...")
    counted = {}
    listed = {}
    for name, command, _, _ in cases:
        prepare[name]()
        counted[name] = measurer.instructions(command)
        prepare[name]()
        listed[name] = measurer.listings(command)
    rows = []
    most = 0
    for name, node, layout, _, base in kinds:
        by_path, calls = listed[name]
        nodes = by_path.get(os.path.realpath(node), 0)
        works = by_path.get(os.path.realpath(os.path.join(node, LAYOUTS[layout][0])), 0)
        others = sum(by_path.values()) - nodes - works
        if node == crowded:
            most = max([most] + list(by_path.values()))
        rows.append([name, figure(counted[name]), ratio(counted[name], counted[base]),
                     "%d, %d%s" % (nodes, works, ", %d elsewhere" % others if others else ""),
                     figure(calls), milliseconds(median(timed[name].processor)),
                     time_ratio(timed[name], timed[base])])
    print("Crowded node: a full run (default build) where the node directory and NWORK each hold"
          " %s other entries, with the names stored in upper and in lower case; a first run"
          " finds no `EVENTS.001`, a later run finds one of the same spelling; processor time"
          " the median of %d rounds" % (figure(CROWD), arguments.runs))
    print()
    table(["", "instructions", "/ sample's", "listings of the node directory, NWORK",
           "getdents64 calls", "processor time", "/ sample's"], rows)
    upper_later = "crowded, `NWORK/EVENTS.DAT`, later run"
    goals.append(("instructions of a later run on the crowded node, upper case / the sample's",
                  "at most 1.50", counted[upper_later] / counted["sample node, later run"], 1.5,
                  "processor time " + time_ratio(timed[upper_later],
                                                 timed["sample node, later run"])))
    goals.append(("listings of one directory in a run on the crowded node, either case",
                  "at most 1", most, 1, ""))


# How many names beginning with EVENTS. the crowded NWORK holds, in turn.
NAME_CROWDS = (10000, 100000, 300000)


def crowded_names_table(measurer, arguments, goals):
    progress("crowded names: %s names beginning with EVENTS. in NWORK..." %
             ", ".join(figure(count) for count in NAME_CROWDS))
    program = os.path.join(arguments.build, "switch", "eventswitch")
    sample = make_node(arguments.scratch, "names-sample", source=arguments.sample)
    nodes = {0: sample}
    for count in NAME_CROWDS:
        node = make_node(arguments.scratch, "names%d" % count, source=arguments.sample)
        work = os.path.join(node, "NWORK")
        # Names of the backup's own form, none of them EVENTS.001 in any case.
        for number in range(count):
            os.close(os.open(os.path.join(work, "EVENTS.%07d" % number),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        nodes[count] = node

    def first_run(node):
        made = os.path.join(node, "NWORK", "EVENTS.001")
        if os.path.exists(made):
            os.remove(made)

    def name_of(count):
        return "%s names" % figure(count) if count else "sample node"
    prepare = {name_of(count): (lambda node=node: first_run(node)) for count, node in nodes.items()}
    cases = [(name_of(count), [program, node, "2", "YES"], 0, None)
             for count, node in nodes.items()]
    timed = measurer.rounds(cases, prepare)
    progress("crowded names: instructions and peak memory...")
    counted, peaks = {}, {}
    for count, node in nodes.items():
        name = name_of(count)
        prepare[name]()
        counted[count] = measurer.instructions([program, node, "2", "YES"])
        peaks[count] = measurer.peak_memory([program, node, "2", "YES"], prepare[name])
    rows = []
    per_name = {}
    for count in nodes:
        name = name_of(count)
        each = ""
        if count:
            per_name[count] = (counted[count] - counted[0]) / count
            each = figure(round(per_name[count]))
        rows.append([name, figure(counted[count]), each, "%s KiB" % figure(int(peaks[count])),
                     milliseconds(median(timed[name].processor)),
                     time_ratio(timed[name], timed[name_of(NAME_CROWDS[0])]) if count else ""])
    print("Crowded names: a first run (default build, no `EVENTS.001` yet) where NWORK holds"
          " other names that begin with `EVENTS.`; instructions a name are those beyond the"
          " sample's run; peak memory (VmHWM) the median of 5 runs; processor time the median of"
          " %d rounds, with its ratio to the %s names' case" % (arguments.runs,
                                                               figure(NAME_CROWDS[0])))
    print()
    table(["", "instructions", "instructions a name", "peak memory", "processor time",
           "/ %s names'" % figure(NAME_CROWDS[0])], rows)
    fewest, most = NAME_CROWDS[0], NAME_CROWDS[-1]
    goals.append(("instructions a name, %s names / %s names" % (figure(most), figure(fewest)),
                  "at most 1.10", per_name[most] / per_name[fewest], 1.1,
                  "processor time a name beyond the sample's %.2f" % (
                      (median(timed[name_of(most)].processor) - median(timed["sample node"].processor))
                      * fewest / ((median(timed[name_of(fewest)].processor)
                                   - median(timed["sample node"].processor)) * most))))
    goals.append(("peak memory, %s names / %s names" % (figure(most), figure(fewest)),
                  "at most 1.25", peaks[most] / peaks[fewest], 1.25, ""))


def repeated_records(path, records):
    """An event file of records records, the sample's records over and over."""
    sample = open(path, "rb").read()
    whole = sample * (records // (len(sample) // 256) + 1)
    return whole[:records * 256]


# The two sizes eventlist's cost a record is taken between, in records.
LIST_SIZES = (1000, 11000)


def eventlist_table(measurer, arguments, goals):
    progress("eventlist: instructions a record and times of the table and the JSON...")
    program = os.path.join(arguments.build, "list", "eventlist")
    events = os.path.join(arguments.sample, "NWORK", "EVENTS.DAT")
    nodes = {}
    for records in LIST_SIZES + (64 * MIB // 256,):
        node = os.path.join(arguments.scratch, "list%d" % records)
        os.makedirs(os.path.join(node, "NWORK"))
        with open(os.path.join(node, "NWORK", "EVENTS.DAT"), "wb") as out:
            out.write(repeated_records(events, records))
        nodes[records] = node
    forms = {"table": [], "JSON": ["--json"]}
    start, per_record = {}, {}
    for form, options in forms.items():
        start[form] = measurer.instructions([program] + options + [arguments.sample])
        few, many = (measurer.instructions([program] + options + [nodes[records]])
                     for records in LIST_SIZES)
        per_record[form] = (many - few) / (LIST_SIZES[1] - LIST_SIZES[0])
    large = nodes[64 * MIB // 256]
    timed = measurer.rounds([(form, [program] + options + [large], 0, None)
                             for form, options in forms.items()])
    rows = [[form, figure(start[form]), figure(round(per_record[form])),
             ratio(per_record[form], per_record["JSON"]),
             milliseconds(median(timed[form].processor)), time_ratio(timed[form], timed["JSON"])]
            for form in forms]
    print("eventlist (default build): instructions of a start on the sample node, and a record's"
          " from files of %s and %s records; processor time on a 64 MiB file (%s records), the"
          " median of %d rounds" % (figure(LIST_SIZES[0]), figure(LIST_SIZES[1]),
                                    figure(64 * MIB // 256), arguments.runs))
    print()
    table(["", "instructions, start", "instructions a record", "/ JSON's",
           "processor time, 64 MiB", "/ JSON's"], rows)
    goals.append(("instructions a record, eventlist's table / its JSON", "at most 1.50",
                  per_record["table"] / per_record["JSON"], 1.5,
                  "processor time " + time_ratio(timed["table"], timed["JSON"])))


def memory_table(measurer, arguments):
    progress("peak memory...")
    programs = {"eventswitch": os.path.join(arguments.build, "switch", "eventswitch"),
                "eventlist": os.path.join(arguments.build, "list", "eventlist")}
    small = make_node(arguments.scratch, "memory-small", source=arguments.sample)
    large = make_node(arguments.scratch, "memory-large", size=64 * MIB)
    rows = []
    for name, program in programs.items():
        row = [name]
        for node in (small, large):
            command = [program, node, "2", "YES"] if name == "eventswitch" else [program, node]
            row.append("%s KiB" % figure(int(measurer.peak_memory(command))))
        rows.append(row)
    rows.append(["`/bin/true`", "%s KiB" % figure(int(measurer.peak_memory(["/bin/true"]))), ""])
    print("Peak memory (VmHWM), default build, median of 5 runs")
    print()
    small_size = os.path.getsize(os.path.join(small, "NWORK", "EVENTS.DAT"))
    table(["", "%d-byte file (sample)" % small_size, "64 MiB file"], rows)


def sharing_instructions(arguments, benchmark, step):
    """callgrind's instructions of one call of step (a function kept out of
    line in bench/switch_bench.cpp), over the calls of one short run of benchmark."""
    bench = os.path.join(arguments.build, "bench", "eventswitch_bench")
    out = os.path.join(arguments.scratch, "callgrind.sharing")
    result = os.path.join(arguments.scratch, "sharing.json")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    "--toggle-collect=*" + step + "*", bench, "--benchmark_filter=^%s$" % benchmark,
                    "--benchmark_min_time=0.05", "--benchmark_out=" + result,
                    "--benchmark_out_format=json"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, TMPDIR=arguments.scratch), check=True)
    iterations = json.load(open(result))["benchmarks"][0]["iterations"]
    for line in open(out):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1]) / iterations
    fail("no instruction count in " + out)


def sharing_table(measurer, arguments):
    progress("sharing the file: the locks' price, %d repetitions..." % arguments.repetitions)
    size = 64 * MIB if arguments.quick else GIB
    wanted = "^Sharing(Change|Read)|^SharingBlocks.*/bytes:%d$" % size
    medians = {name: median(runs.times)
               for name, runs in benchmark_runs(arguments, wanted, arguments.scratch).items()}
    rows = []
    for name, former, locked in (("the switch's change (flag byte under a shared lock, against the"
                                  " whole record without one)", "SharingChangeFormer",
                                  "SharingChangeLocked"),
                                 ("a tight read loop, one record a call", "SharingReadFormer",
                                  "SharingReadLocked")):
        before = sharing_instructions(arguments, former, former + "Step")
        after = sharing_instructions(arguments, locked, locked + "Step")
        rows.append([name, figure(round(before)), figure(round(after)), ratio(after, before),
                     "%.2f us" % (medians[former] * 1000), "%.2f us" % (medians[locked] * 1000),
                     ratio(medians[locked], medians[former])])
    former = medians["SharingBlocksFormer/bytes:%d" % size]
    locked = medians["SharingBlocksLocked/bytes:%d" % size]
    rows.append(["reading %d MiB in blocks of 256 records, one lock a block" % (size // MIB), "", "",
                 "", "%.1f GiB/s" % (size / GIB / (former / 1000)),
                 "%.1f GiB/s" % (size / GIB / (locked / 1000)), ratio(locked, former)])
    node = make_node(arguments.scratch, "sharing-list", size=size)
    eventlist = os.path.join(arguments.build, "list", "eventlist")
    wall = statistics.median(run[3] for run in measurer.runs_of([eventlist, "--json", node], 3))
    shutil.rmtree(node)
    print("Sharing the file: each call with its record locks and the look that the file is still"
          " the one NWORK names, against the same work with the host calls alone (as before the"
          " locks), none flushed; instructions of one call in the program (callgrind, the kernel's"
          " work not counted), times the medians of %d"
          " repetitions" % arguments.repetitions)
    print()
    table(["", "instructions, former", "with locks", "ratio", "time, former", "with locks",
           "ratio"], rows)
    print("`eventlist --json` of a %d MiB file, median of 3 runs on the clock: %s, %.2f GiB/s"
          % (size // MIB, milliseconds(wall), size / GIB / (wall / 1000)))
    print()


def cost_system_calls(measurer, arguments, benchmark):
    """The system calls of one call of benchmark: strace's counts of its runs
    of 11,000 and of 1,000 iterations, the difference over 10,000."""
    bench = os.path.join(arguments.build, "bench", "eventswitch_bench")
    calls = [measurer.system_calls([bench, "--benchmark_filter=^%s/iterations:%d$"
                                    % (benchmark, iterations)])["total"]
             for iterations in (1000, 11000)]
    return (calls[1] - calls[0]) / 10000


def cost_table(measurer, arguments):
    progress("the library's cost beside a lock taken by hand, %d repetitions..."
             % arguments.repetitions)
    medians = {name: median(runs.times)
               for name, runs in benchmark_runs(arguments, "^Cost[A-Za-z]+$", arguments.scratch).items()}
    rows = []
    for name, call in (("a one-record read", "Read"), ("a one-record write", "Write"),
                       ("an update (read, change, write under one lock)", "Update")):
        library, by_hand = medians["Cost%sLibrary" % call], medians["Cost%sByHand" % call]
        rows.append([name, "%.2f us" % (library * 1000), "%.2f us" % (by_hand * 1000),
                     ratio(library, by_hand),
                     "%.2f" % cost_system_calls(measurer, arguments, "Cost%sLibrary" % call),
                     "%.2f" % cost_system_calls(measurer, arguments, "Cost%sByHand" % call)])
    print("The library's cost beside a lock taken by hand: each call through an EventFile against"
          " the same call made with the host calls alone under the same open file description lock"
          " of the record and after the same look that NWORK's name still leads to the open file;"
          " times the medians of %d repetitions, system calls a call counted by strace"
          % arguments.repetitions)
    print()
    table(["", "library", "by hand", "ratio", "system calls, library", "by hand"], rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--static-build", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--repetitions", type=int, required=True)
    parser.add_argument("--quick", type=int, default=0)
    arguments = parser.parse_args()
    arguments.sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample",
                                    "node1")
    measurer = Measurer(arguments)
    goals = []
    print("Measured on %s%s." % (machine(arguments.scratch), ", quick mode" if arguments.quick
                                 else ""))
    print()
    start_table(measurer, arguments, goals)
    # Before the backup's large files, whose writing back would fall on the flushes.
    flush_table(measurer, arguments)
    backup_table(measurer, arguments, goals)
    crowded_table(measurer, arguments, goals)
    crowded_names_table(measurer, arguments, goals)
    eventlist_table(measurer, arguments, goals)
    memory_table(measurer, arguments)
    sharing_table(measurer, arguments)
    cost_table(measurer, arguments)
    print("Goals, from the figures above: each decided on its figure, which does not move with the"
          " machine's load; the time beside it is the ratio of the medians, with the quartiles of"
          " the rounds' ratios, and decides nothing")
    print()
    table(["", "measured", "goal", "met", "time beside it"],
          [[name, "%.2f" % value, limit, "yes" if value <= bound else "**no**", beside]
           for name, limit, value, bound, beside in goals])


if __name__ == "__main__":
    main()
