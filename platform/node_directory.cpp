// Finding the node's NWORK directory (the walk's steps: the node word, then
// NWORK ignoring case) and working inside it through its descriptor.
#include "platform/node_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/host_calls.hpp"
#include "platform/names.hpp"
#include "platform/walk.hpp"

namespace platform {

namespace {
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
  std::string tail(1, '\\');
  tail += workName;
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
