// A node's NWORK directory, found once by the naming rules and held open as a
// descriptor: every name inside it (the event file, its backup, the backup's
// unfinished copy) is reached through that descriptor and never by its path
// again, so whatever is renamed or replaced meanwhile, a run works in the one
// directory it found first.
//
// Finding it: the node word's components are found as typed (the exact
// spelling wins, else the first match ignoring the case of a-z in byte order),
// NWORK ignoring case. A symbolic link met on the way is followed only where
// the link rule allows: inside the node, and at NWORK, a link must belong to
// the user the run acts as or to root; in a run as root the node word's own
// components are held to the same rule. A link's target is walked component
// by component under the same rule. Owners are those believed (mounts.hpp):
// on a file system a user mounted, everything is that user's. In a run as
// root no step of the way, from the start directory on, goes from a user's
// directory or link to one of root's or a third user's. Nothing but a
// directory or a regular file is ever opened for use: each name is first
// opened as a path only (O_PATH, which opens nothing a FIFO or a device
// could notice), looked at, and only a regular file is then reopened through
// that descriptor (its /proc/self/fd link) for reading or writing.
//
// A run as root inside a node that belongs to another user acts with that
// user's identity for everything it does inside the node (identity.hpp).
#pragma once

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"
#include "platform/host_error.hpp"
#include "platform/identity.hpp"
#include "platform/mounts.hpp"
#include "platform/walk.hpp"

namespace platform {

/// How a file of the node is opened (the library falls back from one to the next).
enum class OpenMode { ReadWrite, WriteOnly, ReadOnly };

/// An entry of the node directory as found: its spelling on disk, or the
/// upper-case spelling it is created under when missing.
struct Entry {
  std::string name;
  bool exists = false;
};

class NodeDirectory {
 public:
  /// The names a run looks for in NWORK: one listing finds the first match of each.
  static constexpr std::array<std::string_view, 2> FixedNames{"EVENTS.DAT", "EVENTS.001"};
  /// How the name of a backup's copy begins; the listing keeps such names
  /// for the clean-up of copies that killed runs left.
  static constexpr std::string_view CopyNamePrefix = "EVENTS.001.TMP.";

  /// Finds nodeWord + "\" + workName. A failure names the path of the
  /// component that could not be found or used.
  static HostResult<NodeDirectory> Find(std::string_view nodeWord,
                                        std::string_view workName = "NWORK");

  NodeDirectory() = default;
  NodeDirectory(NodeDirectory&&) noexcept = default;
  NodeDirectory& operator=(NodeDirectory&&) noexcept = default;

  /// The host path of the directory as found, for messages.
  [[nodiscard]] const std::string& Path() const { return path_; }
  /// The host path of an entry in it, for messages.
  [[nodiscard]] std::string PathOf(std::string_view entry) const;
  [[nodiscard]] int Descriptor() const { return directory_.Descriptor(); }
  /// Whether the owners that the directory's file system reports are
  /// believed. On a file system a user mounted they are not: every file
  /// there counts as that user's, and a file created there is given no owner.
  [[nodiscard]] bool OwnersBelieved() const { return !owner_.mountedByUser; }
  /// The identity a run as root takes inside this node; null for the run's own.
  [[nodiscard]] const std::shared_ptr<const Identity>& ActingIdentity() const { return identity_; }

  /// The entry named name ignoring case, of the matches the first in byte
  /// order; name upper-cased when there is none. Only when the upper-case
  /// spelling is missing is the directory listed: for the fixed names at
  /// most once in the object's life, keeping the first match of each and
  /// nothing else, so neither time nor memory grows beyond one pass.
  HostResult<Entry> FindEntry(std::string_view name) const;
  /// The regular files in the directory whose names begin with
  /// CopyNamePrefix, from the same one listing that finds the fixed names:
  /// what the listing shows as anything else is neither opened nor followed.
  HostResult<std::vector<std::string>> CopyNames() const;

  /// Opens the regular file at entry in mode. A directory, FIFO, socket or
  /// device there, a link the link rule refuses, and a link that leads nowhere
  /// fail with EACCES and words that say what is there; none of them is opened.
  /// A lease that refuses the opening is waited for as a lock is; one kept
  /// past that wait fails with EWOULDBLOCK.
  HostResult<File> OpenFile(const std::string& entry, OpenMode mode) const;
  /// Opens entry for reading where it is itself a regular file: a link there
  /// is not followed, and nothing else is opened (EACCES, with words that say
  /// what is there). A lease that refuses the opening fails it at once (EWOULDBLOCK).
  HostResult<File> OpenFileItself(const std::string& entry) const;
  /// Creates entry, which must not exist yet, as an empty file with the usual
  /// permissions, never through a link. Created as root, it is given the
  /// directory's owner and group, so the node's own account can use it
  /// (where owners are believed).
  HostStatus CreateEmptyFile(const std::string& entry) const;
  /// Creates an unnamed file in the directory (O_TMPFILE) for writing.
  HostResult<File> CreateUnnamedFile(mode_t mode) const;
  /// Creates entry exclusively for writing, never through a link.
  HostResult<File> CreateNamedFile(const std::string& entry, mode_t mode) const;
  /// Gives the unnamed file open at file the name entry.
  HostStatus NameFile(const File& file, const std::string& entry) const;
  /// Removes entry.
  HostStatus Remove(const std::string& entry) const;
  /// Renames from over to.
  HostStatus Rename(const std::string& from, const std::string& to) const;
  /// The status of entry itself (a link is not followed).
  HostResult<struct stat> StatusOf(const std::string& entry) const;
  /// Flushes the directory's entries to the storage; a directory that could
  /// not be opened for reading, or a file system that cannot flush one, keeps
  /// them by itself.
  HostStatus Sync() const;

 private:
  // The file open as a path only at descriptor, whose mode is mode, opened
  // anew for access where it is a regular file; anything else is refused
  // (EACCES) with words that say what is there.
  HostResult<File> RegularFileReopened(int descriptor, mode_t mode, int access, LeaseWait leaseWait,
                                       const std::string& path) const;
  /// Finds the first match of each fixed name, and the copies' names, by
  /// one listing, once.
  HostStatus ListOnce() const;
  /// The way down from the directory on, for a name inside it.
  [[nodiscard]] Way WayInside() const;

  File directory_;
  std::string path_;
  Owner owner_;
  bool readable_ = false;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<const Mounts> mounts_;
  /// The first match of each fixed name; empty where none matches.
  mutable std::optional<std::array<std::string, FixedNames.size()>> firstMatches_;
  /// The names that begin with CopyNamePrefix, from the same listing.
  mutable std::vector<std::string> copyNames_;
};

}  // namespace platform
