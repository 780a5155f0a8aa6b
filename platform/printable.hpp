// Bytes from outside the program (a path, a text of the event file) made fit
// for a message on a terminal or in a log: every control character is shown
// as \xNN, so a directory's name can neither drive the operator's terminal
// nor show one thing and mean another, and what is written is always
// well-formed UTF-8. The programs share it; it is
// no part of the event file library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

/// Whether a backslash of the bytes is shown as it is or doubled, for a text
/// in which \xNN must not be mistaken for the bytes themselves.
enum class Backslash { AsItIs, Doubled };

/// The bytes, taken as UTF-8, with each control character as \xNN (upper-case
/// hex): the bytes 0x00-0x1F and 0x7F, the C1 controls U+0080-U+009F and the
/// invisible direction and line controls U+061C, U+200E, U+200F, U+2028,
/// U+2029, U+202A-U+202E and U+2066-U+2069 (each of their bytes), and every
/// byte that is not part of a well-formed UTF-8 character, among them a lone
/// 0x80-0x9F, which an 8-bit terminal would obey.
std::string Printable(std::string_view bytes, Backslash backslash = Backslash::AsItIs);

/// How many bytes of a well-formed UTF-8 character start at bytes[at]; 0 when
/// none does (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t Utf8Length(std::string_view bytes, std::size_t at);

}  // namespace platform
