// The library's error: its words, and the host error table that turns a
// failing host call's errno into the number the user is shown.
#include "events/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace events {

namespace {

constexpr std::int16_t Number(ErrorNumber number) { return static_cast<std::int16_t>(number); }

// What the number is here. The node's NWORK directory is found and held
// before the event file is opened, so a name missing at the opening is the
// file itself, not a directory of the path. A 70 says the one condition the
// host named: a file system or file that takes no write, or a lock or lease
// another program kept.
std::string_view TitleAt(std::int16_t number, Place place, int hostError) {
  if (place == Place::OpenEventFile && hostError == ENOENT) {
    return "no such file: the node's NWORK directory holds no EVENTS.DAT";
  }
  if (number == Number(ErrorNumber::WriteProtected)) {
    if (hostError == EROFS || hostError == ETXTBSY) return "write-protected";
    if (hostError == EAGAIN) return "locked";
  }
  return ErrorTitle(number);
}

// "Error 76 at pgm-ctr: 4 (path not found) while finding ...: node9/NWORK: No such file or
// directory": the number's title, the place, the path and what happened this time.
std::string Describe(std::int16_t number, Place place, int hostError, const std::string& path,
                     const std::string& reason) {
  std::string text =
      "Error " + std::to_string(number) + " at pgm-ctr: " + std::to_string(static_cast<int>(place));
  const std::string_view title = TitleAt(number, place, hostError);
  const std::string_view where = PlaceMeaning(place);
  if (!title.empty()) text.append(" (").append(title).append(")");
  if (!where.empty()) text.append(" while ").append(where);
  if (!path.empty()) text.append(": ").append(path);
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

}  // namespace

std::string_view PlaceMeaning(Place place) noexcept {
  for (const PlaceEntry& entry : LibraryPlaces) {
    if (entry.place == place) return entry.where;
  }
  return {};
}

std::string_view ErrorMeaning(std::int16_t number) noexcept {
  for (const ErrorEntry& entry : ErrorTable) {
    if (static_cast<std::int16_t>(entry.number) == number) return entry.meaning;
  }
  return {};
}

std::string_view ErrorTitle(std::int16_t number) noexcept {
  for (const ErrorEntry& entry : ErrorTable) {
    if (static_cast<std::int16_t>(entry.number) == number) return entry.title;
  }
  return {};
}

std::int16_t ErrorNumberFor(int hostError) noexcept {
  switch (hostError) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Number(ErrorNumber::PathNotFound);
    case ENAMETOOLONG:
      return Number(ErrorNumber::BadFileName);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return Number(ErrorNumber::AccessRefused);
    case EROFS:
    case ETXTBSY:
    case EAGAIN:
      return Number(ErrorNumber::WriteProtected);
    case EMFILE:
    case ENFILE:
      return Number(ErrorNumber::NoFreeHandle);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Number(ErrorNumber::DiskFull);
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return Number(ErrorNumber::NoMedium);
    case EIO:
      return Number(ErrorNumber::DiskFault);
    default:
      return Number(ErrorNumber::HostFailure);
  }
}

EventError::EventError(std::int16_t number, Place place, int hostError, std::string path,
                       std::string reason)
    : std::runtime_error(
          Describe(number, place, hostError, path,
                   reason.empty() && hostError != 0 ? std::strerror(hostError) : reason)),
      number_(number),
      place_(place),
      hostError_(hostError),
      path_(std::move(path)),
      reason_(reason.empty() && hostError != 0 ? std::strerror(hostError) : std::move(reason)) {}

EventError::EventError(ErrorNumber number, Place place, int hostError, std::string path,
                       std::string reason)
    : EventError(static_cast<std::int16_t>(number), place, hostError, std::move(path),
                 std::move(reason)) {}

}  // namespace events
