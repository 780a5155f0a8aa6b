// The walk to a name through directory descriptors: each component opened
// as a path only (O_PATH, which opens nothing a FIFO or a device could
// notice) and looked at, a symbolic link there followed only as the link
// rule allows and its target walked one component at a time under the same
// rule, and a component of the node word found as typed or, failing that,
// ignoring the case of a-z. The node directory (node_directory.hpp) is made
// of these steps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/host_error.hpp"

namespace platform {

inline constexpr std::string_view AnotherUsersLink = "another user's symbolic link is in its place";
inline constexpr std::string_view LinkToNowhere =
    "a symbolic link that leads nowhere is in its place";
inline constexpr std::string_view LinkLoop =
    "a symbolic link that leads round in a loop is in its place";

/// Who may own a symbolic link that is followed.
struct LinkRule {
  bool anyOwner = false;  ///< links are followed whoever owns them
  uid_t actingUser = 0;   ///< otherwise: this user's and root's only
  int followed = 0;       ///< links followed so far in this walk

  [[nodiscard]] bool Allows(uid_t owner) const {
    return anyOwner || owner == 0 || owner == actingUser;
  }
};

/// A name opened as a path only, and what it is.
struct Found {
  File handle;
  struct stat status {};
};

/// directory + "/" + entry.
std::string Joined(const std::string& directory, std::string_view entry);

/// Opens name in directory as a path only; a link there is followed as the
/// rule allows. A failure names path.
HostResult<Found> Step(int directory, const std::string& name, LinkRule& rule,
                       const std::string& path);

/// One component in directory: exact, the spelling asked for first, then the
/// upper-case one, then the first match ignoring case in byte order (for a
/// fixed name, exact is false: the upper-case spelling comes first, being
/// the first in byte order when it exists). path is extended by the
/// spelling found.
HostResult<Found> Component(const Found& directory, std::string_view name, bool exact,
                            LinkRule& rule, std::string& path);

/// found, or ENOTDIR when it is no directory.
HostResult<Found> AsDirectory(HostResult<Found> found, const std::string& path);

/// The directory the node word names: as typed in one call where it can be
/// (as root only with no link on the way), else component by component;
/// path is set to its host path as found.
HostResult<Found> NodeWordDirectory(std::string_view nodeWord, bool absolute, std::string& path);

}  // namespace platform
