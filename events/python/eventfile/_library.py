"""The C interface of libeventfile as ctypes sees it: the library loaded, each
call declared once, and the one check that turns a failed call (-1, or NULL
from eventfile_open) into an Error."""
import ctypes
import operator
import os
from typing import Tuple

from . import _build, _header


def _load() -> ctypes.CDLL:
    """The library of this package's own install, else the one the host's
    loader finds by its name. A CDLL lets other Python threads run while a
    call waits."""
    own = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _build.LIBRARY))
    reasons = []
    for place in (own, _build.SONAME):
        try:
            return ctypes.CDLL(place)
        except OSError as error:
            reasons.append(str(error))
    raise ImportError("eventfile: cannot load the event file library %s: looked for %s, then for %s "
                      "where the host's loader looks (LD_LIBRARY_PATH, ldconfig): %s"
                      % (_build.SONAME, own, _build.SONAME, "; ".join(reasons)), name="eventfile")


class _ErrorDetails(ctypes.Structure):
    """struct eventfile_error, filled by a call that fails."""
    _fields_ = [("number", ctypes.c_int), ("place", ctypes.c_int), ("host_error", ctypes.c_int),
                ("path", ctypes.c_char_p), ("words", ctypes.c_char_p)]


class Error(Exception):
    """A failure of the event file library.

    str(error) is the library's words for it, which say what happened this
    time; the parts are attributes, as the programs report them ("Error
    number at pgm-ctr: place"):

    number: the error number (one of the package's names, WRITE_PROTECTED ...)
    place: the place that failed
    host_error: the host's error code (an errno value), 0 when the host was not asked
    path: the host path the failure concerns, "" when none
    """

    def __init__(self, words: str, number: int, place: int, host_error: int, path: str) -> None:
        super().__init__(words)
        self.number = number
        self.place = place
        self.host_error = host_error
        self.path = path

    def __reduce__(self):
        return type(self), (str(self), self.number, self.place, self.host_error, self.path)


def _failed(result, function, arguments):
    # The details are the call's last argument, made by ctypes for it, and
    # read at once: their texts last only until this thread's next call.
    if result is None or result == -1:
        details = arguments[-1]
        raise Error((details.words or b"").decode("utf-8", "backslashreplace"), details.number,
                    details.place, details.host_error, os.fsdecode(details.path or b""))
    return result


library = _load()

RecordBytes = ctypes.c_ubyte * _header.RECORD_SIZE
Bytes = ctypes.POINTER(ctypes.c_ubyte)
Text = ctypes.POINTER(ctypes.c_char)
Change = ctypes.CFUNCTYPE(ctypes.c_int, Bytes, ctypes.c_void_p)
_Details = ctypes.POINTER(_ErrorDetails)


def _declare(name: str, result, *arguments: Tuple[str, object]):
    """The call name of the library, with its arguments' types. A call whose
    last argument is its error details is given them by ctypes and checked."""
    types = [kind for _, kind in arguments]
    if arguments and arguments[-1][1] is _Details:
        function = ctypes.CFUNCTYPE(result, *types)((name, library),
                                                    tuple((1, word) for word, _ in arguments[:-1])
                                                    + ((2, "error"),))
        function.errcheck = _failed
    else:
        function = getattr(library, name)
        function.restype = result
        function.argtypes = types
    return function


File = ctypes.c_void_p
Number = ctypes.c_int64

eventfile_version = _declare("eventfile_version", ctypes.c_char_p)
eventfile_words = _declare("eventfile_words", ctypes.c_char_p, ("number", ctypes.c_int))
eventfile_open = _declare("eventfile_open", File, ("node", ctypes.c_char_p), ("flags", ctypes.c_int),
                          ("error", _Details))
eventfile_close = _declare("eventfile_close", ctypes.c_int, ("file", File), ("error", _Details))
eventfile_path = _declare("eventfile_path", ctypes.c_char_p, ("file", File))
eventfile_count = _declare("eventfile_count", ctypes.c_int64, ("file", File), ("error", _Details))
eventfile_read = _declare("eventfile_read", ctypes.c_int, ("file", File), ("n", Number),
                          ("record", RecordBytes), ("error", _Details))
eventfile_read_records = _declare("eventfile_read_records", ctypes.c_int64, ("file", File),
                                  ("first", Number), ("records", Bytes), ("count", ctypes.c_size_t),
                                  ("error", _Details))
eventfile_write = _declare("eventfile_write", ctypes.c_int, ("file", File), ("n", Number),
                           ("record", RecordBytes), ("error", _Details))
eventfile_clear = _declare("eventfile_clear", ctypes.c_int, ("file", File), ("n", Number),
                           ("error", _Details))
eventfile_flush = _declare("eventfile_flush", ctypes.c_int, ("file", File), ("error", _Details))
eventfile_update = _declare("eventfile_update", ctypes.c_int, ("file", File), ("n", Number),
                            ("change", Change), ("context", ctypes.c_void_p), ("error", _Details))

eventfile_get_flag0 = _declare("eventfile_get_flag0", ctypes.c_int, ("record", RecordBytes))
eventfile_set_flag0 = _declare("eventfile_set_flag0", None, ("record", RecordBytes), ("v", ctypes.c_int))
eventfile_get_flag1 = _declare("eventfile_get_flag1", ctypes.c_int, ("record", RecordBytes))
eventfile_set_flag1 = _declare("eventfile_set_flag1", None, ("record", RecordBytes), ("v", ctypes.c_int))
eventfile_get_text5 = _declare("eventfile_get_text5", ctypes.c_size_t, ("record", RecordBytes),
                               ("text", ctypes.POINTER(Text)))
eventfile_set_text5 = _declare("eventfile_set_text5", ctypes.c_size_t, ("record", RecordBytes),
                               ("text", ctypes.c_char_p), ("length", ctypes.c_size_t))
eventfile_get_text12 = _declare("eventfile_get_text12", ctypes.c_size_t, ("record", RecordBytes),
                                ("text", ctypes.POINTER(Text)))
eventfile_set_text12 = _declare("eventfile_set_text12", ctypes.c_size_t, ("record", RecordBytes),
                                ("text", ctypes.c_char_p), ("length", ctypes.c_size_t))
eventfile_get_value = _declare("eventfile_get_value", ctypes.c_int, ("record", RecordBytes))
eventfile_set_value = _declare("eventfile_set_value", None, ("record", RecordBytes), ("n", ctypes.c_int))
eventfile_clear_record = _declare("eventfile_clear_record", None, ("record", RecordBytes))


def c_int(value: int, bits: int = 32) -> int:
    """value as a signed integer of the given bits for a call, which would
    otherwise silently keep only its low bits: OverflowError when it does
    not fit."""
    value = operator.index(value)
    if not -(1 << (bits - 1)) <= value < 1 << (bits - 1):
        raise OverflowError("%d does not fit a %d-bit signed integer" % (value, bits))
    return value
