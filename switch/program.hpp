// The program from start to end: clear the screen, hold the start
// directory, read the command line, run the switch for an accepted line, and
// make the start directory current again.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/screen.hpp"

namespace eventswitch {

/// Runs the program on a command tail; fatal errors leave as platform::FatalError.
void RunProgram(std::string_view tail, platform::Screen& screen, platform::Clock& clock);

/// "Error N at pgm-ctr: M".
std::string FatalReportText(const platform::FatalError& error);

/// Writes the fatal error report at the start of a new line.
void ReportFatal(platform::Screen& screen, const platform::FatalError& error);

}  // namespace eventswitch
