// The backup of the node's event file before a switch: EVENTS.DAT copied to
// EVENTS.001 in NWORK, and the one line that tells the user how it went.
#pragma once

#include <string>
#include <string_view>

namespace eventswitch {

inline constexpr std::string_view BackupWrittenText =
    "Backup written: EVENTS.001 is a copy of EVENTS.DAT";
inline constexpr std::string_view BackupSameFileText =
    "Backup not made: EVENTS.001 is the same file as EVENTS.DAT";
inline constexpr std::string_view BackupFailedText = "Backup failed: ";

/// Copies the node's EVENTS.DAT to EVENTS.001; the line that tells how it went.
std::string BackUpEvents(std::string_view nodeWord);

}  // namespace eventswitch
