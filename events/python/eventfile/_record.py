"""Record: one event record, its 256 bytes read and changed through the
library's field calls."""
import ctypes
from typing import Optional, Union

from . import _header, _library as c

# Texts are code page 437, one byte a character, as eventlist shows them.
CODE_PAGE = "cp437"

# Where the two fields lie that the library never changes but when it clears
# a record: the flag byte, of which it changes only bits 0 and 1, and the
# reserved bytes after it to the record's end.
_FLAGS = 21
_RESERVED = 22

BytesLike = Union[bytes, bytearray, memoryview]


class Record:
    """One event record: Text5, Text12, Value, the flag byte with Flag0 and
    Flag1, and the reserved bytes, as they lie in EVENTS.DAT.

    Record() is a cleared record, as clearing writes one; Record(data) is
    the record of 256 bytes of the caller's own. bytes(record) gives its 256
    bytes. Every field is read and set by the library's rules: a text
    longer than its field is cut (Text5 holds 5 bytes, Text12 12), Value
    takes 0 to 7 and a flag 0 (False) or 1 (True), and any other value
    changes nothing. The flag byte's bits 2 to 7 and the reserved bytes are
    only read: a program that must write them makes a record from bytes.
    """

    __slots__ = ("_bytes",)

    def __init__(self, data: Optional[BytesLike] = None) -> None:
        self._bytes = c.RecordBytes()
        if data is None:
            # Cleared as the library clears a record in the file.
            c.eventfile_clear_record(self._bytes)
            return
        data = _bytes(data)
        if len(data) != _header.RECORD_SIZE:
            raise ValueError("a record is %d bytes, not %d" % (_header.RECORD_SIZE, len(data)))
        ctypes.memmove(self._bytes, data, len(data))

    @classmethod
    def _unfilled(cls) -> "Record":
        # A record of 256 zero bytes, for a read to fill.
        record = cls.__new__(cls)
        record._bytes = c.RecordBytes()
        return record

    def __bytes__(self) -> bytes:
        return bytes(self._bytes)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Record):
            return NotImplemented
        return bytes(self) == bytes(other)

    __hash__ = None

    def __repr__(self) -> str:
        return "Record(text5=%r, text12=%r, value=%d, flag0=%d, flag1=%d, flags=0x%02X)" % (
            self.text5, self.text12, self.value, self.flag0, self.flag1, self.flags)

    @property
    def flag0(self) -> bool:
        """Flag0, bit 0 of the flag byte: the bit eventswitch sets with YES."""
        return bool(c.eventfile_get_flag0(self._bytes))

    @flag0.setter
    def flag0(self, v: int) -> None:
        c.eventfile_set_flag0(self._bytes, c.c_int(v))

    @property
    def flag1(self) -> bool:
        """Flag1, bit 1 of the flag byte."""
        return bool(c.eventfile_get_flag1(self._bytes))

    @flag1.setter
    def flag1(self, v: int) -> None:
        c.eventfile_set_flag1(self._bytes, c.c_int(v))

    @property
    def value(self) -> int:
        """Value, the 16-bit signed integer, whatever it holds; set only to 0 to 7."""
        return c.eventfile_get_value(self._bytes)

    @value.setter
    def value(self, n: int) -> None:
        c.eventfile_set_value(self._bytes, c.c_int(n))

    @property
    def text5_bytes(self) -> bytes:
        """Text5 as bytes, without its trailing spaces and NULs and its leading spaces."""
        return _text(c.eventfile_get_text5, self._bytes)

    @text5_bytes.setter
    def text5_bytes(self, text: BytesLike) -> None:
        text = _bytes(text)
        c.eventfile_set_text5(self._bytes, text, len(text))

    @property
    def text12_bytes(self) -> bytes:
        """Text12 as bytes, read as Text5 is."""
        return _text(c.eventfile_get_text12, self._bytes)

    @text12_bytes.setter
    def text12_bytes(self, text: BytesLike) -> None:
        text = _bytes(text)
        c.eventfile_set_text12(self._bytes, text, len(text))

    @property
    def text5(self) -> str:
        """Text5 as text, each byte a character of code page 437. Setting it
        takes only characters of code page 437 (ValueError otherwise)."""
        return self.text5_bytes.decode(CODE_PAGE)

    @text5.setter
    def text5(self, text: str) -> None:
        self.text5_bytes = _encoded(text)

    @property
    def text12(self) -> str:
        """Text12 as text, as Text5 is."""
        return self.text12_bytes.decode(CODE_PAGE)

    @text12.setter
    def text12(self, text: str) -> None:
        self.text12_bytes = _encoded(text)

    @property
    def flags(self) -> int:
        """The whole flag byte: Flag0 is bit 0, Flag1 bit 1."""
        return self._bytes[_FLAGS]

    @property
    def reserved(self) -> bytes:
        """The reserved bytes (234), carried through as they are."""
        return bytes(self._bytes[_RESERVED:])


def _bytes(data: BytesLike) -> bytes:
    # Only what holds bytes: bytes(5) would make five NULs of a number.
    return memoryview(data).tobytes()


def _encoded(text: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError("a text is a str, not %s" % type(text).__name__)
    return text.encode(CODE_PAGE)


def _text(get, record) -> bytes:
    start = c.Text()
    length = get(record, ctypes.byref(start))
    return ctypes.string_at(start, length)
