// The attacker of the attacker test: a process of a node's own user (65534)
// that, while root runs switches in its nodes, swaps names of a node for
// decoys of its own with renameat2(RENAME_EXCHANGE) and back, puts a decoy
// where a name is missing, or replaces a name and puts it right again. The
// decoys are symbolic links to root's files, directories, FIFO and device
// and to another user's node, a FIFO and directories of its own, and files.
// It works only through descriptors of its own directories and never
// follows a link, so nothing it does itself reaches outside its tree. It
// watches its own FIFOs with inotify: a run must never open one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace stress {

enum class SiteKind {
  Directory,  ///< a directory of the node: swapped and swapped back
  File,       ///< a regular file: also replaced, then written anew
  Kept,       ///< swapped and swapped back only (the owner's link)
  Volatile,   ///< a name that runs create and remove: swapped, or planted where missing
};

/// A name the attacker attacks: name in directory, both relative to its home.
struct Site {
  std::string directory;
  std::string name;
  SiteKind kind;
};

enum class DecoyKind { Link, Fifo, Directory, Node, File };

/// What the attacker puts in a name's place; target is a link's.
struct Decoy {
  std::string name;
  DecoyKind kind;
  std::string target;
};

/// What the attacker did, shared with the test.
struct AttackFigures {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> swaps{0};      ///< names swapped for a decoy
  std::atomic<std::int64_t> planted{0};    ///< decoys put where a name was missing
  std::atomic<std::int64_t> replaced{0};   ///< names replaced by a decoy
  std::atomic<std::int64_t> fifoOpens{0};  ///< openings of the attacker's FIFOs it saw
};

/// The attacker process; stopped and reaped at destruction at the latest.
class NodeAttacker {
 public:
  /// Starts attacking sites of home, with decoys made in home/stage; records
  /// are the bytes of its regular files.
  NodeAttacker(const std::filesystem::path& home, const std::string& stage,
               const std::vector<Site>& sites, const std::vector<Decoy>& decoys,
               const std::string& records, unsigned seed);
  ~NodeAttacker();
  NodeAttacker(const NodeAttacker&) = delete;
  NodeAttacker& operator=(const NodeAttacker&) = delete;

  /// Stops the attacker; its exit status (0 when it worked as planned).
  int Stop();
  [[nodiscard]] const AttackFigures& Figures() const { return *figures_; }

 private:
  AttackFigures* figures_ = nullptr;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace stress
