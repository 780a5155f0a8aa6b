// The copy is made in steps, each its own function below: open the source,
// open the target's directory and take its lock, create the copy, give it the
// source's owner (as root) and permission bits, copy the bytes, flush, name,
// close, rename over the target, flush the directory.
//
// Bytes: only the source's data extents are copied (SEEK_DATA/SEEK_HOLE) and
// the length is set last, so a sparse file keeps its holes; each extent goes
// through the kernel's in-place copy (copy_file_range), falling back to a
// fixed-size buffer where the file systems cannot do that. Memory never grows
// with the file.
//
// Names: an unfinished copy is an O_TMPFILE file that vanishes if the program
// dies; only for the instant between naming it and renaming it does it have a
// name, which the next copy removes. Where O_TMPFILE is not supported the copy
// is built under that name directly. That one name is shared by every run, so
// the runs on one directory take turns: an exclusive flock on the directory,
// held from removing a leftover name to the rename and released when the
// directory is closed, or by the kernel when the holder dies. Where the file
// system has no flock the copy goes on without it.
#include "copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "file.hpp"

namespace platform {

namespace {

using CopyResult = HostResult<CopyMade>;
const std::string UnfinishedName(UnfinishedCopyName);

CopyResult Failed(std::string_view step, int hostError, std::string path) {
  return CopyResult::Failed(hostError, std::move(path), step);
}

struct Source {
  File file;
  struct stat status {};
};

HostResult<Source> OpenSource(const std::string& path) {
  HostResult<File> opened = OpenAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened.Succeeded()) return HostResult<Source>::Failed(opened.Failure());
  Source source{std::move(opened.Value()), {}};
  if (::fstat(source.file.Descriptor(), &source.status) != 0) {
    return HostResult<Source>::Failed(errno, path);
  }
  if (!S_ISREG(source.status.st_mode)) return HostResult<Source>::Failed(EACCES, path);
  return HostResult<Source>::Ok(std::move(source));
}

// The target's directory, its path, and whether it was opened for reading:
// only then can it be locked and flushed (a directory the user may write but
// not read is opened as a path only).
struct Directory {
  File file;
  std::string path;
  bool readable = false;

  [[nodiscard]] int Descriptor() const { return file.Descriptor(); }
  [[nodiscard]] std::string PathOf(const std::string& entry) const { return path + "/" + entry; }
};

HostResult<Directory> OpenDirectory(const std::string& path) {
  Directory directory{{}, path.empty() ? "." : path, true};
  HostResult<File> opened = OpenAt(AT_FDCWD, directory.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened.Succeeded() && opened.Error() == EACCES) {
    directory.readable = false;
    opened = OpenAt(AT_FDCWD, directory.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (!opened.Succeeded()) return HostResult<Directory>::Failed(opened.Failure());
  directory.file = std::move(opened.Value());
  return HostResult<Directory>::Ok(std::move(directory));
}

// Waits for the directory's lock. Where the file system cannot lock
// (ENOLCK, EOPNOTSUPP, ...) the copy goes on unlocked: it is then as safe as
// a copy made alone, and only runs at the very same moment can collide.
void Lock(const Directory& directory) {
  if (!directory.readable) return;
  while (::flock(directory.Descriptor(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether the target is the source itself, under another name or through a
// hard link; a link at the target is not followed, since the copy replaces it.
bool IsSource(const Directory& directory, const std::string& entry, const struct stat& source) {
  struct stat target {};
  if (::fstatat(directory.Descriptor(), entry.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;  // missing or unreachable: the rename will tell
  }
  return target.st_dev == source.st_dev && target.st_ino == source.st_ino;
}

// 0 when the unfinished name is free, otherwise errno.
int ClearUnfinished(const Directory& directory) {
  if (::unlinkat(directory.Descriptor(), UnfinishedName.c_str(), 0) == 0 || errno == ENOENT) {
    return 0;
  }
  return errno;
}

// The copy's file; named when it had to be created under the unfinished name.
struct Copy {
  File file;
  bool named = false;
};

HostResult<Copy> CreateCopy(const Directory& directory, mode_t permissions) {
  HostResult<File> created =
      OpenAt(directory.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
  const int error = created.Error();
  if (created.Succeeded()) return HostResult<Copy>::Ok({std::move(created.Value()), false});
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
    return HostResult<Copy>::Failed(error, directory.path);
  }
  created = OpenAt(directory.Descriptor(), UnfinishedName,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (!created.Succeeded()) {
    return HostResult<Copy>::Failed(created.Error(), directory.PathOf(UnfinishedName));
  }
  return HostResult<Copy>::Ok({std::move(created.Value()), true});
}

// 0 on success, otherwise errno. Runs as root hand the copy to the source's
// owner and group, so the node's own account can go on using it.
int GiveOwner(const File& copy, const struct stat& source) {
  if (::geteuid() != 0 || ::fchown(copy.Descriptor(), source.st_uid, source.st_gid) == 0) return 0;
  return errno;
}

// 0 on success, otherwise errno. The creation's bits were cut by the umask;
// these are the source's (after any change of owner, which may clear some).
int SetPermissions(const File& copy, const struct stat& source) {
  return ::fchmod(copy.Descriptor(), source.st_mode & 0777) == 0 ? 0 : errno;
}

// Copies count bytes at offset through a fixed buffer; the bytes copied (fewer
// only at the end of the source), or -errno.
std::int64_t CopyThroughBuffer(int source, int target, off_t offset, std::int64_t count) {
  std::array<char, std::size_t{64} * 1024> buffer{};
  std::int64_t done = 0;
  while (done < count) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::pread(source, buffer.data(), wanted, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return done;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t put =
          ::pwrite(target, buffer.data() + written, static_cast<std::size_t>(got) - written,
                   offset + done + static_cast<off_t>(written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return -errno;
      if (put == 0) return -ENOSPC;
      written += static_cast<std::size_t>(put);
    }
    done += got;
  }
  return done;
}

// Copies count bytes at offset, in the kernel while it can; as above.
std::int64_t CopyRange(int source, int target, off_t offset, std::int64_t count, bool& inKernel) {
  std::int64_t done = 0;
  while (inKernel && done < count) {
    off_t from = offset + done;
    off_t to = from;
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t moved = ::copy_file_range(source, &from, target, &to, chunk, 0);
    if (moved > 0) {
      done += moved;
    } else if (moved == 0) {
      return done;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      inKernel = false;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  if (done == count) return done;
  const std::int64_t rest = CopyThroughBuffer(source, target, offset + done, count - done);
  return rest < 0 ? rest : done + rest;
}

// The next data extent at or after offset, as [start, end); start == length
// when only a hole is left. A file system without SEEK_DATA is all data.
int NextExtent(int source, off_t offset, off_t length, off_t& start, off_t& end) {
  start = ::lseek(source, offset, SEEK_DATA);
  if (start < 0 && errno == ENXIO) {
    start = end = length;
    return 0;
  }
  if (start < 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  if (start < 0) {
    start = offset;
    end = length;
    return 0;
  }
  end = ::lseek(source, start, SEEK_HOLE);
  if (end < 0) return errno;
  start = std::min(start, length);
  end = std::min(end, length);
  return 0;
}

// 0 on success, otherwise errno. The source's length is taken at the start;
// a source that ends sooner is copied as far as it goes.
int CopyBytes(const Source& source, const File& copy) {
  const int from = source.file.Descriptor();
  const int to = copy.Descriptor();
  off_t length = source.status.st_size;
  bool inKernel = true;
  for (off_t offset = 0; offset < length;) {
    off_t start = 0;
    off_t end = 0;
    if (const int error = NextExtent(from, offset, length, start, end); error != 0) return error;
    if (start >= end) break;
    const std::int64_t copied = CopyRange(from, to, start, end - start, inKernel);
    if (copied < 0) return static_cast<int>(-copied);
    if (copied < end - start) length = start + copied;
    offset = start + copied;
  }
  while (::ftruncate(to, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// 0 on success, otherwise errno.
int Flush(int descriptor) {
  while (::fsync(descriptor) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Gives the unnamed copy the unfinished name; 0 on success, otherwise errno.
int NameUnnamed(const File& copy, const Directory& directory) {
  if (::linkat(copy.Descriptor(), "", directory.Descriptor(), UnfinishedName.c_str(),
               AT_EMPTY_PATH) == 0) {
    return 0;
  }
  // Linking by descriptor needs a privilege; the /proc link of the descriptor does not.
  const std::string viaProc = "/proc/self/fd/" + std::to_string(copy.Descriptor());
  if (::linkat(AT_FDCWD, viaProc.c_str(), directory.Descriptor(), UnfinishedName.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

// Writes the copy out, names it and closes it. On failure the name is removed.
CopyResult FinishCopy(const Source& source, Copy& copy, const Directory& directory) {
  const std::string copyPath = directory.PathOf(UnfinishedName);
  auto fail = [&](std::string_view step, int error) {
    if (copy.named) ::unlinkat(directory.Descriptor(), UnfinishedName.c_str(), 0);
    return Failed(step, error, copyPath);
  };
  if (const int error = GiveOwner(copy.file, source.status); error != 0) {
    return fail(copystep::GiveOwner, error);
  }
  if (const int error = SetPermissions(copy.file, source.status); error != 0) {
    return fail(copystep::CreateCopy, error);
  }
  if (const int error = CopyBytes(source, copy.file); error != 0) {
    return fail(copystep::CopyBytes, error);
  }
  if (const int error = Flush(copy.file.Descriptor()); error != 0) {
    return fail(copystep::Flush, error);
  }
  if (!copy.named) {
    if (const int error = NameUnnamed(copy.file, directory); error != 0) {
      return fail(copystep::NameCopy, error);
    }
    copy.named = true;
  }
  // A network file system may tell a delayed write error only here.
  if (const HostStatus closed = copy.file.Close(); !closed.Succeeded()) {
    return fail(copystep::Close, closed.Error());
  }
  return CopyResult::Ok(CopyMade::Copied);
}

// Renames the finished copy over the target and makes the rename last.
CopyResult Replace(const Directory& directory, const std::string& targetEntry) {
  if (::renameat(directory.Descriptor(), UnfinishedName.c_str(), directory.Descriptor(),
                 targetEntry.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory.Descriptor(), UnfinishedName.c_str(), 0);
    return Failed(copystep::Replace, error, directory.PathOf(targetEntry));
  }
  // A file system that cannot flush a directory (EINVAL) keeps it by itself.
  if (directory.readable) {
    const int error = Flush(directory.Descriptor());
    if (error != 0 && error != EINVAL && error != EROFS) {
      return Failed(copystep::FlushDirectory, error, directory.path);
    }
  }
  return CopyResult::Ok(CopyMade::Copied);
}

}  // namespace

CopyResult CopyAtomically(const std::string& sourcePath, const std::string& targetDirectory,
                          const std::string& targetEntry) {
  HostResult<Source> source = OpenSource(sourcePath);
  if (!source.Succeeded()) return Failed(copystep::OpenSource, source.Error(), sourcePath);
  HostResult<Directory> directory = OpenDirectory(targetDirectory);
  if (!directory.Succeeded()) {
    return Failed(copystep::CreateCopy, directory.Error(), directory.Failure().path);
  }
  const Directory& into = directory.Value();
  if (IsSource(into, targetEntry, source.Value().status)) return CopyResult::Ok(CopyMade::SameFile);

  Lock(into);
  if (const int error = ClearUnfinished(into); error != 0) {
    return Failed(copystep::ClearUnfinished, error, into.PathOf(UnfinishedName));
  }
  HostResult<Copy> copy = CreateCopy(into, source.Value().status.st_mode & 0777);
  if (!copy.Succeeded()) return Failed(copystep::CreateCopy, copy.Error(), copy.Failure().path);
  if (CopyResult finished = FinishCopy(source.Value(), copy.Value(), into); !finished.Succeeded()) {
    return finished;
  }
  return Replace(into, targetEntry);
}

}  // namespace platform
