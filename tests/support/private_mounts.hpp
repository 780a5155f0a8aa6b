// Test support: a mount namespace of the test process's own while an object
// lasts, whose mounts are private, so that nothing a test mounts reaches the
// host; a tmpfs on /run and on /media, so the media directories and the mount
// helpers' records (/run/mount/utab) made there are the namespace's alone.
// Programs the test starts meanwhile inherit it. In a chroot, whose "/" is a
// directory of a mount outside and so cannot be made private, the namespace
// gets a root of its own: the chroot's tree bound recursively under a private
// tmpfs on /dev, made private and entered, left again at the end.
#pragma once

#include <string>

namespace testsupport {

class PrivateMounts {
 public:
  PrivateMounts();
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  /// Empty when entered, otherwise why not, for GTEST_SKIP.
  [[nodiscard]] const std::string& Unavailable() const { return why_; }

 private:
  // Makes the chroot's tree the root of a private mount; empty on success.
  std::string EnterOwnRoot();

  int host_ = -1;  ///< the host's mount namespace
  int root_ = -1;  ///< the root directory and the working directory at the start
  int working_ = -1;
  bool entered_ = false;
  std::string why_;
};

}  // namespace testsupport
