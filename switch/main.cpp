// eventswitch NODEDIR N YES|NO
//
// Backs the node's NWORK\EVENTS.DAT up as EVENTS.001, then sets (YES) or
// clears (NO) Flag0 of event N, says "Event changed!", pauses five seconds and
// ends. A command line of any other form, or an event the file does not hold,
// ends the run silently. A fatal error is reported here and nowhere else. The
// closed standard descriptors are filled first, so that no file of the run can
// take their numbers; if even that fails, nothing can be reported safely.
#include <cstdlib>

#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/screen.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "switch/command_line.hpp"
#include "switch/program.hpp"

int main(int argc, char** argv) {
  if (!platform::OpenClosedStandardDescriptors().Succeeded()) return EXIT_FAILURE;
  platform::SetUpSignals();
  const std::string tail = eventswitch::CommandTail(argc, argv);
  const std::unique_ptr<platform::Screen> screen = platform::OpenScreen();
  platform::MonotonicClock clock;
  try {
    eventswitch::RunProgram(tail, *screen, clock);
  } catch (const platform::FatalError& error) {
    eventswitch::ReportFatal(*screen, error);
    screen->Restore();
    return EXIT_FAILURE;
  }
  screen->Restore();
  return EXIT_SUCCESS;
}
