// Test support, inside the FUSE node: its files as inodes, every change made
// to them as a value that can be applied again, and the states a disk may
// hold after a power cut. A change is applied to the live inodes as it is
// made and kept in a log; a power cut replays the log from the inodes as
// they were at mount, skipping the changes that were lost.
//
// What a lost change means: a lost data change (a write, a new size, new
// owner or bits) leaves the file's data or attributes as they were before
// it; a lost entry change (a name made, removed or renamed) leaves the
// directory's names as they were. An inode whose making was lost still
// exists, with whatever data changes to it were kept, but no name reaches
// it, so the state does not show it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fuse_tree.hpp"

namespace testsupport::fuse {

struct Inode {
  Type type = Type::File;
  std::string bytes;
  mode_t mode = 0644;
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  std::map<std::string, std::uint64_t> entries;  ///< a directory's names
  std::uint32_t links = 0;                       ///< names that reach it
  std::int64_t modified = 0;                     ///< nanoseconds since the epoch
  std::string path;                              ///< where the kernel last reached it
};

/// One name of a directory set to an inode, or removed (inode 0).
struct EntryEdit {
  std::uint64_t directory;
  std::string name;
  std::uint64_t inode;
};

struct Change {
  enum class What { Write, Resize, Attributes, Entries };
  What what = What::Write;
  std::uint64_t sequence = 0;  ///< the operation that made it
  bool durable = false;        ///< made by the test itself: never lost
  std::uint64_t inode = 0;     ///< Write, Resize, Attributes
  std::uint64_t offset = 0;    ///< Write
  std::string bytes;           ///< Write
  std::uint64_t size = 0;      ///< Resize
  std::optional<mode_t> mode;  ///< Attributes
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  std::vector<EntryEdit> edits;                       ///< Entries
  std::vector<std::pair<std::uint64_t, Inode>> born;  ///< inodes an Entries change makes
  /// The directories whose flush makes an Entries change last; Write to Attributes: the inode.
  [[nodiscard]] std::vector<std::uint64_t> FlushedBy() const;
};

/// The inodes of a file system.
class Store {
 public:
  static constexpr std::uint64_t Root = 1;

  /// The store holding tree; hard links by identity.
  static Store FromTree(const Tree& tree, std::int64_t now);
  /// The tree reachable from the root.
  [[nodiscard]] Tree Snapshot() const;

  [[nodiscard]] Inode* Find(std::uint64_t inode);
  [[nodiscard]] const Inode* Find(std::uint64_t inode) const;
  /// The inode at path, 0 when nothing is there.
  [[nodiscard]] std::uint64_t Resolve(const std::string& path) const;
  /// A new inode's number; the inode itself is added by the change that makes it.
  std::uint64_t NextNumber() { return next_++; }
  void Add(std::uint64_t number, Inode inode);
  void Apply(const Change& change, std::int64_t now);

 private:
  std::map<std::uint64_t, Inode> inodes_;
  std::uint64_t next_ = Root + 1;
};

/// The directory part and the last component of a path ("" for the root's entries).
std::pair<std::string, std::string> SplitPath(const std::string& path);
/// directory + '/' + name, or name alone in the root.
std::string JoinPath(const std::string& directory, const std::string& name);

struct Flush {
  std::uint64_t sequence;
  std::uint64_t inode;
};

/// The states the disk may hold when the power goes before operation sequence: see
/// FuseNode::StatesAfterCut.
std::vector<Tree> StatesAfterCut(const Store& atMount, const std::vector<Change>& changes,
                                 const std::vector<Flush>& flushes, std::uint64_t sequence,
                                 const std::vector<std::uint64_t>& seen, std::size_t exhaustiveUpTo,
                                 std::size_t sample, std::uint32_t seed, std::size_t& combinations);

}  // namespace testsupport::fuse
