// One character at a time: a well-formed UTF-8 character is kept whole
// unless it is a C1 control or one of Unicode's invisible direction and line
// controls, whose bytes are escaped; anything else that is not plain
// printable ASCII is escaped byte by byte.
#include "platform/printable.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {

namespace {

std::uint8_t ByteAt(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

void AppendEscape(std::string& out, std::uint8_t byte) {
  static constexpr std::string_view Hex = "0123456789ABCDEF";
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 0x0F];
}

constexpr std::uint8_t FirstPrintable = 0x20;
constexpr std::uint8_t Delete = 0x7F;

// The code point of the well-formed character of length bytes at bytes[at].
char32_t CodePoint(std::string_view bytes, std::size_t at, std::size_t length) {
  static constexpr std::uint8_t LeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = ByteAt(bytes, at) & LeadBits[length];
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (ByteAt(bytes, at + i) & 0x3F);
  return point;
}

// The characters shown as their bytes escaped: the C1 controls, which a
// terminal obeys, and the controls that reorder or break the text around
// them invisibly (the Arabic letter mark, the left-to-right and
// right-to-left marks, the line and paragraph separators, the embeddings,
// overrides and isolates with their pop).
bool Invisible(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || point == 0x2028 || point == 0x2029 ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::size_t Utf8Length(std::string_view bytes, std::size_t at) {
  const std::uint8_t lead = ByteAt(bytes, at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80;   // the range of the second byte, narrower after
  std::uint8_t high = 0xBF;  // some leads
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  if (ByteAt(bytes, at + 1) < low || ByteAt(bytes, at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((ByteAt(bytes, at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string Printable(std::string_view bytes, Backslash backslash) {
  std::string shown;
  shown.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::uint8_t byte = ByteAt(bytes, at);
    const std::size_t length = Utf8Length(bytes, at);
    const bool escaped = length == 0 || byte < FirstPrintable || byte == Delete ||
                         (length > 1 && Invisible(CodePoint(bytes, at, length)));
    const std::size_t taken = length == 0 ? 1 : length;
    if (escaped) {
      for (std::size_t i = 0; i < taken; ++i) AppendEscape(shown, ByteAt(bytes, at + i));
    } else {
      if (byte == '\\' && backslash == Backslash::Doubled) shown += '\\';
      shown.append(bytes.substr(at, taken));
    }
    at += taken;
  }
  return shown;
}

}  // namespace platform
