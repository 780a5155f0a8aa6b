// The system log: one line at a time through syslog(3), facility user, with
// the program's name and process number. Where no log listens (no /dev/log,
// or nothing bound to it) the line is dropped at once and nothing is said:
// the log is a record for the host, never a reason to change a run.
#pragma once

#include <string_view>

namespace platform {

enum class LogPriority { Notice, Error };

/// Writes one line in the system log under identity (a name that lives as
/// long as the program, such as a literal).
void WriteSystemLog(const char* identity, LogPriority priority, std::string_view line);

}  // namespace platform
