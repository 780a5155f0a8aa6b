"""The event file of a node, NWORK/EVENTS.DAT, and its 256-byte event records,
through the event file library libeventfile.

    import eventfile

    with eventfile.open("/srv/node1") as events:
        for number, record in enumerate(events.records(), 1):
            print(number, record.text5, record.flag0)

        def mark(record):
            record.flag1 = True
        events.update(3, mark)

open() gives an EventFile, a context manager; a Record is one record with
its fields (flag0, flag1, value, text5, text12, their bytes, flags,
reserved); every failure of the library is an Error, whose number is one of
the names below (WRITE_PROTECTED, ACCESS_REFUSED, PATH_NOT_FOUND ...).
words(number) gives an error number's words.

An EventFile may be used by several threads at once and by both processes
after os.fork(): its calls take their turns, and a forked child's locks are
its own, so no update is lost.

The package is the library's C interface (events/eventfile.h): it loads the
libeventfile.so of its own install, else the one the host's loader finds.
"""
from . import _build
from ._file import EventFile, open
from ._header import *  # noqa: F401,F403  the error numbers' names
from ._header import __all__ as _error_names
from ._library import Error, c_int as _c_int, eventfile_words as _words
from ._record import Record

__version__: str = _build.VERSION

# The classes are the package's, whichever module defines them: so
# tracebacks and pickles name eventfile.Error.
for _class in (EventFile, Record, Error):
    _class.__module__ = __name__
del _class

__all__ = ["open", "EventFile", "Record", "Error", "words"] + _error_names


def words(number: int) -> str:
    """What the error number means, in the library's words."""
    return _words(_c_int(number)).decode("utf-8", "backslashreplace")
