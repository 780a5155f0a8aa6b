// The walk to a name through directory descriptors: each component opened
// as a path only (O_PATH, which opens nothing a FIFO or a device could
// notice) and looked at, a symbolic link there followed only as the link
// rule allows and its target walked one component at a time under the same
// rule, each step held to the owners believed (no unsafe transition in a run
// as root), and a component of the node word found as typed or, failing
// that, ignoring the case of a-z. The node directory (node_directory.hpp) is made
// of these steps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/host_error.hpp"
#include "platform/mounts.hpp"

namespace platform {

inline constexpr std::string_view LinkToNowhere =
    "a symbolic link that leads nowhere is in its place";
inline constexpr std::string_view LinkLoop =
    "a symbolic link that leads through more than 40 symbolic links is in its place";

/// How far down a walk is: in the node word, where giving the node's real
/// path avoids a link or directory on the way, or at NWORK and inside it,
/// where it would not.
enum class Stage { NodeWord, Node };

/// The rules of one walk down, and where it stands. Owners are those
/// believed (mounts.hpp). A symbolic link is followed only when it belongs
/// to the user the run acts as or to root, unless any owner will do; and in
/// a guarded walk (a run as root) no step goes from a directory or link of a
/// user other than root to a directory or link of another owner.
struct Way {
  const Mounts* mounts = nullptr;
  bool anyLinkOwner = false;  ///< links are followed whoever owns them
  uid_t actingUser = 0;       ///< otherwise: this user's and root's only
  bool guarded = false;       ///< no unsafe transition
  uid_t from = 0;             ///< owner of the directory or link stepped through last
  int followed = 0;           ///< links followed so far in this walk
  bool fromLink = false;      ///< what was stepped through last is a link
  Stage stage = Stage::NodeWord;

  [[nodiscard]] bool Allows(uid_t owner) const {
    return anyLinkOwner || owner == 0 || owner == actingUser;
  }
  [[nodiscard]] bool Unsafe(uid_t owner) const { return guarded && from != 0 && owner != from; }
};

/// A name opened as a path only, what it is, and whom it is believed to belong to.
struct Found {
  File handle;
  struct stat status {};
  Owner owner;
};

/// directory + "/" + entry.
std::string Joined(const std::string& directory, std::string_view entry);

/// Opens name in directory as a path only; a link there is followed as the
/// way allows. A failure names path.
HostResult<Found> Step(int directory, const std::string& name, Way& way, const std::string& path);

/// One component in directory: exact, the spelling asked for first, then the
/// upper-case one, then the first match ignoring case in byte order (for a
/// fixed name, exact is false: the upper-case spelling comes first, being
/// the first in byte order when it exists). path is extended by the
/// spelling found.
HostResult<Found> Component(const Found& directory, std::string_view name, bool exact, Way& way,
                            std::string& path);

/// found, or ENOTDIR when it is no directory.
HostResult<Found> AsDirectory(HostResult<Found> found, const std::string& path);

/// The directory the node word names, from the start directory on: outside
/// a guarded walk as typed in one call where it can be, else component by
/// component; path is set to its host path as found.
HostResult<Found> NodeWordDirectory(std::string_view nodeWord, bool absolute, Way& way,
                                    std::string& path);

}  // namespace platform
