// fcntl(F_GETFD) tells a closed descriptor; open(2) takes the lowest free
// number, so opening /dev/null while 0, 1 or 2 is the lowest closed one fills
// exactly that one.
#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/file.hpp"
#include "platform/host_calls.hpp"

namespace platform {

HostStatus OpenClosedStandardDescriptors() {
  // Held for the whole run: the standard descriptors stay taken until the end.
  static std::array<File, 3> held;
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    PLATFORM_ASSIGN(const int opened,
                    OpenAtCall(AT_FDCWD, "/dev/null", O_RDWR | O_NOCTTY, 0, "/dev/null"));
    held.at(static_cast<std::size_t>(descriptor)) = File(opened, "/dev/null");
    if (opened != descriptor) return Failure(EBADF, "openat", "/dev/null");
  }
  return HostOk();
}

HostStatus WriteAll(int descriptor, std::string_view text, std::string_view operation) {
  while (!text.empty()) {
    const ssize_t put = ::write(descriptor, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return FailedCall("write", std::string(operation));
    if (put == 0) return Failure(EIO, "write", std::string(operation));
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return HostOk();
}

HostStatus WriteStandardOutput(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text, "writing standard output");
}

HostStatus WriteStandardError(std::string_view text) {
  return WriteAll(STDERR_FILENO, text, "writing standard error");
}

}  // namespace platform
