"""EventFile: an open event file, node/NWORK/EVENTS.DAT, and open() that gives one."""
import ctypes
import os
from typing import Callable, Iterator, Optional, Union

from . import _header, _library as c
from ._record import Record

Node = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class EventFile:
    """An open event file, made by eventfile.open().

    Leaving a with block closes it. Records are numbered from 1. Each call
    locks what it reads or writes for its own time only, and holds no lock
    from one call to the next; update() holds record n's lock from its read
    to its write, so programs and threads that change the same record
    through it lose nothing of each other's changes.

    One EventFile may be used from several threads at once (its calls take
    their turns), and by both processes after os.fork(); but it must not be
    closed while another thread still uses it.
    """

    __slots__ = ("_handle", "path")

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        #: The host path of the open EVENTS.DAT.
        self.path: str = os.fsdecode(c.eventfile_path(handle))

    def __enter__(self) -> "EventFile":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        # An event file nobody closed is closed when it is dropped; there is
        # nobody left then to tell of a failure.
        try:
            self.close()
        except (Error, AttributeError):
            pass

    def __repr__(self) -> str:
        return "<eventfile.EventFile %r%s>" % (self.path, "" if self._handle else " closed")

    @property
    def closed(self) -> bool:
        """True once the file is closed."""
        return self._handle is None

    def close(self) -> None:
        """Flushes what was written to the storage and closes the file; a
        file already closed is left as it is. A failing flush raises Error,
        and the file is closed all the same; only a close refused inside a
        change function (ILLEGAL_FUNCTION_CALL) leaves it open."""
        handle, self._handle = self._handle, None
        try:
            c.eventfile_close(handle)
        except Error as error:
            if error.number == _header.ILLEGAL_FUNCTION_CALL:
                self._handle = handle
            raise

    def count(self) -> int:
        """The number of the file's last whole record: its length divided by 256."""
        return c.eventfile_count(self._handle)

    def read(self, n: int) -> Optional[Record]:
        """Record n, or None when n is not a record of the file (below 1 or past its end)."""
        record = Record._unfilled()
        return record if c.eventfile_read(self._handle, c.c_int(n, 64), record._bytes) else None

    def records(self) -> Iterator[Record]:
        """Every record of the file from the first, read in blocks of
        BLOCK records, each block as one read under one lock."""
        block = (ctypes.c_ubyte * (_header.RECORD_SIZE * self.BLOCK))()
        first = 1
        while True:
            got = c.eventfile_read_records(self._handle, first, block, self.BLOCK)
            data = bytes(block)
            for i in range(got):
                yield Record(data[i * _header.RECORD_SIZE:(i + 1) * _header.RECORD_SIZE])
            if got < self.BLOCK:
                return
            first += got

    #: How many records records() reads at a time.
    BLOCK = 1024

    def write(self, n: int, record: Record) -> bool:
        """Writes record as record n, lengthening the file past its end:
        True, or False for n below 1 (nothing is written). Does not flush."""
        return bool(c.eventfile_write(self._handle, c.c_int(n, 64), record._bytes))

    def clear(self, n: int) -> None:
        """Writes a cleared record as record n, lengthening the file past
        its end; n below 1 is an Error (BAD_RECORD_NUMBER)."""
        c.eventfile_clear(self._handle, c.c_int(n, 64))

    def flush(self) -> None:
        """Flushes what was written to the storage."""
        c.eventfile_flush(self._handle)

    def update(self, n: int, change: Callable[[Record], object]) -> bool:
        """Reads record n, calls change with it, and writes back what change
        made of it, all under the record's write lock, so that no other
        program's or thread's change in between is lost.

        True when the record was written; False, without calling change,
        when n is not a record of the file. When change raises, nothing is
        written and update raises what change raised. change must not call
        this package's file calls (an Error, ILLEGAL_FUNCTION_CALL), nor wait
        for another thread that uses the same file.
        """
        raised: list = []

        def run(data, _context) -> int:
            record = Record(ctypes.string_at(data, _header.RECORD_SIZE))
            try:
                change(record)
            except BaseException as exception:  # given to update's caller
                raised.append(exception)
                return 1
            ctypes.memmove(data, record._bytes, _header.RECORD_SIZE)
            return 0

        result = c.eventfile_update(self._handle, c.c_int(n, 64), c.Change(run), None)
        if raised:
            raise raised[0]
        return result == 1


Error = c.Error


def open(node: Node, read_only: bool = False, create: bool = True) -> EventFile:
    """Opens the event file of the node directory node, node/NWORK/EVENTS.DAT,
    found by the host's name rules (the names NWORK and EVENTS.DAT in any
    case).

    read_only opens it for reading only: a write is then an Error
    (ACCESS_REFUSED). Without it a file that allows only reading opens all
    the same, and its first write is that Error. With create False a node
    without EVENTS.DAT is an Error (PATH_NOT_FOUND) instead of one created
    empty.
    """
    flags = (_header.READ_ONLY if read_only else 0) | (0 if create else _header.NO_CREATE)
    return EventFile(c.eventfile_open(os.fsencode(node), flags))
