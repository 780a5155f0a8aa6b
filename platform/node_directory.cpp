// Finding the node's NWORK directory (the walk's steps: the node word, then
// NWORK ignoring case) and working inside it through its descriptor.
#include "platform/node_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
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

int OpenFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadWrite:
      return O_RDWR;
    case OpenMode::WriteOnly:
      return O_WRONLY;
    case OpenMode::ReadOnly:
      return O_RDONLY;
  }
  return O_RDONLY;
}

// Whether the entry name listed as type is a regular file itself: as the
// listing says, or, where it cannot tell, as a look at the name (no link
// followed) finds it. Nothing is opened for it.
bool IsRegularFileItself(int descriptor, std::string_view name, ListedType type,
                         const std::string& path) {
  if (type != ListedType::Unknown) return type == ListedType::RegularFile;
  const HostResult<struct stat> status =
      StatusAtCall(descriptor, std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, path);
  return status.Succeeded() && S_ISREG(status.Value().st_mode);
}

// One pass over the directory open for reading at descriptor: the first
// entry in byte order that matches each of names ignoring case, into first
// (left empty where none does). Only the names that could match are looked
// at. The names of copies' form that are regular files go to copyNames.
HostStatus FirstMatchesIn(int descriptor, std::span<const std::string_view> names,
                          std::span<std::string> first, std::vector<std::string>* copyNames,
                          const std::string& path) {
  std::string_view shared = names.front();
  for (const std::string_view name : names) {
    while (!SameIgnoringCase(shared, name.substr(0, shared.size()))) shared.remove_suffix(1);
  }
  return ListDirectoryCall(
      descriptor, shared,
      [&](std::string_view entry, ListedType type) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (SameIgnoringCase(entry, names[i]) && (first[i].empty() || entry < first[i])) {
            first[i] = entry;
          }
        }
        if (copyNames != nullptr && entry.starts_with(NodeDirectory::CopyNamePrefix) &&
            IsRegularFileItself(descriptor, entry, type, path)) {
          copyNames->emplace_back(entry);
        }
      },
      path);
}

}  // namespace

HostResult<NodeDirectory> NodeDirectory::Find(std::string_view nodeWord,
                                              std::string_view workName) {
  // Built by appending: g++ 12 takes "\\" + std::string for an overlapping copy (-Wrestrict).
  std::string tail(1, '\\');
  tail.append(workName);
  if (const NameRefusal refusal = RefusalOf(nodeWord, tail); refusal != NameRefusal::None) {
    HostFailure failure;
    failure.refusal = refusal;
    return failure;
  }
  PLATFORM_ASSIGN(Mounts mounts, Mounts::Read());
  NodeDirectory directory;
  directory.mounts_ = std::make_shared<const Mounts>(std::move(mounts));
  const bool asRoot = RunningAsRoot();
  // Links in the node word are followed whoever owns them, but in a run as root.
  Way way{directory.mounts_.get(), !asRoot, RunningUser(), asRoot, 0, 0};
  std::string path;
  PLATFORM_ASSIGN(Found node,
                  NodeWordDirectory(nodeWord, IsAbsoluteName(nodeWord, tail), way, path));
  way.anyLinkOwner = false;
  way.stage = Stage::Node;
  PLATFORM_ASSIGN(Found work, AsDirectory(Component(node, workName, false, way, path), path));

  directory.path_ = path;
  directory.owner_ = work.owner;
  if (asRoot && work.owner.user != 0) {
    directory.identity_ = IdentityOf(work.owner.user);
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

Way NodeDirectory::WayInside() const {
  return Way{mounts_.get(), false, RunningUser(), RunningAsRoot(),
             owner_.user,   0,     false,         Stage::Node};
}

HostStatus NodeDirectory::ListOnce() const {
  if (firstMatches_) return HostOk();
  std::array<std::string, FixedNames.size()> first;
  if (readable_) {
    const ActingAs acting(identity_.get());
    PLATFORM_TRY(FirstMatchesIn(Descriptor(), FixedNames, first, &copyNames_, path_));
  }
  firstMatches_ = std::move(first);
  return HostOk();
}

HostResult<Entry> NodeDirectory::FindEntry(std::string_view name) const {
  const std::string upper = UpperAscii(name);
  {
    const ActingAs acting(identity_.get());
    HostResult<struct stat> status =
        StatusAtCall(Descriptor(), upper.c_str(), AT_SYMLINK_NOFOLLOW, PathOf(upper));
    if (status.Succeeded()) return Entry{upper, true};
    // Refused: the directory that may not be searched is the one to name.
    if (status.Error() == EACCES) status.Failure().path = path_;
    if (status.Error() != ENOENT) return std::move(status.Failure());
  }
  std::string first;
  if (const auto* fixed = std::find(FixedNames.begin(), FixedNames.end(), upper);
      fixed != FixedNames.end()) {
    PLATFORM_TRY(ListOnce());
    first = (*firstMatches_)[static_cast<std::size_t>(fixed - FixedNames.begin())];
  } else if (readable_) {
    const ActingAs acting(identity_.get());
    const std::string_view names[] = {name};
    PLATFORM_TRY(FirstMatchesIn(Descriptor(), names, std::span(&first, 1), nullptr, path_));
  }
  if (first.empty()) return Entry{upper, false};
  return Entry{first, true};
}

HostResult<std::vector<std::string>> NodeDirectory::CopyNames() const {
  PLATFORM_TRY(ListOnce());
  return copyNames_;
}

HostResult<File> NodeDirectory::OpenFile(const std::string& entry, OpenMode mode) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  Way way = WayInside();
  HostResult<Found> found = Step(Descriptor(), entry, way, path);
  if (!found.Succeeded()) {
    HostFailure& failure = found.Failure();
    // What stands in the name's place (a refused or broken link) is no file to open.
    if (!failure.reason.empty()) return Failure(EACCES, failure.call, path, failure.reason);
    failure.path = path;
    return std::move(failure);
  }
  return RegularFileReopened(found.Value().handle.Descriptor(), found.Value().status.st_mode,
                             OpenFlags(mode), LeaseWait::Waited, path);
}

HostResult<File> NodeDirectory::OpenFileItself(const std::string& entry) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  PLATFORM_ASSIGN(const int handle, OpenAtCall(Descriptor(), entry.c_str(),
                                               O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, path));
  const File pathOnly(handle, path);
  PLATFORM_ASSIGN(const struct stat status, pathOnly.Status());
  return RegularFileReopened(pathOnly.Descriptor(), status.st_mode, O_RDONLY, LeaseWait::NotWaited,
                             path);
}

HostResult<File> NodeDirectory::RegularFileReopened(int descriptor, mode_t mode, int access,
                                                    LeaseWait leaseWait,
                                                    const std::string& path) const {
  if (!S_ISREG(mode)) return Failure(EACCES, "openat", path, WhatIsThere(mode));
  // The regular file looked at is reopened through its own descriptor, so
  // the file opened cannot be another one.
  return OpenThroughProc(descriptor, access, leaseWait, path, identity_);
}

HostStatus NodeDirectory::CreateEmptyFile(const std::string& entry) const {
  const ActingAs acting(identity_.get());
  const std::string path = PathOf(entry);
  PLATFORM_ASSIGN(File created, CreateNamedFile(entry, 0666));
  if (RunningAsRoot() && OwnersBelieved()) {
    PLATFORM_ASSIGN(const struct stat status, created.Status());
    if (status.st_uid != owner_.user || status.st_gid != owner_.group) {
      const AsRoot root;
      HostStatus owned = ChangeOwnerCall(created.Descriptor(), owner_.user, owner_.group, path);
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
  PLATFORM_ASSIGN(
      const int descriptor,
      OpenAtCall(Descriptor(), entry.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode, path));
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
