// Test support: a file system served by the test itself, over /dev/fuse
// (the protocol spoken directly, no libfuse), for what a real disk cannot
// be made to do on cue. The test builds the tree (directories, files with
// bytes, bits and owners, links, FIFOs, character devices) and mounts it;
// the kernel caches nothing (every look-up and attribute is asked for again,
// every file is opened with direct I/O), so every look-up, read and write
// of the program reaches the node, and checks modes against owners itself
// (default_permissions); other users may use it (allow_other).
//
// The node keeps a record of every operation in order, so a test asserts the
// order of what the program did and not only the end state. It can answer
// an operation another way (a failure, a name that becomes something else
// at its Nth look-up, any change to the tree just before an operation), hold
// an operation until the test releases it while the others go on, and give
// the states a disk may hold after a power cut at any operation.
//
// Opening a FIFO or a device reaches the kernel only, never the node: a test
// that must see such an opening watches with OpenWatch (open_watch.hpp).
//
// Needs root (mount); Unavailable() says why it cannot be used.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fuse_store.hpp"
#include "support/fuse_tree.hpp"

namespace testsupport::fuse {

/// What an operation asked the file system; Rename covers rename and rename2 (flags tell).
enum class Kind {
  Lookup,
  GetAttr,
  SetAttr,
  Open,
  OpenDir,
  ReadDir,
  Release,
  ReleaseDir,
  Read,
  Write,
  Create,
  MakeNode,
  MakeDirectory,
  Unlink,
  RemoveDirectory,
  Rename,
  Link,
  Symlink,
  ReadLink,
  Fsync,
  FsyncDir,
  Flush,
  StatFs,
  Access,
  GetXattr,
  ListXattr,
  SetXattr,
  RemoveXattr,
  Seek,
  Allocate,
  CopyRange,
  Ioctl,
  Poll,
  TmpFile,
  Interrupt,
  Destroy,
  Other
};
const char* KindName(Kind kind);

/// One operation as the node answered it.
struct Operation {
  std::uint64_t sequence = 0;  ///< its place in the record, counted from the mount
  Kind kind = Kind::Other;
  std::uint32_t opcode = 0;  ///< the FUSE opcode
  /// The name it concerns: the directory's path and the name for operations on a name (look-up,
  /// create, unlink, the old name of a rename, the new name of a link), the node's path otherwise.
  std::string path;
  std::string target;        ///< the new name of a rename, the linked node of a link
  std::uint32_t flags = 0;   ///< open flags, rename flags, fsync flags, the attributes set
  std::uint64_t offset = 0;  ///< read, write
  std::uint64_t size = 0;    ///< read, write, the size a SetAttr gives
  mode_t mode = 0;           ///< create, mknod, mkdir, the bits a SetAttr gives
  pid_t pid = 0;             ///< the caller, from the request
  uid_t uid = 0;
  gid_t gid = 0;
  int result = 0;    ///< 0 or the errno answered
  std::string data;  ///< what a write wrote
};

/// Whether an operation is one a script, a hold or a wait is for; judged before the operation is
/// done (result 0).
using Match = std::function<bool(const Operation&)>;
/// Operations of kind on path.
Match Is(Kind kind, const std::string& path);

/// The states of a power cut: how many combinations of kept and lost changes were tried, and
/// each distinct state they gave once.
struct CutStates {
  std::size_t combinations = 0;
  std::vector<Tree> states;
};

struct CutOptions {
  /// Files (paths at mount) whose writes count as seen and kept, like a terminal's.
  std::vector<std::string> seen;
  /// Every combination up to this many changes that may be lost, a sample beyond.
  std::size_t exhaustiveUpTo = 12;
  std::size_t sample = 512;
  std::uint32_t seed = 1;
};

class FuseNode {
 public:
  /// Mounts tree on mountPoint, an empty directory, as mounted by user mountedBy (user_id= and
  /// group_id=, as a user's own FUSE mount records them); throws std::runtime_error when it cannot.
  FuseNode(std::filesystem::path mountPoint, const Tree& tree, uid_t mountedBy = 0);
  /// Answers whatever is held, then unmounts (detached, so a process still inside cannot stop it).
  ~FuseNode();
  FuseNode(const FuseNode&) = delete;
  FuseNode& operator=(const FuseNode&) = delete;

  /// Empty when a node can be mounted here, otherwise the reason, for GTEST_SKIP ("needs root:
  /// ...").
  static std::string Unavailable();
  [[nodiscard]] const std::filesystem::path& MountPoint() const { return mountPoint_; }

  // The tree. These may be called from a script (Before); each change is made at once and lasts
  // (a power cut never loses it). A name given a new entry is a new inode to the kernel.
  /// Puts entry at path (its directory must exist), replacing what was there.
  void Put(const std::string& path, const Entry& entry);
  void Remove(const std::string& path);
  /// The same inode under another name (a directory swapped for another), replacing what was there.
  void Move(const std::string& from, const std::string& to);
  [[nodiscard]] std::optional<Entry> Get(const std::string& path) const;
  /// Every name reachable now.
  [[nodiscard]] Tree State() const;

  // The record.
  [[nodiscard]] std::vector<Operation> Operations() const;
  void ClearOperations();
  /// The first recorded operation matching, waiting for one up to timeout.
  std::optional<Operation> WaitFor(const Match& match, std::chrono::milliseconds timeout);

  // Scripts, run in the order given, on the node's own thread: they may use the functions above,
  // never the mount itself.
  /// Before each operation matching match, action runs; an action returning an errno makes the
  /// operation fail with it, 0 lets it go on.
  void Before(Match match, std::function<int(const Operation&)> action);
  /// Operations matching match fail with error.
  void Fail(Match match, int error);
  /// Writes matching match store only their first stored bytes, and say so:
  /// a short write, as a full or failing disk gives.
  void ShortWrite(Match match, std::size_t stored);
  /// Before each look-up of path by another process than the test's, answer(n) (n = 1 for the
  /// first) may give an entry that is put at path at that moment.
  void AnswerLookup(const std::string& path, std::function<std::optional<Entry>(int n)> answer);

  // Holding: an operation held is not answered until released, while the node goes on answering
  // every other one.
  /// Holds the next count operations matching match; returns the hold's number.
  int Hold(Match match, int count = 1);
  /// Waits until count operations are held by hold; false on timeout.
  bool WaitHeld(int hold, int count, std::chrono::milliseconds timeout);
  /// Answers what hold holds, in order, and holds nothing more for it.
  void Release(int hold);

  /// The states the disk may hold if the power goes when the operations numbered below sequence
  /// have been answered. From the tree at mount, every change of those operations that was made
  /// to last (a file's writes and new size, owner or bits by an fsync or fdatasync of that file;
  /// a directory's names by an fsync of that directory, of both for a rename between two) is kept,
  /// and every other one is kept or lost independently, all combinations or a seeded sample.
  [[nodiscard]] CutStates StatesAfterCut(std::uint64_t sequence,
                                         const CutOptions& options = {}) const;

 private:
  struct Request;
  struct HoldState;
  struct Script {
    Match match;
    std::function<int(const Operation&)> action;
  };
  struct ShortWriting {
    Match match;
    std::size_t stored;
  };

  void Serve();
  void Take(std::vector<char> request);
  void Answer(Request& request);
  int Perform(Request& request, Operation& operation, std::vector<char>& body);
  void Reply(std::uint64_t unique, int error, const std::vector<char>& body);
  void Describe(const Request& request, Operation& operation) const;
  void Record(Change change);
  [[nodiscard]] std::int64_t Now() const;

  std::filesystem::path mountPoint_;
  int device_ = -1;
  mutable std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  Store live_;
  Store atMount_;
  bool serverEnded_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<Change> changes_;
  std::vector<Flush> flushes_;
  std::vector<Operation> record_;
  std::uint64_t sequence_ = 0;
  std::vector<Script> scripts_;
  std::vector<ShortWriting> shortWrites_;
  std::vector<HoldState> holds_;
  std::thread server_;
};

}  // namespace testsupport::fuse
