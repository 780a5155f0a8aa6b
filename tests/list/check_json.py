#!/usr/bin/env python3
"""Runs eventlist on a node whose texts hold every byte value, parses its JSON
with the json module and compares it, and its table, with this script's own
reading of the same file: the texts by the library's rule (trailing spaces and
NULs off, then leading spaces), decoded by Python's cp437 codec. Then lists
several nodes in one JSON array, one of them missing and one whose name is
not UTF-8, each object naming its node.

Usage: check_json.py EVENTLIST
"""
import json
import os
import struct
import subprocess
import sys
import tempfile


def field(text, width):
    return text.ljust(width, b" ")[:width]


def record(text5, text12, value, flags):
    reserved = bytes((flags * 13 + i) % 256 for i in range(234))
    return field(text5, 6) + field(text12, 13) + struct.pack("<hB", value, flags) + reserved


def records():
    made = []
    # Every byte value 0x00-0xFF inside a text, held between brackets so the
    # reading rule keeps it.
    for start in range(0, 256, 11):
        chunk12 = bytes((start + i) % 256 for i in range(11))
        chunk5 = bytes((start * 7 + i) % 256 for i in range(4))
        made.append(record(b"<" + chunk5 + b">", b"[" + chunk12 + b"]",
                           start * 131 - 16000, start % 256))
    made.append(record(b"  \x00  \x00", b"   \x81ber \x00 \x00", -32768, 0xFF))
    made.append(record(b'"\\"\x00', b"\x00" * 13, 32767, 0x01))
    return made


def read_text(raw):
    return raw.rstrip(b" \x00").lstrip(b" ")


def expected_rows(data):
    rows = []
    for number in range(1, len(data) // 256 + 1):
        raw = data[(number - 1) * 256:number * 256]
        value, flags = struct.unpack("<hB", raw[19:22])
        rows.append({"number": number, "flag0": flags & 1, "flag1": (flags >> 1) & 1,
                     "value": value, "text5": read_text(raw[0:6]),
                     "text12": read_text(raw[6:19])})
    return rows


def shown(text):
    out = []
    for byte in text:
        if byte < 0x20 or byte == 0x7F:
            out.append("\\x%02X" % byte)
        elif byte == 0x5C:
            out.append("\\\\")
        else:
            out.append(bytes([byte]).decode("cp437"))
    return "".join(out)


def expected_table(rows):
    titles = ["Number", "Flag0", "Flag1", "Value", "Text5", "Text12"]
    cells = [titles] + [[str(r["number"]), str(r["flag0"]), str(r["flag1"]), str(r["value"]),
                         shown(r["text5"]), shown(r["text12"])] for r in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(titles))]
    lines = []
    for line in cells:
        parts = [line[i].rjust(widths[i]) if i < 4 else line[i].ljust(widths[i])
                 for i in range(len(titles))]
        lines.append("  ".join(parts).rstrip(" ") + "\n")
    return "".join(lines)


def run(program, *arguments):
    done = subprocess.run([program, *arguments], capture_output=True, timeout=30)
    if done.returncode != 0:
        sys.exit("%s exited %d: %s" % (arguments, done.returncode, done.stderr))
    return done


def several_nodes(program, scratch, data):
    """The JSON of several nodes: every record of each readable node, in the
    order given, with node first; the missing node told on standard error."""
    other = record(b"OTHER", b"second node", 5, 0x03) * 2
    odd = os.path.join(os.fsencode(scratch), b"n\xff\xc3")
    os.makedirs(os.path.join(odd, b"nwork"))
    with open(os.path.join(odd, b"nwork", b"events.dat"), "wb") as out:
        out.write(other)
    node = os.path.join(scratch, "node")
    missing = os.path.join(scratch, "missing")
    done = subprocess.run([program, "--json", node, missing, odd], capture_output=True, timeout=60)
    failures = []
    if done.returncode != 1:
        failures.append("several nodes, one missing: status %d" % done.returncode)
    error = "eventlist: %s: cannot reach the node directory: No such file or directory\n" % missing
    note = "eventlist: %s/NWORK/EVENTS.DAT: incomplete last record (17 bytes) not listed\n" % node
    if done.stderr.decode() != note + error:
        failures.append("several nodes' standard error: %r" % done.stderr)
    # The node's name as typed; bytes that are not UTF-8 as U+FFFD.
    odd_shown = os.fsdecode(os.path.join(os.fsencode(scratch), b"n")) + "\ufffd\ufffd"
    wanted = [{"node": node, **row} for row in expected_rows(data)]
    wanted += [{"node": odd_shown, **row} for row in expected_rows(other)]
    for row in wanted:
        row["text5"], row["text12"] = row["text5"].decode("cp437"), row["text12"].decode("cp437")
    parsed = json.loads(done.stdout.decode("utf-8"))
    if parsed != wanted:
        failures.append("several nodes' JSON: got %r\nwanted %r" % (parsed[-3:], wanted[-3:]))
    elif any(list(row)[0] != "node" for row in parsed):
        failures.append("node is not the first key of each object")
    return failures


def main():
    program = sys.argv[1]
    data = b"".join(records()) + b"\x01" * 17
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "node", "NWORK"))
        path = os.path.join(scratch, "node", "NWORK", "EVENTS.DAT")
        with open(path, "wb") as out:
            out.write(data)
        rows = expected_rows(data)

        listed = run(program, "--json", os.path.join(scratch, "node"))
        parsed = json.loads(listed.stdout.decode("utf-8"))
        wanted = [dict(r, text5=r["text5"].decode("cp437"), text12=r["text12"].decode("cp437"))
                  for r in rows]
        failures = []
        if parsed != wanted:
            for got, want in zip(parsed, wanted):
                if got != want:
                    failures.append("JSON record %d: got %r, wanted %r" % (want["number"], got, want))
            if len(parsed) != len(wanted):
                failures.append("JSON has %d records, the file %d" % (len(parsed), len(wanted)))
        note = "eventlist: %s: incomplete last record (17 bytes) not listed\n" % path
        if listed.stderr.decode() != note:
            failures.append("JSON run's standard error: %r" % listed.stderr)

        table = run(program, os.path.join(scratch, "node")).stdout.decode("utf-8")
        if table != expected_table(rows):
            failures.append("table:\n%s\nwanted:\n%s" % (table, expected_table(rows)))

        with open(path, "rb") as back:
            if back.read() != data or os.listdir(os.path.dirname(path)) != ["EVENTS.DAT"]:
                failures.append("the node was changed")

        failures += several_nodes(program, scratch, data)
    if failures:
        sys.exit("\n".join(failures))
    print("%d records checked" % len(rows))


if __name__ == "__main__":
    main()
