// Bytes from outside the program (a path, a text of the event file) made fit
// for a message on a terminal or in a log: every control character is shown
// as \xNN, so a directory's name cannot drive the operator's terminal, and
// what is written is always well-formed UTF-8. The programs share it; it is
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
/// hex): the bytes 0x00-0x1F and 0x7F, the C1 controls U+0080-U+009F (each of
/// their two bytes), and every byte that is not part of a well-formed UTF-8
/// character, among them a lone 0x80-0x9F, which an 8-bit terminal would obey.
std::string Printable(std::string_view bytes, Backslash backslash = Backslash::AsItIs);

/// How many bytes of a well-formed UTF-8 character start at bytes[at]; 0 when
/// none does (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t Utf8Length(std::string_view bytes, std::size_t at);

}  // namespace platform
