// Who the files of a mount belong to. Where a user mounted the file system
// (a FUSE file system of theirs, a medium mounted for them), every owner it
// reports is that user's to make up: every directory, file and link on it
// counts as that user's. A mount is told by its mount ID, asked of the
// descriptor itself (statx), never by a path, and looked up in the process's
// mount table (/proc/self/mountinfo) and in the mount helpers' own records
// (/run/mount/utab), both read once when a node is looked for.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_error.hpp"

namespace platform {

inline constexpr std::string_view ProcMissing = "/proc is not mounted";

/// Who a name is believed to belong to.
struct Owner {
  uid_t user = 0;
  gid_t group = 0;
  /// On a file system a user mounted: the owner is that user, whatever the file reports.
  bool mountedByUser = false;
};

/// A name's status and the ID of the mount it lies on.
struct Placed {
  struct stat status {};
  std::uint64_t mount = 0;
};

/// statx(2) of the file open (as a path only, or otherwise) at descriptor.
HostResult<Placed> PlacedStatusCall(int descriptor, const std::string& path);

/// The mounts of file systems that a user mounted, and whose they are.
class Mounts {
 public:
  /// Reads them. Fails with EACCES and the reason ProcMissing when /proc is
  /// not there or is not the kernel's: without it no mount can be told, and
  /// no file opened safely.
  static HostResult<Mounts> Read();

  /// Whom the name placed so is believed to belong to.
  [[nodiscard]] Owner OwnerOf(const Placed& placed) const;

 private:
  struct UserMount {
    std::uint64_t mount = 0;
    uid_t user = 0;
    gid_t group = 0;
  };
  std::vector<UserMount> users_;
};

}  // namespace platform
