// The system log: one line at a time, sent by the program itself as one
// datagram to /dev/log in the form syslog(3) writes ("<PRI>Mmm dd hh:mm:ss
// eventswitch[PID]: LINE"), facility user. Where no log listens (no
// /dev/log, or nothing bound to it) the line is dropped at once and nothing
// is said; a log that does not take the line (a stalled daemon whose queue
// is full) is waited for at most one second. The log is a record for the
// host, never a reason to change or hold up a run.
#pragma once

#include <string_view>

namespace platform {

enum class LogPriority { Notice, Error };

/// Sends one line to the system log under identity.
void WriteSystemLog(std::string_view identity, LogPriority priority, std::string_view line);

}  // namespace platform
