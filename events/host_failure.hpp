// The one way a host failure becomes the library's error, shared by the
// library's code and the programs built with it, which report their own
// host calls (the start directory's) in the same form. Not installed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "events/error.hpp"
#include "platform/host_error.hpp"

namespace events {

/// The error number for a host failure: the refused name's, or the errno's.
inline std::int16_t ErrorNumberOf(const platform::HostFailure& failure) {
  switch (failure.refusal) {
    case platform::NameRefusal::DeviceName:
      return static_cast<std::int16_t>(ErrorNumber::DeviceName);
    case platform::NameRefusal::DriveLetter:
      return static_cast<std::int16_t>(ErrorNumber::NoSuchDrive);
    case platform::NameRefusal::Wildcard:
      return static_cast<std::int16_t>(ErrorNumber::BadFileName);
    case platform::NameRefusal::None:
      break;
  }
  return ErrorNumberFor(failure.hostError);
}

/// The host failure as the library's error at a place; path names what it
/// concerns where the failure names nothing.
inline EventError ErrorAt(const platform::HostFailure& failure, Place place,
                          const std::string& path = {}) {
  return EventError(
      ErrorNumberOf(failure), place, failure.hostError, failure.path.empty() ? path : failure.path,
      failure.refusal == platform::NameRefusal::None ? failure.Reason() : std::string());
}

/// The value of a host result, or its failure thrown as the error at a place.
template <typename T>
T ValueOrThrow(platform::HostResult<T>&& result, Place place, const std::string& path = {}) {
  if (!result.Succeeded()) throw ErrorAt(result.Failure(), place, path);
  return std::move(result.Value());
}

}  // namespace events
