#!/usr/bin/env python3
"""count_updates.py LIBRARY NODE N TIMES: count_updates.c in Python, through
the library's C interface with ctypes: TIMES locked updates of record N,
each adding one to the 32-bit little-endian count in the record's first
four reserved bytes. Exits 0, or the number of the library's error after
saying it."""
import ctypes
import sys

Record = ctypes.c_ubyte * 256
NO_CREATE = 2  # EVENTFILE_NO_CREATE
COUNT = slice(22, 26)  # right after the flag byte


class Error(ctypes.Structure):
    _fields_ = [("number", ctypes.c_int), ("place", ctypes.c_int), ("host_error", ctypes.c_int),
                ("path", ctypes.c_char_p), ("words", ctypes.c_char_p)]


# The change function: it returns 0 to have the record written back (any
# other result refuses the change, and nothing is written).
Change = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_void_p)


@Change
def add_one(pointer, context):
    record = ctypes.cast(pointer, ctypes.POINTER(Record)).contents
    count = int.from_bytes(bytes(record[COUNT]), "little") + 1
    record[COUNT] = count.to_bytes(4, "little")
    return 0


def main(path, node, n, times):
    library = ctypes.CDLL(path)
    library.eventfile_open.restype = ctypes.c_void_p
    library.eventfile_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(Error)]
    library.eventfile_update.argtypes = [ctypes.c_void_p, ctypes.c_int64, Change, ctypes.c_void_p,
                                         ctypes.POINTER(Error)]
    library.eventfile_close.argtypes = [ctypes.c_void_p, ctypes.POINTER(Error)]
    error = Error()
    file = library.eventfile_open(node.encode(), NO_CREATE, ctypes.byref(error))
    if not file:
        print("count_updates.py: " + error.words.decode(errors="replace"), file=sys.stderr)
        return error.number
    for done in range(int(times)):
        changed = library.eventfile_update(file, int(n), add_one, None, ctypes.byref(error))
        if changed != 1:
            words = error.words.decode(errors="replace") if changed else "no such record"
            print("count_updates.py: update %d: %s" % (done + 1, words), file=sys.stderr)
            library.eventfile_close(file, None)
            return error.number if changed else 3
    if library.eventfile_close(file, ctypes.byref(error)) != 0:
        print("count_updates.py: " + error.words.decode(errors="replace"), file=sys.stderr)
        return error.number
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: count_updates.py LIBRARY NODE N TIMES")
    sys.exit(main(*sys.argv[1:]))
