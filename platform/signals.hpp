// Signals: Ctrl-C and Ctrl-\ do nothing for the whole run, so a started switch
// is never cut between backup and change; SIGTERM and SIGHUP give the cursor
// back before they end the program as they normally would.
#pragma once

#include <string_view>

namespace platform {

/// Sets up the run's signal dispositions; called once, first thing.
void SetUpSignals();

/// The bytes that give the terminal back, written on SIGTERM and SIGHUP.
void SetRestoreOnSignal(int descriptor, std::string_view bytes);

}  // namespace platform
