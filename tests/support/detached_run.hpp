// Test support: a program run to its end in a session of its own, with no
// terminal, standard input and output on /dev/null and standard error
// written to a file the test names (one on the FUSE node, so that the
// program's lines are operations of the node's record like any other).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

/// Runs program with arguments; standard error opened (write only, not truncated) on errorFile.
/// The exit status, or 128 + the signal that ended it; killed and 124 after timeout.
int RunDetached(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& errorFile,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
