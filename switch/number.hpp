// The numeric value of the event number word: decimal with an optional E or D
// exponent, or the &H, &O, &Q and &B radix forms, in the C locale whatever the
// environment says; reading stops at the first character that cannot continue
// the number and never fails.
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
