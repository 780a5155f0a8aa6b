// Signals: Ctrl-C and Ctrl-\ do nothing for the whole run, so a started switch
// is never cut between backup and change. On a terminal, SIGTERM and SIGHUP
// give the cursor back before they end the program as they normally would,
// and a stop (Ctrl-Z) shows the cursor while the program is stopped and hides
// it again when it continues. Without one they keep their default actions,
// so a run blocked on a stalled network file system ends at once. A SIGHUP or
// SIGTSTP that was ignored at start (nohup) stays ignored.
#pragma once

#include <signal.h>

#include <string_view>

namespace platform {

/// Sets up the run's signal dispositions; called once, first thing.
void SetUpSignals();

/// What the handlers write on the terminal.
struct TerminalOnSignal {
  std::string_view restore;  ///< before a terminating signal ends the program
  std::string_view show;     ///< before the program stops
  std::string_view hide;     ///< when it continues
};

/// The terminal the handlers write on: a descriptor opened without blocking,
/// for a handler must not wait on a terminal whose output is stopped (Ctrl-S).
/// A descriptor of -1 leaves the terminal alone and gives SIGTERM, SIGHUP and
/// SIGTSTP back their default actions.
void SetTerminalOnSignal(int descriptor, const TerminalOnSignal& bytes);

/// Holds off a stop (SIGTSTP) while it lives: a Ctrl-Z meanwhile stops the
/// program once it is dropped, so the program never stops holding a lock
/// that others wait for.
class StopHeldOff {
 public:
  StopHeldOff();
  ~StopHeldOff();
  StopHeldOff(const StopHeldOff&) = delete;
  StopHeldOff& operator=(const StopHeldOff&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace platform
