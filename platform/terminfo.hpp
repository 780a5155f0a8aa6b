// The four terminfo functions the screen draws with (setupterm, tigetstr,
// tiparm, tputs). A program that draws on no terminal, run from a script,
// cron or a service, has no use for them, so the shared terminfo library is
// loaded only when a terminal is opened: a run without one maps and binds
// nothing of it. A fully static program has terminfo linked in instead, as
// it can load no shared library.
#pragma once

#include <term.h>

namespace platform {

struct Terminfo {
  decltype(&::setupterm) setupterm;
  decltype(&::tigetstr) tigetstr;
  decltype(&::tiparm) tiparm;
  decltype(&::tputs) tputs;
};

/// The terminfo functions, loaded on the first call; nothing where the
/// library cannot be loaded, and then no terminal can be driven.
const Terminfo* LoadTerminfo();

}  // namespace platform
