// eventlist reads each byte of an event text as a code page 437 character
// and writes it in UTF-8, for the table and for JSON. Every byte is one
// character, so a text's width in the table is its number of bytes, or more
// where a byte is shown escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace eventlist {

/// The Unicode character of a code page 437 byte; 0x00-0x7F are ASCII and
/// its control characters. All of them lie in the Basic Multilingual Plane.
char16_t Cp437ToUnicode(std::uint8_t byte);

/// Appends the UTF-8 encoding of a character of the Basic Multilingual Plane.
void AppendUtf8(std::string& out, char16_t character);

/// Appends the text as it is shown in a table, in UTF-8: control bytes
/// (0x00-0x1F, 0x7F) as \xNN, a backslash as \\, every other byte as its
/// character.
void AppendDisplayText(std::string& out, std::string_view bytes);

/// How many characters the text shows in a table, as AppendDisplayText writes it.
std::size_t DisplayTextWidth(std::string_view bytes);

/// How many characters a UTF-8 text shows: its bytes that start a character.
std::size_t DisplayWidth(std::string_view utf8);

}  // namespace eventlist
