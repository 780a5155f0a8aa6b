// Test support: how a test starts a child program, on a terminal or without one.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace testsupport {

/// A resource limit (soft and hard) the child starts under.
struct ResourceLimit {
  int resource;
  rlim_t value;
};

/// How a child program is started.
struct RunOptions {
  /// Extra "NAME=value" entries; the child sees only PATH, HOME, TERM (default "xterm") plus these,
  /// later entries winning.
  std::vector<std::string> environment;
  /// Directory the child starts in; empty inherits ours.
  std::string workingDirectory;
  /// When we are root, the child drops to uid/gid 65534 with no supplementary groups before exec;
  /// otherwise it runs as we do.
  bool unprivileged = false;
  /// Limits set in the child just before exec.
  std::vector<ResourceLimit> limits;
  /// The child is traced by the test and stopped at its exec, until ProgramProcess::RunToCall and
  /// Untrace let it go on.
  bool traced = false;
  /// The child gets SIGKILL when the test process ends, however it ends (for servers a test
  /// starts).
  bool killedWithTest = false;
  /// Terminal size (ignored when there is no terminal).
  int rows = 25;
  /// Terminal width (ignored when there is no terminal).
  int columns = 80;
};

}  // namespace testsupport
