// The event file library: the node's EVENTS.DAT and its 256-byte records.
//
// Two interfaces over the same rules. The object interface (EventFile in
// events/event_file.hpp, EventRecord in events/record.hpp) holds nothing
// global. The named interface below keeps the event system's routines for
// the programs written against them: the node's EVENTS.DAT opened one use at
// a time under a file number, moved record by record through the one record
// image EventBuffer, and read or changed field by field.
//
// Failures leave as events::EventError (events/error.hpp) with the error
// number, the place, the host's error code and the path. A routine that
// opens the file and then fails closes what it opened.
//
// Threads: the named interface is one shared state (NodePath, FileNumber,
// EventBuffer and the open files); use it from one thread only. An
// EventFile may be used from several threads (events/event_file.hpp).
#pragma once

#if __cplusplus < 202002L
#error \
    "the event file library's C++ headers need C++20 (-std=c++20); from C, include events/eventfile.h"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "events/error.hpp"
#include "events/event_file.hpp"
#include "events/record.hpp"

// The library is built with hidden visibility; what this header declares is
// its interface, exported from the shared library.
#pragma GCC visibility push(default)

namespace events {

/// The node directory as typed; the event file is NodePath + "\NWORK\EVENTS.DAT".
extern std::string NodePath;
/// The number the event file is open under, between OpenEvents and CloseEvents.
extern std::int16_t FileNumber;
/// The one record image; 256 zero bytes at start.
extern EventRecord EventBuffer;

// The node. Each OpenEvents finds the node's NWORK directory anew from
// NodePath, unless a node is held: then every OpenEvents for the same
// NodePath opens the event file in the directory found when it was held,
// whatever is renamed or replaced meanwhile.

/// Finds and holds the node NodePath names (failures at the place
/// EventFileName); a node held for the same NodePath is kept as it is.
const EventNode& HoldNode();
/// Lets the held node go; OpenEvents finds the node anew again.
void ReleaseNode();

// File access. Record numbers count from 1 and are never changed. CloseEvents
// and the routines that end with it flush a file that was written to the
// storage before they close it, so the record is on disk when they return.

/// Opens the event file under the lowest free file number, creating it empty when missing.
void OpenEvents();
/// Closes the file open under FileNumber; a number not open is ignored. A
/// file that was written is first flushed (fdatasync); a failure of the
/// flush or the close is thrown at the place WriteEvent, the file closed all the same.
void CloseEvents();
/// The open file's length divided by 256, rounded down.
std::int32_t EventCount();
/// Reads record n into EventBuffer when 1 <= n <= EventCount(); otherwise does nothing.
void GetEvent(const std::int16_t& n);
/// Writes EventBuffer as record n when n >= 1, lengthening the file past its end.
void PutEvent(const std::int16_t& n);
/// OpenEvents, then GetEvent; the file stays open (closed again if GetEvent fails).
void OpenAndGetEvent(const std::int16_t& n);
/// For n >= 1: PutEvent, then CloseEvents (also when PutEvent fails). For n < 1 nothing happens.
void PutAndCloseEvent(const std::int16_t& n);
/// OpenEvents, GetEvent, CloseEvents.
void ReadEvent(const std::int16_t& n);
/// OpenEvents; then for n >= 1 PutEvent and CloseEvents.
void WriteEvent(const std::int16_t& n);

// Flags of EventBuffer.

/// 1 when bit 0 of Flags is set, else 0.
std::int16_t GetFlag0();
/// v = 0 clears bit 0, v = 1 sets it, any other v changes nothing.
void SetFlag0(const std::int16_t& v);
/// 1 when bit 1 of Flags is set, else 0.
std::int16_t GetFlag1();
/// v = 0 clears bit 1, v = 1 sets it, any other v changes nothing.
void SetFlag1(const std::int16_t& v);

// Texts and value of EventBuffer, and clearing a record.

/// Text5 of EventBuffer without its trailing spaces and NULs and its leading spaces.
std::string GetText5();
/// Cuts the caller's variable s itself to 5 characters, then stores it in Text5.
void SetText5(std::string& s);
/// Stores the first 5 characters of a temporary or constant text in Text5.
void SetText5(std::string_view s);
/// Text12 of EventBuffer, read as GetText5 reads Text5.
std::string GetText12();
/// Cuts the caller's variable s itself to 12 characters, then stores it in Text12.
void SetText12(std::string& s);
/// Stores the first 12 characters of a temporary or constant text in Text12.
void SetText12(std::string_view s);
/// The 16-bit signed integer at Value of EventBuffer, whatever it holds.
std::int16_t GetValue();
/// Stores n in Value when 0 <= n <= 7; otherwise changes nothing.
void SetValue(const std::int16_t& n);
/// Makes EventBuffer a cleared record and writes it as record n of the open
/// file; n < 1 is fatal (error 63).
void ClearEvent(const std::int16_t& n);

}  // namespace events

#pragma GCC visibility pop
