// Test support: the program's fixed texts, taken from where the program
// defines them, so that a test compares the very bytes it shows; and what a
// run without a terminal shows around its backup's line.
#pragma once

#include <string>
#include <string_view>

#include "switch/backup.hpp"
#include "switch/switch_run.hpp"

namespace testsupport {

inline const std::string BackingUp(eventswitch::BackingUpText);
inline const std::string BackupWritten(eventswitch::BackupWrittenText);
inline const std::string BackupChanging(eventswitch::BackupChangingText);
inline const std::string EventChanged(eventswitch::EventChangedText);

/// What a run without a terminal shows up to the end of its backup's line.
inline std::string ShownUpTo(std::string_view backupLine) {
  return "\n\n" + BackingUp + "\n\n" + std::string(backupLine);
}

/// What a run without a terminal shows when it switches, with its backup's line.
inline std::string ShownWith(std::string_view backupLine) {
  return ShownUpTo(backupLine) + "\n\n" + EventChanged + "\n";
}

}  // namespace testsupport
