#!/usr/bin/env python3
"""The Python package eventfile against the built library, on real files:
every field of a record by the library's rules, the texts in code page 437
as the built eventlist shows them, the file calls, reading in blocks, an
update that a change refuses by raising, the error numbers by name, a write
refused to an unprivileged user, and a library that is not there.

Run with PYTHONPATH naming the build's package (BUILD/python) and
EVENTLIST_PROGRAM the built eventlist.
"""
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import eventfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
NOBODY = 65534

# A cleared record, as the file's format gives it.
CLEARED = b"\0" + b" " * 5 + b"\0" + b" " * 12 + b"\0\0" + b"\0" + b"\0" + b" " * 233


def raw_record(text5=b"\0" + b" " * 5, text12=b"\0" + b" " * 12, value=b"\0\0", flags=0x86):
    """256 bytes of fields as given, each the field's width, and reserved
    bytes that no setter writes."""
    return text5 + text12 + value + bytes([flags]) + bytes((i * 7) % 256 for i in range(234))


def make_node(parent, data=b""):
    node = os.path.join(parent, "node")
    os.makedirs(os.path.join(node, "NWORK"))
    with open(os.path.join(node, "NWORK", "EVENTS.DAT"), "wb") as out:
        out.write(data)
    return node


def file_bytes(node):
    with open(os.path.join(node, "NWORK", "EVENTS.DAT"), "rb") as data:
        return data.read()


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)


class RecordFields(unittest.TestCase):
    def test_a_new_record_is_cleared(self):
        record = eventfile.Record()
        self.assertEqual(bytes(record), CLEARED)
        self.assertEqual((record.flag0, record.flag1, record.value, record.text5, record.text12,
                          record.flags, record.reserved), (False, False, 0, "", "", 0, CLEARED[22:]))

    def test_each_field_is_set_by_the_library_rules(self):
        # (field, value set, value read back, the field's bytes afterwards);
        # nothing else of the record changes.
        fields = {"flag0": (21, 22), "flag1": (21, 22), "value": (19, 21), "text5": (0, 6),
                  "text5_bytes": (0, 6), "text12": (6, 19), "text12_bytes": (6, 19)}
        cases = [
            ("flag0", 1, True, b"\x87"), ("flag0", True, True, b"\x87"), ("flag0", 0, False, b"\x86"),
            ("flag0", 2, False, b"\x86"), ("flag0", -1, False, b"\x86"),
            ("flag1", 0, False, b"\x84"), ("flag1", 1, True, b"\x86"), ("flag1", 2, True, b"\x86"),
            ("value", 7, 7, b"\x07\x00"), ("value", 0, 0, b"\x00\x00"), ("value", 8, 0, b"\x00\x00"),
            ("value", -1, 0, b"\x00\x00"),
            ("text5", "ABCDEFG", "ABCDE", b"ABCDE\0"), ("text5", "AB", "AB", b"AB\0   "),
            ("text5", "", "", b"\0     "), ("text5_bytes", b"HELLO WORLD", b"HELLO", b"HELLO\0"),
            ("text12", "", "", b"\0" + b" " * 12),
            ("text12", "Night backup!", "Night backup", b"Night backup\0"),
            ("text12_bytes", b"A\0B", b"A\0B", b"A\0B\0" + b" " * 9),
            ("text12_bytes", bytearray(b"  x"), b"x", b"  x\0" + b" " * 9),
        ]
        for field, given, read, stored in cases:
            with self.subTest(field=field, given=given):
                before = raw_record()
                record = eventfile.Record(before)
                setattr(record, field, given)
                self.assertEqual(getattr(record, field), read)
                start, end = fields[field]
                self.assertEqual(bytes(record), before[:start] + stored + before[end:])

    def test_the_empty_text_replaces_a_text(self):
        for field, empty in (("text5", ""), ("text5_bytes", b""), ("text12", ""),
                             ("text12_bytes", b"")):
            with self.subTest(field=field):
                record = eventfile.Record(raw_record(b"ABCDE\0", b"NIGHT BACKUP\0"))
                setattr(record, field, empty)
                self.assertEqual(getattr(record, field), empty)

    def test_the_reading_rule(self):
        # (Text5's bytes, Text12's bytes, text5_bytes, text12_bytes)
        cases = [
            (b"AB\0   ", b"A\0B" + b" " * 10, b"AB", b"A\0B"),
            (b"   AB\0", b"  \0 \0" + b" " * 8, b"AB", b""),
            (b" \0 \0 \0", b"\x81ber" + b"\0" * 9, b"", b"\x81ber"),
        ]
        for text5, text12, read5, read12 in cases:
            with self.subTest(text5=text5, text12=text12):
                record = eventfile.Record(raw_record(text5, text12))
                self.assertEqual((record.text5_bytes, record.text12_bytes), (read5, read12))

    def test_flags_and_reserved_are_only_read(self):
        data = raw_record(flags=0xFD)
        record = eventfile.Record(data)
        self.assertEqual((record.flags, record.reserved), (0xFD, data[22:]))
        for field in ("flags", "reserved"):
            with self.subTest(field=field), self.assertRaises(AttributeError):
                setattr(record, field, 0)
        self.assertEqual(bytes(record), data)

    def test_a_record_takes_only_what_fits_its_fields(self):
        record = eventfile.Record()
        # (what is given, the exception)
        cases = [
            (lambda: eventfile.Record(b" " * 255), ValueError),
            (lambda: eventfile.Record(b" " * 257), ValueError),
            (lambda: eventfile.Record(256), TypeError), (lambda: eventfile.Record("x" * 256), TypeError),
            (lambda: setattr(record, "value", 1 << 31), OverflowError),
            (lambda: setattr(record, "value", 1 << 32), OverflowError),
            (lambda: setattr(record, "flag0", -(1 << 31) - 1), OverflowError),
            (lambda: setattr(record, "value", 1.0), TypeError),
            (lambda: setattr(record, "text5_bytes", 5), TypeError),
            (lambda: setattr(record, "text12", b"AB"), TypeError),
        ]
        for i, (call, exception) in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(exception):
                call()
        self.assertEqual(bytes(record), CLEARED)
        self.assertEqual(bytes(eventfile.Record(memoryview(bytearray(CLEARED)))), CLEARED)


class Texts(Scratch):
    def test_texts_are_code_page_437(self):
        record = eventfile.Record()
        record.text5 = "Ä½∞"
        self.assertEqual((record.text5_bytes, record.text5), (b"\x8e\xab\xec", "Ä½∞"))
        for text in ("€", "A\u0100", "😀"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                record.text12 = text
        self.assertEqual(record.text12_bytes, b"")

    def test_texts_read_as_eventlist_shows_them(self):
        # Every byte value, ten a record, held between brackets so that the
        # reading rule keeps the spaces and NULs among them.
        chunks = [bytes(range(start, min(start + 10, 256))) for start in range(0, 256, 10)]
        records = []
        for i, chunk in enumerate(chunks):
            record = eventfile.Record()
            record.text12_bytes = b"[" + chunk + b"]"
            record.text5_bytes = bytes([0x80 + (i * 5 + k) % 128 for k in range(5)])
            records.append(record)
        node = make_node(self.dir, b"".join(bytes(record) for record in records))
        listed = subprocess.run([os.environ["EVENTLIST_PROGRAM"], "--json", node], capture_output=True,
                                check=True, timeout=60)
        shown = [(row["text5"], row["text12"]) for row in json.loads(listed.stdout.decode("utf-8"))]
        self.assertEqual(shown, [(record.text5, record.text12) for record in records])


class FileCalls(Scratch):
    def test_open_count_read_write_clear_close(self):
        node = os.path.join(self.dir, "node")
        os.makedirs(os.path.join(node, "nwork"))
        record = eventfile.Record(raw_record(b"NEWS\0 ", b"News import\0 ", b"\x01\x00", 0x01))
        with eventfile.open(node) as events:
            self.assertEqual(events.path, os.path.join(node, "nwork", "EVENTS.DAT"))
            self.assertEqual((events.count(), events.read(1)), (0, None))
            self.assertTrue(events.write(3, record))
            self.assertFalse(events.write(0, record))
            events.clear(1)
            events.flush()
            self.assertEqual(events.count(), 3)
            self.assertEqual([events.read(n) for n in (0, 1, 2, 3, 4)],
                             [None, eventfile.Record(), eventfile.Record(bytes(256)), record, None])
        self.assertTrue(events.closed)
        events.close()
        with open(events.path, "rb") as data:
            self.assertEqual(data.read(), CLEARED + bytes(256) + bytes(record))

    def test_records_are_read_in_blocks(self):
        records = []
        for n in range(1, 2 * eventfile.EventFile.BLOCK + 6):
            record = eventfile.Record()
            record.text12 = str(n)
            records.append(record)
        node = make_node(self.dir, b"".join(bytes(record) for record in records) + b"tail")
        with eventfile.open(node, read_only=True) as events:
            self.assertEqual(list(events.records()), records)
            self.assertEqual([events.read(n) for n in (1, 1025, 2053)],
                             [records[0], records[1024], records[2052]])

    def test_update_writes_what_the_change_made(self):
        data = raw_record(b"NEWS\0 ") * 2
        node = make_node(self.dir, data)
        seen = []

        def change(record):
            seen.append(record.text5)
            record.flag0 = 1
            record.text12 = "changed"

        with eventfile.open(node) as events:
            self.assertTrue(events.update(2, change))
            for n in (0, 3):
                self.assertFalse(events.update(n, change))
            after = events.read(2)
        self.assertEqual(seen, ["NEWS"])
        self.assertEqual((after.flag0, after.text12, after.flags), (True, "changed", 0x87))
        self.assertEqual(file_bytes(node), data[:256] + bytes(after))

    def test_a_change_that_raises_writes_nothing(self):
        data = raw_record(b"NEWS\0 ") * 2
        node = make_node(self.dir, data)

        class Refused(Exception):
            pass

        refusal = Refused("not this one")

        def change(record):
            record.flag0 = 1
            record.value = 5
            raise refusal

        with eventfile.open(node) as events:
            with self.assertRaises(Refused) as raised:
                events.update(1, change)
            self.assertIs(raised.exception, refusal)
            self.assertEqual(events.read(1), eventfile.Record(data[:256]))
        self.assertEqual(file_bytes(node), data)

    def test_a_change_that_calls_a_file_call_is_refused(self):
        data = raw_record(b"NEWS\0 ") * 2
        node = make_node(self.dir, data)
        other = eventfile.open(node, read_only=True)
        self.addCleanup(other.close)
        with eventfile.open(node) as events:
            calls = {"read": lambda: events.read(1), "count": lambda: events.count(),
                     "write": lambda: events.write(2, eventfile.Record()), "clear": lambda: events.clear(2),
                     "flush": lambda: events.flush(), "update": lambda: events.update(2, lambda record: None),
                     "records": lambda: list(events.records()), "another file's read": lambda: other.read(2),
                     "open": lambda: eventfile.open(node), "close": lambda: other.close()}
            for name, call in calls.items():
                def change(record):
                    record.flag0 = 1
                    call()

                with self.subTest(call=name), self.assertRaises(eventfile.Error) as raised:
                    events.update(1, change)
                self.assertEqual(raised.exception.number, eventfile.ILLEGAL_FUNCTION_CALL)
            # The field calls are the change's to make, and the file is free again.
            self.assertTrue(events.update(1, lambda record: setattr(record, "value", 6)))
            self.assertEqual(events.read(1).value, 6)
        self.assertFalse(other.closed)
        self.assertEqual(file_bytes(node)[256:], data[256:])


class Errors(Scratch):
    def test_every_error_number_of_the_header_has_its_name(self):
        with open(os.path.join(SOURCE, "events", "eventfile.h"), encoding="utf-8") as header:
            text = header.read().replace("\\\n", " ")
        defined = {name: int(number) for name, number in
                   re.findall(r"^#define EVENTFILE_ERROR_([A-Z0-9_]+)\s+(\d+)", text, re.M)}
        self.assertGreater(len(defined), 10)
        self.assertEqual({name: getattr(eventfile, name) for name in defined}, defined)
        self.assertEqual(eventfile.words(eventfile.PATH_NOT_FOUND), "path not found")
        self.assertEqual(len({eventfile.words(number) for number in defined.values()}), len(defined))

    def test_failures_raise_error_with_their_number_place_and_path(self):
        node = make_node(self.dir, bytes(256))
        missing = os.path.join(self.dir, "missing")
        closed = eventfile.open(node)
        closed.close()
        events = eventfile.open(node, read_only=True)
        self.addCleanup(events.close)
        path = events.path
        # (what fails, number, place, host error, path)
        cases = [
            (lambda: eventfile.open(missing, create=False), eventfile.PATH_NOT_FOUND, 4, 2, missing),
            (lambda: eventfile.open(node + "/?"), eventfile.BAD_FILE_NAME, 4, 0, None),
            (lambda: events.write(1, eventfile.Record()), eventfile.ACCESS_REFUSED, 9, 13, path),
            (lambda: events.clear(0), eventfile.BAD_RECORD_NUMBER, 10, 0, None),
            (lambda: closed.count(), eventfile.BAD_FILE_NUMBER, 7, 0, ""),
        ]
        for call, number, place, host_error, where in cases:
            with self.subTest(number=number), self.assertRaises(eventfile.Error) as raised:
                call()
            error = raised.exception
            self.assertEqual((error.number, error.place, error.host_error), (number, place, host_error))
            if where is not None:
                self.assertEqual(error.path, where)
            self.assertTrue(str(error).startswith("Error %d at pgm-ctr: %d (%s)"
                                                  % (number, place, eventfile.words(number))), str(error))
            # As a process pool passes it on.
            copy = pickle.loads(pickle.dumps(error))
            self.assertEqual((str(copy), copy.number, copy.place, copy.host_error, copy.path),
                             (str(error), error.number, error.place, error.host_error, error.path))
        self.assertEqual(file_bytes(node), bytes(256))

    def test_a_file_that_allows_only_reading_refuses_an_unprivileged_write(self):
        os.chmod(self.dir, 0o755)
        node = make_node(self.dir, CLEARED)
        os.chmod(os.path.join(node, "NWORK", "EVENTS.DAT"), 0o444)
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            try:
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                with eventfile.open(node) as events:
                    said = "read %s" % (events.read(1) == eventfile.Record())
                    try:
                        events.write(1, eventfile.Record(bytes(256)))
                        said += ", written"
                    except eventfile.Error as error:
                        said += ", refused %d" % error.number
            except BaseException as error:  # told to the parent
                said = repr(error)
            os.write(writer, said.encode())
            os._exit(0)
        os.close(writer)
        with os.fdopen(reader) as told:
            said = told.read()
        os.waitpid(child, 0)
        self.assertEqual(said, "read True, refused %d" % eventfile.ACCESS_REFUSED)
        self.assertEqual(file_bytes(node), CLEARED)


class Loading(Scratch):
    def test_a_missing_library_is_an_import_error_that_says_where_it_looked(self):
        package = os.path.join(self.dir, "eventfile")
        shutil.copytree(os.path.dirname(eventfile.__file__), package)
        with open(os.path.join(package, "_build.py"), "w", encoding="utf-8") as out:
            out.write('VERSION = "0"\nSONAME = "libeventfile-missing.so.2"\n'
                      'LIBRARY = "../lib/libeventfile.so.2"\n')
        done = subprocess.run([sys.executable, "-c", "import eventfile"], cwd=self.dir, capture_output=True,
                              text=True, env=dict(os.environ, PYTHONPATH=self.dir), timeout=60)
        self.assertNotEqual(done.returncode, 0)
        last = done.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("ImportError: eventfile: cannot load the event file library"), last)
        for place in (os.path.join(self.dir, "lib", "libeventfile.so.2"), "libeventfile-missing.so.2"):
            self.assertIn(place, last)

    def test_the_version_is_the_library_s(self):
        from eventfile import _library
        self.assertRegex(eventfile.__version__, r"^\d+\.\d+\.\d+$")
        self.assertEqual(eventfile.__version__, _library.eventfile_version().decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
