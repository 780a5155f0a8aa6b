// The process's mount table, and what it says of a file: who the files of a
// mount belong to, and whether its locks are advisory. Where a user mounted
// the file system (a FUSE file system of theirs, a medium mounted for them),
// every owner it reports is that user's to make up: every directory, file
// and link on it counts as that user's, and so on every other mount of that
// file system (a bind of it, or of a directory on it), wherever it is. A
// mount is told by its mount ID, asked of the descriptor itself (statx),
// never by a path, and looked up in the process's mount table
// (/proc/self/mountinfo) and in the mount helpers' own records
// (/run/mount/utab), both read once when a node is looked for.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_error.hpp"

namespace platform {

inline constexpr std::string_view ProcMissing = "/proc is not mounted";

/// One line of the mount table, its words as the table writes them (a
/// space, tab, new line or backslash in a path as \ and three octal
/// digits, as the mount helpers' records write them too): views of the
/// table's text, valid as long as it is.
struct MountLine {
  std::uint64_t id = 0;
  dev_t device = 0;       ///< MAJ:MIN: the file system's, the same for each of its mounts
  std::string_view root;  ///< the directory of the file system mounted ("/" for all of it)
  std::string_view mountPoint;
  std::string_view type;          ///< the file system's type: ext4, cifs, fuse.sshfs ...
  std::string_view options;       ///< the mount's own options
  std::string_view superOptions;  ///< the file system's options

  /// Whether option stands whole among the mount's or the file system's options.
  [[nodiscard]] bool HasOption(std::string_view option) const;
};

/// A line of /proc/self/mountinfo, of views of line; nothing when it is not one.
std::optional<MountLine> ParseMountLine(std::string_view line);

/// The mount table as read: its text, and its lines, which are views of it.
struct MountTable {
  std::shared_ptr<const std::string> text;
  std::vector<MountLine> lines;
};

/// Every line of /proc/self/mountinfo. Fails with EACCES and the reason
/// ProcMissing when /proc is not there or is not the kernel's.
HostResult<MountTable> ReadMountTable();

/// Whether byte-range locks on a file system of that type (its magic number)
/// are mandatory, so that a lock would refuse other programs' reads and
/// writes: an SMB/CIFS mount without the option nobrl. A mount whose line
/// was not found (nullptr) counts as mandatory.
bool LocksMandatory(long fileSystemType, const MountLine* mount);

/// LocksMandatory for the file open at descriptor, its mount found by its mount ID.
HostResult<bool> MandatoryLocksCall(int descriptor, const std::string& path);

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

/// The status of the file open (as a path only, or otherwise) at descriptor,
/// and its mount's ID.
HostResult<Placed> PlacedStatusCall(int descriptor, const std::string& path);

/// The mounts of file systems that a user mounted, and whose they are.
class Mounts {
 public:
  /// Reads them. Fails with EACCES and the reason ProcMissing when /proc is
  /// not there or is not the kernel's: without it no mount can be told, and
  /// no file opened safely.
  static HostResult<Mounts> Read();
  /// Those of table, with the helpers' records (the text of utab).
  static Mounts Of(const std::vector<MountLine>& table, std::string_view records);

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
