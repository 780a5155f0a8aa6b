// The one error type of the program. A failing host operation, or a number
// that does not fit, becomes a FatalError carrying the error number the user
// is shown and the place in the program that failed. It travels up to the
// program's entry, which alone reports it and ends the run.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

namespace platform {

/// The places in the program whose operation can fail; the number is the one
/// written after "at pgm-ctr:" in the error report.
enum class Place : int {
  EventNumber = 1,
  SaveDirectory = 2,
  RestoreDirectory = 3,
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

/// What each place is, as the README lists it.
inline constexpr std::array<PlaceEntry, 11> PlaceTable{{
    {Place::EventNumber, "reading the event number from the command line"},
    {Place::SaveDirectory, "reading the current directory at start"},
    {Place::RestoreDirectory, "making the start directory current again at the end"},
    {Place::EventFileName, "finding the event file's directory from the node directory"},
    {Place::CreateEventFile, "creating a missing EVENTS.DAT"},
    {Place::OpenEventFile, "opening EVENTS.DAT"},
    {Place::CountEvents, "reading the length of EVENTS.DAT"},
    {Place::ReadEvent, "reading a record of EVENTS.DAT"},
    {Place::WriteEvent, "writing a record of EVENTS.DAT"},
    {Place::ClearEventNumber, "clearing a record: record number below 1"},
    {Place::ClearEventWrite, "clearing a record: writing it"},
}};

/// Error numbers the program reports that do not come from a host call.
inline constexpr std::int16_t OverflowError = 6;
inline constexpr std::int16_t BadRecordNumberError = 63;

class FatalError : public std::exception {
 public:
  FatalError(std::int16_t number, Place place) : number_(number), place_(place) {}
  [[nodiscard]] std::int16_t Number() const { return number_; }
  [[nodiscard]] Place Where() const { return place_; }
  [[nodiscard]] const char* what() const noexcept override { return "fatal error"; }

 private:
  std::int16_t number_;
  Place place_;
};

}  // namespace platform
