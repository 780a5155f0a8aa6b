// Code page 437 to Unicode, and the escaped form of a text for a table.
#include "list/cp437.hpp"

#include <array>

namespace eventlist {

namespace {

// The characters of 0x80-0xFF: accented letters, currency, Greek letters,
// box drawing, shades and mathematical signs; 0xFF is the no-break space.
constexpr std::array<char16_t, 128> HighHalf{{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
}};

}  // namespace

char16_t Cp437ToUnicode(std::uint8_t byte) {
  if (byte < 0x80) return byte;
  return HighHalf[static_cast<std::size_t>(byte - 0x80)];
}

void AppendUtf8(std::string& out, char16_t character) {
  const auto put = [&out](int bits) { out.push_back(static_cast<char>(bits)); };
  if (character < 0x80) {
    put(character);
  } else if (character < 0x800) {
    put(0xC0 | (character >> 6));
    put(0x80 | (character & 0x3F));
  } else {
    put(0xE0 | (character >> 12));
    put(0x80 | ((character >> 6) & 0x3F));
    put(0x80 | (character & 0x3F));
  }
}

namespace {

// Each byte as a table shows it, worked out once: at most four bytes of
// UTF-8 (an escape \xNN is the longest), and how many characters they show.
struct Shown {
  std::array<char, 4> bytes;
  std::uint8_t length;
  std::uint8_t width;
};

std::array<Shown, 256> ShownBytes() {
  static constexpr std::string_view Hex = "0123456789ABCDEF";
  std::array<Shown, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    Shown& shown = table[byte];
    // Code page 437 shows no character as a control of its own above 0x7F,
    // so only its control bytes come out escaped, as in every message.
    if (byte < 0x20 || byte == 0x7F) {
      shown = {{'\\', 'x', Hex[byte >> 4], Hex[byte & 0x0F]}, 4, 4};
    } else if (byte == '\\') {
      shown = {{'\\', '\\'}, 2, 2};
    } else {
      std::string utf8;
      AppendUtf8(utf8, Cp437ToUnicode(static_cast<std::uint8_t>(byte)));
      for (std::size_t i = 0; i < utf8.size(); ++i) shown.bytes.at(i) = utf8[i];
      shown.length = static_cast<std::uint8_t>(utf8.size());
      shown.width = 1;
    }
  }
  return table;
}

const std::array<Shown, 256>& ShownTable() {
  static const std::array<Shown, 256> table = ShownBytes();
  return table;
}

}  // namespace

void AppendDisplayText(std::string& out, std::string_view bytes) {
  const std::array<Shown, 256>& table = ShownTable();
  for (const char c : bytes) {
    const Shown& shown = table[static_cast<std::uint8_t>(c)];
    out.append(shown.bytes.data(), shown.length);
  }
}

std::size_t DisplayTextWidth(std::string_view bytes) {
  const std::array<Shown, 256>& table = ShownTable();
  std::size_t width = 0;
  for (const char c : bytes) width += table[static_cast<std::uint8_t>(c)].width;
  return width;
}

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (const char c : utf8) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace eventlist
