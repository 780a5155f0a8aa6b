// Test support: a child process that becomes another user, takes what a
// test wants held (locks, mostly) and holds it until it is told to let go,
// so that a test can show what another user's holdings do to a run.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testsupport {

class HoldingChild {
 public:
  /// Forks a child that calls become (false: it ends with status 126),
  /// then take, tells the test take's result and waits to be let go.
  HoldingChild(const std::function<bool()>& become, const std::function<unsigned()>& take);
  ~HoldingChild() { Release(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  /// What take returned in the child; 0 when the child never told it.
  [[nodiscard]] unsigned Taken() const { return taken_; }

  /// Lets the child go and waits for its end; its exit status, or 128 + the
  /// signal that ended it.
  int Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  unsigned taken_ = 0;
  int status_ = 0;
};

}  // namespace testsupport
