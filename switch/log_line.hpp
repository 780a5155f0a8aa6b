// The program's lines in the system log: one for each switched event, one
// for a fatal error. Each is a word for what happened, then name="value"
// fields (numbers bare), every value shown with its control characters as
// \xNN and its backslashes and quotes escaped, so the line is one line and
// reads back unambiguously.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/error.hpp"
#include "platform/invocation.hpp"
#include "switch/switch_run.hpp"

namespace eventswitch {

/// The node directory as an absolute path: the node word with its
/// backslashes turned to slashes, after the start directory unless it
/// begins with a slash.
std::string AbsoluteNodePath(std::string_view startDirectory, std::string_view nodeWord);

/// switched node="..." event=N text5="..." flag0_before=F flag0_after=F
/// backup="..." user="..." uid=U claimed_login_uid=U claimed_sudo_user="..."
/// claimed_sudo_uid=U
std::string SwitchLogLine(const platform::Invocation& invocation, const SwitchRequest& request,
                          const SwitchReport& report);

/// fatal report="Error N at pgm-ctr: M" path="..." reason="..." user="..." uid=U ...
std::string FatalErrorLogLine(const platform::Invocation& invocation,
                              const events::EventError& error);

/// Writes a line in the system log as "eventswitch"; a line that cannot be
/// written is dropped.
void LogSwitch(const platform::Invocation& invocation, const SwitchRequest& request,
               const SwitchReport& report) noexcept;
void LogFatalError(const platform::Invocation& invocation,
                   const events::EventError& error) noexcept;

}  // namespace eventswitch
