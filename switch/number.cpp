// Decimal numbers are gathered into a plain form and converted by strtod, in
// the C locale the program never leaves; radix numbers are summed directly.
#include "switch/number.hpp"

#include <cstdlib>
#include <string>

namespace eventswitch {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c, int radix) {
  int value = radix;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  return value < radix ? value : -1;
}

// text starts just after the ampersand.
double RadixValue(std::string_view text) {
  int radix = 8;
  std::size_t start = 0;
  if (!text.empty()) {
    switch (text.front()) {
      case 'H':
        radix = 16;
        start = 1;
        break;
      case 'O':
      case 'Q':
        start = 1;
        break;
      case 'B':
        radix = 2;
        start = 1;
        break;
      default:
        break;
    }
  }
  // Anything past 32 bits is out of range whatever follows; stop growing there.
  constexpr std::uint64_t Ceiling = 0x1'0000'0000;
  std::uint64_t value = 0;
  std::size_t position = start;
  for (; position < text.size(); ++position) {
    const int digit = DigitValue(text[position], radix);
    if (digit < 0) break;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > Ceiling) value = Ceiling;
  }
  if (position == start) return 0;
  // A 16-bit value with its top bit set is negative, unless written with a leading 0.
  if (value >= 0x8000 && value <= 0xFFFF && text[start] != '0') {
    return static_cast<double>(value) - 65536.0;
  }
  return static_cast<double>(value);
}

double DecimalValue(std::string_view text) {
  std::string plain;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain.push_back(text[i++]);
  bool digits = false;
  while (i < text.size() && IsDigit(text[i])) {
    plain.push_back(text[i++]);
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    plain.push_back(text[i++]);
    while (i < text.size() && IsDigit(text[i])) {
      plain.push_back(text[i++]);
      digits = true;
    }
  }
  if (!digits) return 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    std::size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent.push_back(text[j++]);
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) exponent.push_back(text[j++]);
      plain += exponent;
    }
  }
  return std::strtod(plain.c_str(), nullptr);
}

}  // namespace

double NumericValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '&') return RadixValue(text.substr(1));
  return DecimalValue(text);
}

// Rounded here rather than by the maths library, which the program would
// otherwise load at every start for this one call. Whatever rounds into
// -32768..32767 lies in -32768.5..32767.5; the comparison also refuses NaN and
// the infinities. In that range the conversion to int cuts toward zero without
// overflow, and the fraction left over is exact.
std::optional<std::int16_t> RoundToInteger(double value) {
  if (!(value >= -32768.5 && value <= 32767.5)) return std::nullopt;
  int whole = static_cast<int>(value);
  const double fraction = value - static_cast<double>(whole);
  const bool odd = whole % 2 != 0;
  if (fraction > 0.5 || (fraction == 0.5 && odd)) ++whole;
  if (fraction < -0.5 || (fraction == -0.5 && odd)) --whole;
  if (whole < -32768 || whole > 32767) return std::nullopt;
  return static_cast<std::int16_t>(whole);
}

}  // namespace eventswitch
