// Test support: which files of some directories were opened, seen through
// inotify. Opening a FIFO or a device on a FUSE mount is done by the kernel
// alone and never reaches the node's record; an opening does reach inotify
// (IN_OPEN), and an O_PATH descriptor, which opens nothing, does not.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class OpenWatch {
 public:
  /// Watches each directory (its entries and itself); throws std::runtime_error when it cannot.
  explicit OpenWatch(const std::vector<std::filesystem::path>& directories);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  /// The paths opened since the watch began, in order (a directory's own opening as its path).
  std::vector<std::string> Opened();

 private:
  int descriptor_ = -1;
  std::map<int, std::string> watched_;
  std::vector<std::string> opened_;
};

}  // namespace testsupport
