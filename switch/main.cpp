// eventswitch NODEDIR N YES|NO
//
// Backs the node's NWORK\EVENTS.DAT up as EVENTS.001, then sets (YES) or
// clears (NO) Flag0 of event N, says "Event changed!", pauses five seconds on
// a terminal and ends. A command line of any other form, or an event the file
// does not hold, ends the run without a message but with its own exit status.
// A fatal error is reported here and nowhere else, on the screen and in the
// system log, as each switched event is logged. The closed standard
// descriptors are filled first, so that no file of the run can take their
// numbers; if even that fails, nothing can be reported safely.
#include <cstdlib>

#include "platform/clock.hpp"
#include "events/error.hpp"
#include "platform/screen.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "switch/command_line.hpp"
#include "switch/log_line.hpp"
#include "switch/program.hpp"

namespace {

int StatusOf(eventswitch::ExitStatus status) { return static_cast<int>(status); }

}  // namespace

int main(int argc, char** argv) {
  if (!platform::OpenClosedStandardDescriptors().Succeeded()) {
    return StatusOf(eventswitch::ExitStatus::Fatal);
  }
  platform::SetUpSignals();
  if (const std::optional<std::string> answer = eventswitch::InformationRequested(argc, argv)) {
    const platform::HostStatus written = platform::WriteStandardOutput(*answer);
    if (written.Succeeded()) return EXIT_SUCCESS;
    // Standard error may be gone too; the status says it all the same.
    (void)platform::WriteStandardError(eventswitch::StandardOutputFailure(written.Error()));
    return StatusOf(eventswitch::ExitStatus::Fatal);
  }
  const std::string tail = eventswitch::CommandTail(argc, argv);
  const platform::Invocation invocation = platform::ReadInvocation();
  const std::unique_ptr<platform::Screen> screen = platform::OpenScreen();
  platform::MonotonicClock clock;
  eventswitch::ExitStatus status = eventswitch::ExitStatus::Fatal;
  try {
    status = eventswitch::RunProgram(tail, *screen, clock, invocation);
  } catch (const events::EventError& error) {
    eventswitch::ReportFatal(*screen, error);
    eventswitch::LogFatalError(invocation, error);
  }
  screen->Restore();
  return StatusOf(status);
}
