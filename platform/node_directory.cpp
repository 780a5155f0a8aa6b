// Finding the node's NWORK directory and working inside it. The walk is
// made of steps: the node word as typed in one call where it can be (every
// component exists as typed and, as root, no link is on the way), else one
// component at a time; then NWORK ignoring case; each step opens a name as a
// path only, and follows a link there only as the link rule allows.
#include "platform/node_directory.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/host_calls.hpp"
#include "platform/names.hpp"

namespace platform {

namespace {

constexpr int PathOnly = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int MaximumLinks = 40;

constexpr std::string_view AnotherUsersLink = "another user's symbolic link is in its place";
constexpr std::string_view LinkToNowhere = "a symbolic link that leads nowhere is in its place";
constexpr std::string_view LinkLoop = "a symbolic link that leads round in a loop is in its place";

// Who may own a symbolic link that is followed.
struct LinkRule {
  bool anyOwner = false;  ///< links are followed whoever owns them
  uid_t actingUser = 0;   ///< otherwise: this user's and root's only
  int followed = 0;       ///< links followed so far in this walk

  [[nodiscard]] bool Allows(uid_t owner) const {
    return anyOwner || owner == 0 || owner == actingUser;
  }
};

// A name opened as a path only, and what it is.
struct Found {
  File handle;
  struct stat status {};
};

std::string Joined(const std::string& directory, std::string_view entry) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(entry);
  return path;
}

HostResult<Found> OpenPathOnly(int directory, const std::string& name, const std::string& path) {
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(directory, name.c_str(), PathOnly, 0, path));
  Found found{File(descriptor, path), {}};
  PLATFORM_ASSIGN(found.status, StatusCall(descriptor, path));
  return found;
}

HostResult<Found> Follow(const Found& link, int directory, LinkRule& rule,
                         const std::string& path);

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

// The node word's path as typed in one call: as root with no link on the way
// (openat2), for anyone else following links as the host does.
HostResult<Found> AsTypedAtOnce(const std::string& path, bool asRoot) {
  int descriptor = -1;
  if (asRoot) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    do {
      descriptor = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return FailedCall("openat2", path);
  } else {
    PLATFORM_ASSIGN(descriptor,
                    OpenAtCall(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, path));
  }
  Found found{File(descriptor, path), {}};
  PLATFORM_ASSIGN(found.status, StatusCall(descriptor, path));
  return found;
}

HostResult<Found> NodeWordDirectory(std::string_view nodeWord, bool absolute, std::string& path) {
  const bool asRoot = RunningAsRoot();
  LinkRule rule{!asRoot, RunningUser(), 0};
  const std::vector<std::string_view> parts = ComponentsOf(nodeWord);
  path = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path.push_back('/');
    path.append(parts[i]);
  }
  if (!parts.empty()) {
    HostResult<Found> atOnce = AsTypedAtOnce(path, asRoot);
    if (atOnce.Succeeded() || atOnce.Error() == ENAMETOOLONG) return atOnce;
  }
  path = absolute ? "/" : "";
  PLATFORM_ASSIGN(Found current, OpenPathOnly(AT_FDCWD, absolute ? "/" : ".", absolute ? "/" : "."));
  for (const std::string_view part : parts) {
    PLATFORM_ASSIGN(Found next, AsDirectory(Component(current, part, true, rule, path), path));
    current = std::move(next);
  }
  return current;
}

std::string_view WhatIsThere(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory is in its place";
  if (S_ISFIFO(mode)) return "a FIFO is in its place";
  if (S_ISSOCK(mode)) return "a socket is in its place";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device is in its place";
  return "it is not a regular file";
}

int OpenFlags(Access access) {
  switch (access) {
    case Access::ReadWrite:
      return O_RDWR;
    case Access::WriteOnly:
      return O_WRONLY;
    case Access::ReadOnly:
      return O_RDONLY;
  }
  return O_RDONLY;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ThroughProc(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

}  // namespace

HostResult<NodeDirectory> NodeDirectory::Find(std::string_view nodeWord, std::string_view workName) {
  const std::string tail = "\\" + std::string(workName);
  if (const NameRefusal refusal = RefusalOf(nodeWord, tail); refusal != NameRefusal::None) {
    HostFailure failure;
    failure.refusal = refusal;
    return failure;
  }
  std::string path;
  PLATFORM_ASSIGN(Found node, NodeWordDirectory(nodeWord, IsAbsoluteName(nodeWord, tail), path));
  LinkRule rule{false, RunningUser(), 0};
  PLATFORM_ASSIGN(Found work, AsDirectory(Component(node, workName, false, rule, path), path));

  NodeDirectory directory;
  directory.path_ = path;
  directory.status_ = work.status;
  if (RunningAsRoot() && work.status.st_uid != 0) {
    directory.identity_ = IdentityOf(work.status.st_uid, work.status.st_gid);
  }
  const ActingAs acting(directory.identity_.get());
  HostResult<int> readable = OpenAtCall(AT_FDCWD, ThroughProc(work.handle.Descriptor()).c_str(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, path);
  if (readable.Succeeded()) {
    directory.directory_ = File(readable.Value(), path, directory.identity_);
    directory.readable_ = true;
  } else {
    // A directory that may be searched but not read: names in it can still
    // be reached, but it cannot be listed or flushed.
    directory.directory_ = std::move(work.handle);
  }
  return directory;
}

std::string NodeDirectory::PathOf(std::string_view entry) const { return Joined(path_, entry); }

HostStatus NodeDirectory::ListOnce() const {
  if (listing_) return HostOk();
  std::vector<std::string> names;
  if (readable_) {
    const ActingAs acting(identity_.get());
    PLATFORM_TRY(ListDirectoryCall(Descriptor(), ListedPrefix, names, path_));
  }
  std::sort(names.begin(), names.end());
  listing_ = std::move(names);
  return HostOk();
}

HostResult<Entry> NodeDirectory::FindEntry(std::string_view name) const {
  const std::string upper = UpperAscii(name);
  {
    const ActingAs acting(identity_.get());
    const HostResult<struct stat> status =
        StatusAtCall(Descriptor(), upper.c_str(), AT_SYMLINK_NOFOLLOW, PathOf(upper));
    if (status.Succeeded()) return Entry{upper, true};
    if (status.Error() != ENOENT) return status.Failure();
  }
  PLATFORM_TRY(ListOnce());
  for (const std::string& entry : *listing_) {
    if (SameIgnoringCase(entry, name)) return Entry{entry, true};
  }
  return Entry{upper, false};
}

HostResult<std::vector<std::string>> NodeDirectory::EntriesStartingWith(
    std::string_view prefix) const {
  PLATFORM_TRY(ListOnce());
  std::vector<std::string> found;
  for (const std::string& entry : *listing_) {
    if (entry.starts_with(prefix)) found.push_back(entry);
  }
  return found;
}

HostResult<File> NodeDirectory::OpenFile(const std::string& entry, Access access) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  LinkRule rule{false, RunningUser(), 0};
  HostResult<Found> found = Step(Descriptor(), entry, rule, path);
  if (!found.Succeeded()) {
    HostFailure& failure = found.Failure();
    // A link followed that leads nowhere, or round in a loop.
    if (rule.followed > 0 && (failure.hostError == ENOENT || failure.hostError == ENOTDIR ||
                              failure.hostError == ELOOP)) {
      return Failure(EACCES, failure.call, path,
                     failure.hostError == ELOOP ? LinkLoop : LinkToNowhere);
    }
    if (!failure.reason.empty()) return Failure(EACCES, failure.call, path, failure.reason);
    failure.path = path;
    return std::move(failure);
  }
  const struct stat& status = found.Value().status;
  if (!S_ISREG(status.st_mode)) {
    return Failure(EACCES, "openat", path, WhatIsThere(status.st_mode));
  }
  // The regular file looked at is reopened through its own descriptor: no
  // name is looked up again, so nothing swapped in meanwhile is reached.
  // Opened without blocking, so that nothing (a lease another program
  // holds) could hang the opening; reads and writes block as usual.
  PLATFORM_ASSIGN(const int descriptor,
                  OpenAtCall(AT_FDCWD, ThroughProc(found.Value().handle.Descriptor()).c_str(),
                             OpenFlags(access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, path));
  File file(descriptor, path, identity_);
  PLATFORM_TRY(SetBlockingCall(descriptor, path));
  PLATFORM_ASSIGN(const struct stat opened, file.Status());
  if (!SameFile(opened, status)) return Failure(EACCES, "openat", path, WhatIsThere(opened.st_mode));
  return file;
}

HostStatus NodeDirectory::CreateEmptyFile(const std::string& entry) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  PLATFORM_ASSIGN(File created, CreateNamedFile(entry, 0666));
  if (RunningAsRoot()) {
    PLATFORM_ASSIGN(const struct stat status, created.Status());
    if (status.st_uid != status_.st_uid || status.st_gid != status_.st_gid) {
      const AsRoot root;
      HostStatus owned =
          ChangeOwnerCall(created.Descriptor(), status_.st_uid, status_.st_gid, path);
      if (!owned.Succeeded()) {
        // Removed only while the name is still the file created here.
        const HostResult<struct stat> now = StatusOf(entry);
        if (now.Succeeded() && SameFile(now.Value(), status)) {
          [[maybe_unused]] const HostStatus removed = Remove(entry);
        }
        return owned;
      }
    }
  }
  return created.Close();
}

HostResult<File> NodeDirectory::CreateUnnamedFile(mode_t mode) const {
  const ActingAs acting(identity_.get());
  PLATFORM_ASSIGN(const int descriptor,
                  OpenAtCall(Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode, path_));
  return File(descriptor, path_, identity_);
}

HostResult<File> NodeDirectory::CreateNamedFile(const std::string& entry, mode_t mode) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  PLATFORM_ASSIGN(const int descriptor,
                  OpenAtCall(Descriptor(), entry.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode,
                             path));
  return File(descriptor, path, identity_);
}

HostStatus NodeDirectory::NameFile(const File& file, const std::string& entry) const {
  const ActingAs acting(identity_.get());
  return LinkOpenFileCall(file.Descriptor(), Descriptor(), entry.c_str(), PathOf(entry));
}

HostStatus NodeDirectory::Remove(const std::string& entry) const {
  const ActingAs acting(identity_.get());
  return UnlinkAtCall(Descriptor(), entry.c_str(), PathOf(entry));
}

HostStatus NodeDirectory::Rename(const std::string& from, const std::string& to) const {
  const ActingAs acting(identity_.get());
  return RenameAtCall(Descriptor(), from.c_str(), to.c_str(), PathOf(to));
}

HostResult<struct stat> NodeDirectory::StatusOf(const std::string& entry) const {
  const ActingAs acting(identity_.get());
  return StatusAtCall(Descriptor(), entry.c_str(), AT_SYMLINK_NOFOLLOW, PathOf(entry));
}

HostStatus NodeDirectory::Sync() const {
  if (!readable_) return HostOk();
  const ActingAs acting(identity_.get());
  HostStatus synced = SyncCall(Descriptor(), path_);
  if (!synced.Succeeded() && (synced.Error() == EINVAL || synced.Error() == EROFS)) return HostOk();
  return synced;
}

}  // namespace platform
