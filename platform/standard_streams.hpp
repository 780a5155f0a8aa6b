// The standard descriptors. A program started with standard input, output or
// error closed would hand that number to the first file it opens, and a text
// meant for the screen would then land in the event file; they are opened on
// /dev/null first.
#pragma once

#include "host_error.hpp"

namespace platform {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; called
/// first thing at start, before any other file is opened.
HostStatus OpenClosedStandardDescriptors();

}  // namespace platform
