/*
 * Forks a child and steers it with two pipes: over one the child reports what it took, and the
 * other only keeps it waiting, since the parent never writes to it and lets the child go by
 * closing its end.
 */
#include "support/holding_child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace testsupport {

HoldingChild::HoldingChild(const std::function<bool()>& become,
                           const std::function<unsigned()>& take) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (!become()) ::_exit(126);
    const unsigned taken = take();
    if (::write(ready[1], &taken, sizeof taken) != sizeof taken) ::_exit(2);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  // A child whose become failed exits without writing, so this read meets the end of the pipe and
  // Taken gives 0. That needs the parent's own write end closed first, as above.
  if (::read(ready[0], &taken_, sizeof taken_) != sizeof taken_) taken_ = 0;
  ::close(ready[0]);
}

int HoldingChild::Release() {
  // A second call, such as the destructor's after an explicit one, skips the wait and returns the
  // stored status.
  if (release_ >= 0) {
    ::close(std::exchange(release_, -1));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

}  // namespace testsupport
