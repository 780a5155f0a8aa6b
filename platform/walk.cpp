// The walk, step by step, each a wrapped host call on a directory descriptor.
#include "platform/walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/host_calls.hpp"
#include "platform/names.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

constexpr int PathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int MaximumLinks = 40;  // the number LinkLoop names

// A user in words: root, the user database's name, or the number where the
// database has no name for it.
std::string UserWords(uid_t user) {
  if (user == 0) return "root";
  if (const std::optional<UserEntry> entry = LookUpUser(user); entry && !entry->name.empty()) {
    return entry->name;
  }
  return "user " + std::to_string(user);
}

// Whose link or directory it is.
std::string Owned(uid_t user, bool link) {
  return UserWords(user) + (link ? "'s symbolic link" : "'s directory");
}

// The way on from a step a run as root does not take: run as the user whose
// link or directory it is, who may take it; and in the node word, the node's
// real path does without it.
std::string WayOut(uid_t user, Stage stage) {
  std::string words = ": run as " + UserWords(user);
  if (stage == Stage::NodeWord) words += ", or give the node's real path";
  return words;
}

// A link that this run does not follow, whose it is, and whose it follows.
std::string RefusedLinkWords(uid_t owner, const Way& way) {
  std::string words = Owned(owner, true) + " is in its place, and ";
  if (way.actingUser == 0) {
    return words + "a run as root follows only root's links" + WayOut(owner, way.stage);
  }
  return words + "only " + UserWords(way.actingUser) + "'s and root's links are followed here";
}

// The step down that a run as root does not take: from whose to whose. Into
// root's, the user who led there may go on alone; into a third user's, in
// the node word, that user may (a user's directory holding another's node).
std::string UnsafeTransitionWords(const Way& way, uid_t owner, bool link) {
  std::string words = "unsafe transition: " + Owned(way.from, way.fromLink) + " leads to " +
                      Owned(owner, link) +
                      ", and a run as root never steps from a user's directory or link to "
                      "another owner's";
  if (owner == 0) return words + WayOut(way.from, way.stage);
  if (way.stage == Stage::NodeWord) return words + ": run as " + UserWords(owner);
  return words;
}

// What the name opened at descriptor is and whose it is believed to be; a
// directory or link reached from another user's is held to the way's rule.
HostResult<Found> Placed(int descriptor, Way& way, const std::string& path) {
  Found found{File(descriptor, path), {}, {}};
  PLATFORM_ASSIGN(const platform::Placed placed, PlacedStatusCall(descriptor, path));
  found.status = placed.status;
  found.owner = way.mounts->OwnerOf(placed);
  const bool link = S_ISLNK(found.status.st_mode);
  if (S_ISDIR(found.status.st_mode) || link) {
    if (way.Unsafe(found.owner.user)) {
      return Failure(EACCES, "openat", path, UnsafeTransitionWords(way, found.owner.user, link));
    }
    way.from = found.owner.user;
    way.fromLink = link;
  }
  return found;
}

HostResult<Found> OpenPathOnly(int directory, const std::string& name, Way& way,
                               const std::string& path) {
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(directory, name.c_str(), PathOnly, 0, path));
  return Placed(descriptor, way, path);
}

HostResult<Found> Follow(const Found& link, int directory, Way& way, const std::string& path);

// The first entry of the directory in byte order that matches name ignoring
// case; empty when there is none or the directory may not be listed.
HostResult<std::string> FirstMatch(int directory, std::string_view name, const std::string& path) {
  HostResult<int> listable =
      OpenAtCall(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, path);
  if (!listable.Succeeded()) {
    if (listable.Error() == EACCES) return std::string();
    return std::move(listable.Failure());
  }
  const File listing(listable.Value(), path);
  std::string best;
  PLATFORM_TRY(ListDirectoryCall(
      listing.Descriptor(), name,
      [&](std::string_view entry, ListedType /*type*/) {
        if (entry.size() == name.size() && (best.empty() || entry < best)) best = entry;
      },
      path));
  return best;
}

// The node word's path as typed in one call, following links as the host does.
HostResult<Found> AsTypedAtOnce(const std::string& path, Way& way) {
  constexpr int Flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(AT_FDCWD, path.c_str(), Flags, 0, path));
  return Placed(descriptor, way, path);
}

}  // namespace

std::string Joined(const std::string& directory, std::string_view entry) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(entry);
  return path;
}

// Opens name in directory as a path only; a link there is followed as the way allows.
HostResult<Found> Step(int directory, const std::string& name, Way& way, const std::string& path) {
  PLATFORM_ASSIGN(Found found, OpenPathOnly(directory, name, way, path));
  if (!S_ISLNK(found.status.st_mode)) return found;
  if (!way.Allows(found.owner.user)) {
    return Failure(EACCES, "openat", path, RefusedLinkWords(found.owner.user, way));
  }
  return Follow(found, directory, way, path);
}

// The target of a link, walked one component at a time from the directory
// holding the link (or the root), under the same rules. A target that is
// missing, or passes through something that is no directory, leads nowhere.
namespace {

HostResult<Found> WalkTarget(const Found& link, int directory, Way& way, const std::string& path) {
  if (++way.followed > MaximumLinks) return Failure(ELOOP, "openat", path, LinkLoop);
  PLATFORM_ASSIGN(const std::string target, ReadLinkCall(link.handle.Descriptor(), path));
  const bool fromRoot = !target.empty() && target.front() == '/';
  PLATFORM_ASSIGN(Found current,
                  OpenPathOnly(fromRoot ? AT_FDCWD : directory, fromRoot ? "/" : ".", way, path));
  std::size_t position = 0;
  while (position <= target.size()) {
    const std::size_t slash = std::min(target.find('/', position), target.size());
    if (slash > position) {
      if (!S_ISDIR(current.status.st_mode)) return Failure(ENOTDIR, "openat", path);
      PLATFORM_ASSIGN(Found next, Step(current.handle.Descriptor(),
                                       target.substr(position, slash - position), way, path));
      current = std::move(next);
    }
    position = slash + 1;
  }
  return current;
}

HostResult<Found> Follow(const Found& link, int directory, Way& way, const std::string& path) {
  HostResult<Found> reached = WalkTarget(link, directory, way, path);
  if (!reached.Succeeded() && reached.Failure().reason.empty() &&
      (reached.Error() == ENOENT || reached.Error() == ENOTDIR)) {
    return Failure(EACCES, "openat", path, LinkToNowhere);
  }
  return reached;
}

}  // namespace

// One component: the spelling asked for, then the upper-case one, then the
// first match ignoring case. exact: the spelling asked for is tried first
// (node word components), and is the one found when anything is there, a
// link that leads nowhere included; otherwise the upper-case one is, which
// is the first in byte order of all spellings when it exists.
HostResult<Found> Component(const Found& directory, std::string_view name, bool exact, Way& way,
                            std::string& path) {
  const std::size_t base = path.size();
  auto attempt = [&](const std::string& spelling) {
    path.resize(base);
    path = Joined(path, spelling);
    return Step(directory.handle.Descriptor(), spelling, way, path);
  };
  if (name == "." || name == "..") return attempt(std::string(name));
  if (exact) {
    HostResult<Found> found = attempt(std::string(name));
    if (found.Succeeded() || found.Error() != ENOENT) return found;
  }
  const std::string upper = UpperAscii(name);
  if (!exact || upper != name) {
    HostResult<Found> found = attempt(upper);
    if (found.Succeeded() || found.Error() != ENOENT) return found;
  }
  path.resize(base);
  PLATFORM_ASSIGN(const std::string best,
                  FirstMatch(directory.handle.Descriptor(), name, path.empty() ? "." : path));
  if (best.empty() || best == upper || (exact && best == name)) {
    path = Joined(path, name);
    return Failure(ENOENT, "openat", path);
  }
  return attempt(best);
}

HostResult<Found> AsDirectory(HostResult<Found> found, const std::string& path) {
  if (found.Succeeded() && !S_ISDIR(found.Value().status.st_mode)) {
    return Failure(ENOTDIR, "openat", path);
  }
  return found;
}

HostResult<Found> NodeWordDirectory(std::string_view nodeWord, bool absolute, Way& way,
                                    std::string& path) {
  const std::vector<std::string_view> parts = ComponentsOf(nodeWord);
  path.assign(absolute ? 1 : 0, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path.push_back('/');
    path.append(parts[i]);
  }
  if (!parts.empty() && !way.guarded) {
    HostResult<Found> atOnce = AsTypedAtOnce(path, way);
    if (atOnce.Succeeded() || atOnce.Error() == ENAMETOOLONG) return atOnce;
  }
  path.assign(absolute ? 1 : 0, '/');
  PLATFORM_ASSIGN(Found current,
                  OpenPathOnly(AT_FDCWD, absolute ? "/" : ".", way, absolute ? "/" : "."));
  for (const std::string_view part : parts) {
    PLATFORM_ASSIGN(Found next, AsDirectory(Component(current, part, true, way, path), path));
    current = std::move(next);
  }
  return current;
}

}  // namespace platform
