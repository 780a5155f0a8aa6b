// Test support for the attacker test: files and directories that a run must
// never touch, watched with inotify while the runs go on and compared,
// byte for byte and status for status, before and after. A watch is kept on
// each path itself; one on a directory also reports what happens to the
// entries in it, opened, read, written, created, removed or renamed.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace stress {

/// What changes a path and what is in it: every event but opening, reading
/// and closing unwritten.
inline constexpr std::uint32_t ChangeEvents =
    IN_ALL_EVENTS & ~(IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE);

/// The state of paths as a test sees it: for each path its type, mode,
/// owner, group, size, inode, link count and modification and change times,
/// and the bytes of a regular file or the sorted entries of a directory. A
/// FIFO or a device is looked at, never opened.
std::map<std::string, std::string> Snapshot(const std::vector<std::filesystem::path>& paths);

/// An inotify instance watching paths, each with a mask of its own.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// Watches path (never following a link at its end) for the events of mask.
  void Add(const std::filesystem::path& path, std::uint32_t mask);
  /// Reads the events queued so far, each as "PATH[/ENTRY]: EVENT NAMES".
  std::vector<std::string> Drain();

 private:
  int descriptor_ = -1;
  std::map<int, std::string> watched_;
};

}  // namespace stress
