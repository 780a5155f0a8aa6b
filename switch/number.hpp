// The numeric value of a word of the command line, read the way the event
// system's tools have always read numbers: decimal with an optional E or D
// exponent, or &H, &O, &Q, &B radix forms; reading stops at the first
// character that cannot continue the number and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace eventswitch {

/// The number at the start of text (after spaces, tabs and line feeds); 0 when there is none.
double NumericValue(std::string_view text);

/// value rounded to the nearest integer, halves to even; nothing when outside -32768..32767.
std::optional<std::int16_t> RoundToInteger(double value);

}  // namespace eventswitch
