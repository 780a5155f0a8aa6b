// Test support: a file system as plain values, the tree a test builds for
// the FUSE node (fuse_node.hpp) and the states it gives back after a power
// cut. Paths are relative to the root, components joined by '/': "" is the
// root, "NWORK/EVENTS.DAT" a file in the directory NWORK.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace testsupport::fuse {

enum class Type { Directory, File, Symlink, Fifo, CharDevice };

/// What one name holds.
struct Entry {
  Type type = Type::File;
  /// A file's data, or a link's target.
  std::string bytes;
  /// The permission bits (07777).
  mode_t mode = 0644;
  uid_t owner = 0;
  gid_t group = 0;
  /// A device's number (makedev).
  dev_t device = 0;
  /// Entries of one tree with the same nonzero identity are one file under several names (hard
  /// links); 0 is a file of its own.
  std::uint64_t identity = 0;

  friend auto operator<=>(const Entry&, const Entry&) = default;
};

/// Every name of a file system and what it holds; the root ("") is a directory.
using Tree = std::map<std::string, Entry>;

inline Entry Directory(mode_t mode = 0755, uid_t owner = 0, gid_t group = 0) {
  return {Type::Directory, {}, mode, owner, group, 0, 0};
}
inline Entry File(std::string bytes, mode_t mode = 0644, uid_t owner = 0, gid_t group = 0) {
  return {Type::File, std::move(bytes), mode, owner, group, 0, 0};
}
inline Entry Symlink(std::string target, uid_t owner = 0, gid_t group = 0) {
  return {Type::Symlink, std::move(target), 0777, owner, group, 0, 0};
}
inline Entry Fifo(mode_t mode = 0666, uid_t owner = 0, gid_t group = 0) {
  return {Type::Fifo, {}, mode, owner, group, 0, 0};
}
inline Entry CharDevice(dev_t device, mode_t mode = 0666, uid_t owner = 0, gid_t group = 0) {
  return {Type::CharDevice, {}, mode, owner, group, device, 0};
}

}  // namespace testsupport::fuse
