// The host file calls behind File, and the opens that honour the link rule:
// the event file and its directory are opened by descriptor, one component
// at a time, so that what was checked is what is used.
#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace platform {

File::File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

File::~File() { [[maybe_unused]] const HostStatus ignored = Close(); }

HostStatus File::Close() {
  if (descriptor_ < 0) return HostOk();
  // After close() the descriptor is gone even on EINTR, so it is never retried;
  // EINTR is no failure of the file.
  const int closed = ::close(std::exchange(descriptor_, -1));
  if (closed != 0 && errno != EINTR) return HostStatus::Failed(errno);
  return HostOk();
}

namespace {

// EBADF from a read or write on an open descriptor means the file was opened
// only for the other direction: the host refused that access, so it is
// reported as refused access, in words that say so.
int RefusedDirection(int hostError, int descriptor) {
  if (hostError == EBADF && ::fcntl(descriptor, F_GETFL) >= 0) return EACCES;
  return hostError;
}

}  // namespace

HostResult<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::byte> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(descriptor_, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return HostResult<std::size_t>::Failed(RefusedDirection(errno, descriptor_));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return HostResult<std::size_t>::Ok(done);
}

HostStatus File::WriteAt(std::int64_t offset, std::span<const std::byte> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::pwrite(descriptor_, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      return HostStatus::Failed(RefusedDirection(errno, descriptor_));
    }
    if (put == 0) return HostStatus::Failed(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  return HostOk();
}

HostResult<std::int64_t> File::Length() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return HostResult<std::int64_t>::Failed(errno);
  return HostResult<std::int64_t>::Ok(status.st_size);
}

HostStatus File::Truncate(std::int64_t length) const {
  while (::ftruncate(descriptor_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno);
  }
  return HostOk();
}

namespace {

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

}  // namespace

HostResult<File> OpenAt(int directory, const std::string& path, int flags, unsigned mode) {
  int descriptor = -1;
  do {
    descriptor = ::openat(directory, path.c_str(), flags, static_cast<mode_t>(mode));
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return HostResult<File>::Failed(errno, path);
  return HostResult<File>::Ok(File(descriptor));
}

bool MayFollowLinkOwnedBy(unsigned owner) { return owner == 0 || owner == ::geteuid(); }

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What an open that honours the link rule must find.
enum class Kind { Directory, RegularFile };

bool IsKind(const struct stat& status, Kind kind) {
  return kind == Kind::Directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

// A path split at its last "/": the directory holding the entry ("." when the
// path has none) and the entry.
struct PathParts {
  std::string directory;
  std::string entry;
};

PathParts SplitLast(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  const std::string_view directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  const std::string_view entry = path.substr(slash + 1);
  return {std::string(directory), std::string(entry.empty() ? std::string_view(".") : entry)};
}

// Opens name in the directory descriptor. A symbolic link there is followed
// only when MayFollowLinkOwnedBy allows it, and a link that leads nowhere (or
// round in a loop) is refused, so nothing is reached or created through it.
// The kind is checked before opening (a FIFO or device is not even opened) and
// again on what was opened. After an open through a link, the name must still
// be that same link and still lead to the file opened: a link swapped in
// meanwhile is caught. Every refusal is EACCES, naming path.
HostResult<File> OpenHonouringLinks(int directory, const std::string& name, int flags, Kind kind,
                                    const std::string& path) {
  using Result = HostResult<File>;
  struct stat entry {};
  if (::fstatat(directory, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return Result::Failed(errno, path);
  const bool isLink = S_ISLNK(entry.st_mode);
  struct stat target = entry;
  if (isLink) {
    if (!MayFollowLinkOwnedBy(entry.st_uid)) return Result::Failed(EACCES, path);
    if (::fstatat(directory, name.c_str(), &target, 0) != 0) {
      const int error = errno;
      return Result::Failed(error == ENOENT || error == ELOOP ? EACCES : error, path);
    }
  }
  if (!IsKind(target, kind)) return Result::Failed(EACCES, path);

  Result opened = OpenAt(directory, name, flags | (isLink ? 0 : O_NOFOLLOW));
  if (!opened.Succeeded()) {
    // ELOOP: a link was put in the place of what was no link; ENOENT through
    // a link: it leads nowhere now.
    const int error = opened.Error();
    return Result::Failed(error == ELOOP || (isLink && error == ENOENT) ? EACCES : error, path);
  }
  struct stat got {};
  if (::fstat(opened.Value().Descriptor(), &got) != 0) return Result::Failed(errno, path);
  if (!IsKind(got, kind)) return Result::Failed(EACCES, path);
  if (isLink) {
    struct stat linkAfter {};
    struct stat targetAfter {};
    if (::fstatat(directory, name.c_str(), &linkAfter, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(directory, name.c_str(), &targetAfter, 0) != 0 || !SameFile(linkAfter, entry) ||
        !SameFile(targetAfter, got)) {
      return Result::Failed(EACCES, path);
    }
  }
  return opened;
}

// The directory holding an entry, opened as a place to look names up in. Its
// last component is the one the program adds (NWORK), where the link rule
// holds; the components above it are the node word's, followed as typed.
HostResult<File> OpenHolder(const std::string& directory) {
  const PathParts outer = SplitLast(directory);
  HostResult<File> above = OpenAt(AT_FDCWD, outer.directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!above.Succeeded()) return above;
  return OpenHonouringLinks(above.Value().Descriptor(), outer.entry,
                            O_PATH | O_DIRECTORY | O_CLOEXEC, Kind::Directory, directory);
}

// Gives a file just created by root the owner and group of its directory.
HostStatus GiveToDirectoryOwner(const File& directory, const File& file) {
  struct stat holder {};
  struct stat created {};
  if (::fstat(directory.Descriptor(), &holder) != 0 || ::fstat(file.Descriptor(), &created) != 0) {
    return HostStatus::Failed(errno);
  }
  // Where the owner is already right (a file system that fixes owners by its
  // mount options) nothing is changed, as such a system refuses chown.
  if (created.st_uid == holder.st_uid && created.st_gid == holder.st_gid) return HostOk();
  while (::fchown(file.Descriptor(), holder.st_uid, holder.st_gid) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno);
  }
  return HostOk();
}

// Removes the entry that was just created, if it is still the file created.
void RemoveCreated(const File& directory, const std::string& name, const File& file) {
  struct stat created {};
  struct stat entry {};
  if (::fstat(file.Descriptor(), &created) == 0 &&
      ::fstatat(directory.Descriptor(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(created, entry)) {
    // A failed removal leaves an empty file, which a later run opens as it is.
    [[maybe_unused]] const int ignored = ::unlinkat(directory.Descriptor(), name.c_str(), 0);
  }
}

}  // namespace

HostResult<File> OpenRegularFile(const std::string& path, Access access) {
  const PathParts parts = SplitLast(path);
  HostResult<File> directory = OpenHolder(parts.directory);
  if (!directory.Succeeded()) return directory;
  HostResult<File> opened = OpenHonouringLinks(
      directory.Value().Descriptor(), parts.entry,
      OpenFlags(access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, Kind::RegularFile, path);
  if (!opened.Succeeded()) return opened;
  // Opened without blocking so that nothing could hang the open; reads and
  // writes of a regular file block as usual.
  const int descriptor = opened.Value().Descriptor();
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return HostResult<File>::Failed(errno, path);
  }
  return opened;
}

HostStatus CreateEmptyFile(const std::string& path) {
  const PathParts parts = SplitLast(path);
  const HostResult<File> directory = OpenHolder(parts.directory);
  if (!directory.Succeeded()) return HostStatus::Failed(directory.Failure());
  HostResult<File> created =
      OpenAt(directory.Value().Descriptor(), parts.entry,
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (!created.Succeeded()) return HostStatus::Failed(created.Error(), path);
  File& file = created.Value();
  if (::geteuid() == 0) {
    const HostStatus owned = GiveToDirectoryOwner(directory.Value(), file);
    if (!owned.Succeeded()) {
      RemoveCreated(directory.Value(), parts.entry, file);
      return HostStatus::Failed(owned.Error(), path);
    }
  }
  const HostStatus closed = file.Close();
  if (!closed.Succeeded()) return HostStatus::Failed(closed.Error(), path);
  return HostOk();
}

}  // namespace platform
