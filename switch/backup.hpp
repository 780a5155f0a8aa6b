// The backup of the node's event file before a switch: EVENTS.DAT copied to
// EVENTS.001 in the node's NWORK directory, and the one line that tells the
// user how it went.
#pragma once

#include <string>
#include <string_view>

#include "events/event_file.hpp"

namespace eventswitch {

inline constexpr std::string_view BackupWrittenText =
    "Backup written: EVENTS.001 is a copy of EVENTS.DAT";
inline constexpr std::string_view BackupChangingText =
    "Backup written: EVENTS.001 is a copy of EVENTS.DAT, but EVENTS.DAT changed while it was "
    "copied";
inline constexpr std::string_view BackupSameFileText =
    "Backup not made: EVENTS.001 is the same file as EVENTS.DAT";
inline constexpr std::string_view BackupFailedText = "Backup failed: ";

/// Copies the node's EVENTS.DAT to EVENTS.001 in the node's directory; the
/// line that tells how it went.
std::string BackUpEvents(const events::EventNode& node);

}  // namespace eventswitch
