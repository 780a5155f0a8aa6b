// The start directory: held open as a descriptor at start and made current
// again through it at the end, so a directory that the user may not enter by
// its path, or whose path is longer than the host accepts, is restored all
// the same.
#pragma once

#include <sys/types.h>

#include "file.hpp"
#include "host_error.hpp"

namespace platform {

class StartDirectory {
 public:
  /// Holds the current directory; one that has been removed fails with ENOENT.
  static HostResult<StartDirectory> Hold();

  /// Makes the held directory current again; one removed since fails with ENOENT.
  [[nodiscard]] HostStatus Restore() const;

 private:
  File directory_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace platform
