// The program from start to end: clear the screen, hold the start directory,
// read the command line, run the switch for an accepted line, and make the
// start directory current again. Each way a run can end has its exit status,
// so a script can tell a switched event from a line that did nothing, and a
// switched event its line in the system log.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "events/error.hpp"
#include "platform/clock.hpp"
#include "platform/invocation.hpp"
#include "platform/screen.hpp"

namespace eventswitch {

/// The exit statuses of the program.
enum class ExitStatus : int {
  Switched = 0,     ///< "Event changed!", whether or not the backup succeeded
  Fatal = 1,        ///< a fatal error was reported
  NotAccepted = 2,  ///< the command line was not accepted: nothing was done
  NotARecord = 3,   ///< the event number is not a record of the file: nothing was changed
};

/// Runs the program on a command tail; fatal errors leave as events::EventError.
/// A switched event leaves a line in the system log, naming who started the run.
ExitStatus RunProgram(std::string_view tail, platform::Screen& screen, platform::Clock& clock,
                      const platform::Invocation& invocation);

/// For a command line of exactly the one word --help or --version, the text
/// to print on standard output instead of a run.
std::optional<std::string> InformationRequested(int argc, const char* const* argv);

/// "eventswitch: standard output: REASON" and a line feed, for an answer to
/// --help or --version that could not be written.
std::string StandardOutputFailure(int hostError);

/// The fatal error that an exception ending a run stands for: an
/// events::EventError as it is; running out of memory error 7, and any other
/// exception error 57 with its words as the reason, both at the place of
/// what no place foresaw.
events::EventError FatalErrorOf(const std::exception_ptr& exception);

/// "Error N at pgm-ctr: M".
std::string FatalReportText(const events::EventError& error);

/// "eventswitch: PATH: REASON" for an error that concerns a path and has a
/// host reason, the path's control characters shown as \xNN; empty otherwise.
std::string FatalLogLine(const events::EventError& error);

/// Writes the fatal error report at the start of a new line, and the log line
/// where there is one.
void ReportFatal(platform::Screen& screen, const events::EventError& error);

}  // namespace eventswitch
