// The host layer's name for the library's one error type: a failing host
// operation, or a number that does not fit, leaves as an EventError carrying
// the error number the user is shown, the place in the program that failed,
// the host's error code and the path. It travels up to the program's entry,
// which alone reports it and ends the run.
#pragma once

#include "events/error.hpp"

namespace platform {

using FatalError = events::EventError;
using events::ErrorNumber;
using events::Place;
using events::PlaceEntry;
using events::PlaceTable;

/// Error numbers the program reports that do not come from a host call.
inline constexpr std::int16_t OverflowError = static_cast<std::int16_t>(ErrorNumber::Overflow);
inline constexpr std::int16_t BadRecordNumberError =
    static_cast<std::int16_t>(ErrorNumber::BadRecordNumber);

}  // namespace platform
