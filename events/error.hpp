// The one error type of the event file library and of the programs built on
// it. A failing host operation, or a number that does not fit, becomes an
// EventError carrying the error number the user is shown, the place that
// failed, the host's error code (errno, 0 when the host was not asked), the
// path concerned (empty when none) and the reason in words. The programs
// report only the number and the place ("Error N at pgm-ctr: M"); what()
// says everything in words for a caller that logs it.
#pragma once

#if __cplusplus < 202002L
#error \
    "the event file library's C++ headers need C++20 (-std=c++20); from C, include events/eventfile.h"
#endif

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The library is built with hidden visibility; what this header declares is
// its interface, exported from the shared library.
#pragma GCC visibility push(default)

namespace events {

/// The places whose operation can fail; the number is the one written after
/// "at pgm-ctr:" in the error report. The library's own places are named
/// here; a program numbers its own places below them (1 to 3).
enum class Place : int {
  EventFileName = 4,
  CreateEventFile = 5,
  OpenEventFile = 6,
  CountEvents = 7,
  ReadEvent = 8,
  WriteEvent = 9,
  ClearEventNumber = 10,
  ClearEventWrite = 11,
};

struct PlaceEntry {
  Place place;
  std::string_view where;
};

/// What each of the library's places is.
inline constexpr std::array<PlaceEntry, 8> LibraryPlaces{{
    {Place::EventFileName, "finding the event file's directory from the node directory"},
    {Place::CreateEventFile, "creating a missing EVENTS.DAT"},
    {Place::OpenEventFile, "opening EVENTS.DAT"},
    {Place::CountEvents, "reading the length of EVENTS.DAT"},
    {Place::ReadEvent, "reading a record of EVENTS.DAT"},
    {Place::WriteEvent, "writing a record of EVENTS.DAT, or flushing it to disk"},
    {Place::ClearEventNumber, "clearing a record: record number below 1"},
    {Place::ClearEventWrite, "clearing a record: writing it"},
}};

/// The error numbers a user can be shown. The C interface names each of
/// them EVENTFILE_ERROR_ and the name in capitals with underscores
/// (EVENTFILE_ERROR_PATH_NOT_FOUND), checked against this table when the
/// library is built.
enum class ErrorNumber : std::int16_t {
  IllegalFunctionCall = 5,
  Overflow = 6,
  OutOfMemory = 7,
  BadFileNumber = 52,
  DeviceName = 54,
  HostFailure = 57,
  DiskFull = 61,
  BadRecordNumber = 63,
  BadFileName = 64,
  NoFreeHandle = 67,
  NoSuchDrive = 68,
  WriteProtected = 70,
  NoMedium = 71,
  DiskFault = 72,
  AccessRefused = 75,
  PathNotFound = 76,
};

struct ErrorEntry {
  ErrorNumber number;
  /// What the number is, in a few words: the failure's words carry it, and
  /// their reason says what happened this time.
  std::string_view title;
  /// Every condition the number stands for, for a list of the numbers.
  std::string_view meaning;
};

/// What each error number is and means.
inline constexpr std::array<ErrorEntry, 16> ErrorTable{{
    {ErrorNumber::IllegalFunctionCall, "illegal function call",
     "illegal function call: a call of the library that works on a file was made from inside a "
     "change function, without an argument it needs, or with open flags the library does not know "
     "(a fault of the calling program)"},
    {ErrorNumber::Overflow, "a number does not fit",
     "a number does not fit: the event number is outside -32768..32767, EVENTS.DAT is 2 GiB or "
     "longer, or a record would end past the largest file offset of the host"},
    {ErrorNumber::OutOfMemory, "out of memory", "the program ran out of memory"},
    {ErrorNumber::BadFileNumber, "no event file open",
     "a record routine of the library was used with no event file open (a fault of the calling "
     "program)"},
    {ErrorNumber::DeviceName, "device name",
     "the node directory begins with a device name such as NULL:, LPT1: or COM1:"},
    {ErrorNumber::HostFailure, "failure of the host", "any other failure of the host"},
    {ErrorNumber::DiskFull, "disk full",
     "a write stored fewer than 256 bytes: the disk is full, a quota or the file size limit is "
     "reached"},
    {ErrorNumber::BadRecordNumber, "bad record number",
     "a record number below 1 was given to record clearing"},
    {ErrorNumber::BadFileName, "bad file name",
     "bad file name: * or ? in it, or a name longer than the host accepts"},
    {ErrorNumber::NoFreeHandle, "no free file handle", "no file handle is free"},
    {ErrorNumber::NoSuchDrive, "no such drive",
     "the node directory begins with a drive letter (C:); this host has none"},
    {ErrorNumber::WriteProtected, "write-protected or locked",
     "the file system is read-only where a file must be created, or the file is busy or locked "
     "(an existing EVENTS.DAT on a read-only file system opens read-only, and its write is 75; "
     "a record that another program held locked for writing, or a lease on EVENTS.DAT that "
     "another program kept, for 10 seconds)"},
    {ErrorNumber::NoMedium, "no medium", "no medium: the device is not there"},
    {ErrorNumber::DiskFault, "disk fault", "an input/output fault of the disk"},
    {ErrorNumber::AccessRefused, "access refused",
     "access refused: no permission, a write to a file that could only be opened read-only, or "
     "something other than a regular file in the event file's place"},
    {ErrorNumber::PathNotFound, "path not found",
     "a directory of the path does not exist or is not a directory; or the start directory is "
     "gone; or EVENTS.DAT was removed or replaced while it was open"},
}};

/// What one of the library's places is, in words; empty for any other number.
std::string_view PlaceMeaning(Place place) noexcept;

/// What an error number means, in words; empty for a number not in the table.
std::string_view ErrorMeaning(std::int16_t number) noexcept;

/// What an error number is, in a few words; empty for a number not in the table.
std::string_view ErrorTitle(std::int16_t number) noexcept;

/// The error number a user is shown for a failing host call's errno.
std::int16_t ErrorNumberFor(int hostError) noexcept;

class EventError : public std::runtime_error {
 public:
  /// reason: the failure in words where the host's own words for hostError
  /// would mislead ("a FIFO is in its place"); empty: the host's words.
  EventError(std::int16_t number, Place place, int hostError = 0, std::string path = {},
             std::string reason = {});
  EventError(ErrorNumber number, Place place, int hostError = 0, std::string path = {},
             std::string reason = {});

  /// The error number the user is shown.
  [[nodiscard]] std::int16_t Number() const noexcept { return number_; }
  /// The place that failed.
  [[nodiscard]] Place Where() const noexcept { return place_; }
  /// The host's error code (errno) behind the number; 0 when the host was not asked.
  [[nodiscard]] int HostError() const noexcept { return hostError_; }
  /// The host path the failure concerns; empty when none.
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }
  /// Why it failed, in words; empty when the host was not asked.
  [[nodiscard]] const std::string& Reason() const noexcept { return reason_; }

 private:
  std::int16_t number_;
  Place place_;
  int hostError_;
  std::string path_;
  std::string reason_;
};

}  // namespace events

#pragma GCC visibility pop
