// The walk, step by step, each a wrapped host call on a directory descriptor.
#include "platform/walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/host_calls.hpp"
#include "platform/identity.hpp"
#include "platform/names.hpp"

namespace platform {

namespace {

constexpr int PathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int MaximumLinks = 40;

HostResult<Found> OpenPathOnly(int directory, const std::string& name, const std::string& path) {
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(directory, name.c_str(), PathOnly, 0, path));
  Found found{File(descriptor, path), {}};
  PLATFORM_ASSIGN(found.status, StatusCall(descriptor, path));
  return found;
}

HostResult<Found> Follow(const Found& link, int directory, LinkRule& rule,
                         const std::string& path);

// The first entry of the directory in byte order that matches name ignoring
// case; empty when there is none or the directory may not be listed.
HostResult<std::string> FirstMatch(int directory, std::string_view name, const std::string& path) {
  HostResult<int> listable = OpenAtCall(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, path);
  if (!listable.Succeeded()) {
    if (listable.Error() == EACCES) return std::string();
    return std::move(listable.Failure());
  }
  const File listing(listable.Value(), path);
  std::vector<std::string> matches;
  PLATFORM_TRY(ListDirectoryCall(listing.Descriptor(), name, matches, path));
  std::string best;
  for (const std::string& entry : matches) {
    if (entry.size() == name.size() && (best.empty() || entry < best)) best = entry;
  }
  return best;
}

// The node word's path as typed in one call: as root with no link on the way
// (openat2), for anyone else following links as the host does.
HostResult<Found> AsTypedAtOnce(const std::string& path, bool asRoot) {
  constexpr int Flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  PLATFORM_ASSIGN(const int descriptor, asRoot ? OpenWithoutLinksCall(path.c_str(), Flags, path)
                                               : OpenAtCall(AT_FDCWD, path.c_str(), Flags, 0, path));
  Found found{File(descriptor, path), {}};
  PLATFORM_ASSIGN(found.status, StatusCall(descriptor, path));
  return found;
}

}  // namespace

std::string Joined(const std::string& directory, std::string_view entry) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(entry);
  return path;
}

// Opens name in directory as a path only; a link there is followed as the rule allows.
HostResult<Found> Step(int directory, const std::string& name, LinkRule& rule,
                       const std::string& path) {
  PLATFORM_ASSIGN(Found found, OpenPathOnly(directory, name, path));
  if (!S_ISLNK(found.status.st_mode)) return found;
  if (!rule.Allows(found.status.st_uid)) return Failure(EACCES, "openat", path, AnotherUsersLink);
  return Follow(found, directory, rule, path);
}

// The target of a link, walked one component at a time from the directory
// holding the link (or the root), under the same rule.
namespace {

HostResult<Found> Follow(const Found& link, int directory, LinkRule& rule,
                         const std::string& path) {
  if (++rule.followed > MaximumLinks) return Failure(ELOOP, "openat", path, LinkLoop);
  PLATFORM_ASSIGN(const std::string target, ReadLinkCall(link.handle.Descriptor(), path));
  const bool fromRoot = !target.empty() && target.front() == '/';
  PLATFORM_ASSIGN(Found current, OpenPathOnly(fromRoot ? AT_FDCWD : directory,
                                              fromRoot ? "/" : ".", path));
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  while (position <= target.size()) {
    const std::size_t slash = std::min(target.find('/', position), target.size());
    if (slash > position) parts.emplace_back(target.data() + position, slash - position);
    position = slash + 1;
  }
  for (const std::string_view part : parts) {
    if (!S_ISDIR(current.status.st_mode)) return Failure(ENOTDIR, "openat", path);
    PLATFORM_ASSIGN(Found next, Step(current.handle.Descriptor(), std::string(part), rule, path));
    current = std::move(next);
  }
  return current;
}

}  // namespace

// One component: the spelling asked for, then the upper-case one, then the
// first match ignoring case. exact: the spelling asked for is tried first
// (node word components); otherwise the upper-case one is, which is the first
// in byte order of all spellings when it exists.
HostResult<Found> Component(const Found& directory, std::string_view name, bool exact,
                            LinkRule& rule, std::string& path) {
  const std::size_t base = path.size();
  auto attempt = [&](const std::string& spelling) {
    path.resize(base);
    path = Joined(path, spelling);
    return Step(directory.handle.Descriptor(), spelling, rule, path);
  };
  if (name == "." || name == "..") return attempt(std::string(name));
  if (exact) {
    HostResult<Found> found = attempt(std::string(name));
    if (found.Succeeded() || found.Error() != ENOENT || found.Failure().reason == LinkToNowhere) {
      return found;
    }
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

HostResult<Found> NodeWordDirectory(std::string_view nodeWord, bool absolute, std::string& path) {
  const bool asRoot = RunningAsRoot();
  LinkRule rule{!asRoot, RunningUser(), 0};
  const std::vector<std::string_view> parts = ComponentsOf(nodeWord);
  path.assign(absolute ? 1 : 0, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path.push_back('/');
    path.append(parts[i]);
  }
  if (!parts.empty()) {
    HostResult<Found> atOnce = AsTypedAtOnce(path, asRoot);
    if (atOnce.Succeeded() || atOnce.Error() == ENAMETOOLONG) return atOnce;
  }
  path.assign(absolute ? 1 : 0, '/');
  PLATFORM_ASSIGN(Found current, OpenPathOnly(AT_FDCWD, absolute ? "/" : ".", absolute ? "/" : "."));
  for (const std::string_view part : parts) {
    PLATFORM_ASSIGN(Found next, AsDirectory(Component(current, part, true, rule, path), path));
    current = std::move(next);
  }
  return current;
}

}  // namespace platform
