// The standard descriptors. A program started with standard input, output or
// error closed would hand that number to the first file it opens, and a text
// meant for the screen would then land in the event file; they are opened on
// /dev/null first. Standard output carries only the answers to --help and
// --version; standard error the plain lines and the messages for a log.
#pragma once

#include <string_view>

#include "platform/host_error.hpp"

namespace platform {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed; called
/// first thing at start, before any other file is opened.
HostStatus OpenClosedStandardDescriptors();

/// Writes all of text on descriptor, going on after a short write and an
/// interrupted one; a failure names operation.
HostStatus WriteAll(int descriptor, std::string_view text, std::string_view operation);

/// Writes all of text on standard output.
HostStatus WriteStandardOutput(std::string_view text);

/// Writes all of text on standard error.
HostStatus WriteStandardError(std::string_view text);

}  // namespace platform
