// The places of eventswitch whose operation can fail, numbered below the
// library's own: the number written after "at pgm-ctr:" in the error report.
// The whole table, the command's places and the library's, is what the
// README lists.
#pragma once

#include <array>
#include <cstdint>

#include "events/error.hpp"

namespace eventswitch {

inline constexpr events::Place EventNumberPlace = static_cast<events::Place>(1);
inline constexpr events::Place SaveDirectoryPlace = static_cast<events::Place>(2);
inline constexpr events::Place RestoreDirectoryPlace = static_cast<events::Place>(3);
/// Past the library's places: a failure that no place foresaw, reported at
/// the program's entry.
inline constexpr events::Place UnforeseenPlace = static_cast<events::Place>(12);

/// The error number for running out of memory, wherever it happens.
inline constexpr std::int16_t OutOfMemory = 7;

/// Every place of the program, in the order of their numbers.
inline constexpr std::array<events::PlaceEntry, 4 + events::LibraryPlaces.size()> ProgramPlaces =
    [] {
      std::array<events::PlaceEntry, 4 + events::LibraryPlaces.size()> places{{
          {EventNumberPlace, "reading the event number from the command line"},
          {SaveDirectoryPlace, "reading the current directory at start"},
          {RestoreDirectoryPlace, "making the start directory current again at the end"},
      }};
      for (std::size_t i = 0; i < events::LibraryPlaces.size(); ++i) {
        places[3 + i] = events::LibraryPlaces[i];
      }
      places.back() = {UnforeseenPlace,
                       "anywhere else: the program ran out of memory (error 7) or failed in a "
                       "way no place above foresaw (error 57)"};
      return places;
    }();

}  // namespace eventswitch
