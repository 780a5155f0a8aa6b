// eventswitch NODEDIR N YES|NO
//
// Backs the node's NWORK\EVENTS.DAT up as EVENTS.001, then sets (YES) or
// clears (NO) Flag0 of event N, says "Event changed!", pauses five seconds on
// a terminal and ends. A command line of any other form, or an event the file
// does not hold, ends the run without a message but with its own exit status.
// A fatal error is reported here and nowhere else, on the screen and in the
// system log, as each switched event is logged: an exception of any kind that
// ends the run is such a report, never an abort that leaves the cursor
// hidden and the log silent. The closed standard descriptors are filled
// first, so that no file of the run can take their numbers; if even that
// fails, nothing can be reported safely.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "events/error.hpp"
#include "platform/clock.hpp"
#include "platform/screen.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "switch/command_line.hpp"
#include "switch/log_line.hpp"
#include "switch/program.hpp"

namespace {

int StatusOf(eventswitch::ExitStatus status) { return static_cast<int>(status); }

// Reports the exception that ended the run, on the screen where the run got
// as far as opening it (else as a plain line on standard error) and in the
// log. Where even the report cannot be made (no memory left for its text),
// the exit status still says it.
void ReportException(platform::Screen* screen, const platform::Invocation* invocation) {
  std::optional<events::EventError> error;
  try {
    error.emplace(eventswitch::FatalErrorOf(std::current_exception()));
    if (screen != nullptr) {
      eventswitch::ReportFatal(*screen, *error);
    } else {
      (void)platform::WriteStandardError(eventswitch::FatalReportText(*error) + "\n");
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the log may still take it
  }
  if (error && invocation != nullptr) eventswitch::LogFatalError(*invocation, *error);
}

}  // namespace

int main(int argc, char** argv) {
  if (!platform::OpenClosedStandardDescriptors().Succeeded()) {
    return StatusOf(eventswitch::ExitStatus::Fatal);
  }
  platform::SetUpSignals();
  std::optional<platform::Invocation> invocation;
  std::unique_ptr<platform::Screen> screen;
  eventswitch::ExitStatus status = eventswitch::ExitStatus::Fatal;
  try {
    if (const std::optional<std::string> answer = eventswitch::InformationRequested(argc, argv)) {
      const platform::HostStatus written = platform::WriteStandardOutput(*answer);
      if (written.Succeeded()) return EXIT_SUCCESS;
      // Standard error may be gone too; the status says it all the same.
      (void)platform::WriteStandardError(eventswitch::StandardOutputFailure(written.Error()));
      return StatusOf(eventswitch::ExitStatus::Fatal);
    }
    const std::string tail = eventswitch::CommandTail(argc, argv);
    invocation = platform::ReadInvocation();
    screen = platform::OpenScreen();
    platform::MonotonicClock clock;
    status = eventswitch::RunProgram(tail, *screen, clock, *invocation);
  } catch (...) {
    status = eventswitch::ExitStatus::Fatal;
    ReportException(screen.get(), invocation ? &*invocation : nullptr);
  }
  if (screen) screen->Restore();
  return StatusOf(status);
}
