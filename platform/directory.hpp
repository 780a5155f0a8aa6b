// The start directory: held open as a descriptor at start and made current
// again through it at the end, so a directory that the user may not enter by
// its path, or whose path is longer than the host accepts, is restored all
// the same.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/file.hpp"
#include "platform/host_error.hpp"

namespace platform {

/// The current directory at start.
class SavedDirectory {
 public:
  /// Holds the current directory; one that has been removed fails with ENOENT.
  /// path is its path as the run read it at start, for messages; empty where
  /// the host could not give it.
  static HostResult<SavedDirectory> Hold(std::string path);

  /// Makes the held directory current again; one removed since fails with ENOENT.
  [[nodiscard]] HostStatus Restore() const;

  /// Its path at start, for messages; "." when it could not be read.
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  File directory_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace platform
