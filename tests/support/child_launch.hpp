// Test support, inside the library: starting a child program the same way on
// a terminal and without one. Everything the child needs is prepared before
// fork, so that the child makes only async-signal-safe calls; a failure in
// its setup comes back over a pipe as the stage and errno.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_options.hpp"

namespace testsupport::launch {

/// What the child was doing when its setup failed.
enum class ChildStage : int {
  ChangeDirectory = 1,
  DropPrivileges,
  SetLimit,
  TieToParent,
  OpenNull,
  Redirect,
  Trace
};

struct ChildFailure {
  ChildStage stage;
  int step;  ///< the DropStep, when stage is DropPrivileges
  int error;
};

/// The resolved program, its argument and environment vectors, and the rest of the options.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argumentStorage;
  std::vector<std::string> environmentStorage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workingDirectory;
  std::vector<ResourceLimit> limits;
  bool killedWithTest = false;
  bool traced = false;
  pid_t parent = -1;
  bool dropPrivileges = false;
};

ChildPlan MakePlan(const std::string& program, const std::vector<std::string>& arguments,
                   const RunOptions& options);

/// In the forked child: reports a setup failure over errorFd and exits with 126.
[[noreturn]] void FailChild(int errorFd, ChildStage stage, int step = 0);

/// In the forked child: default signal handling, no descriptors but 0, 1, 2
/// and errorFd, the working directory, limits, privilege drop, exec. A
/// failed exec exits with 127 like a shell does.
[[noreturn]] void RunChild(const ChildPlan& plan, int errorFd, bool onTerminal);

/// Blocks until the child has exec'd (false) or reported a setup failure (true).
bool ReadChildFailure(int fd, ChildFailure& failure);

std::runtime_error ChildSetupError(const std::string& program, const ChildFailure& failure);

void ReapBlocking(pid_t pid);
/// A pidfd for the child, -1 when the kernel has none.
int OpenPidFd(pid_t pid);
void CloseFd(int& fd);
/// A poll timeout for what is left of a wait, between 0 and 60 s.
int PollMilliseconds(std::chrono::steady_clock::duration duration);

}  // namespace testsupport::launch
