// The copy is made in steps, each its own function below: open the source,
// open the target's directory and take its lock, create the copy, give it the
// source's owner (as root) and permission bits, copy the bytes (copy_bytes),
// flush, name, close, rename over the target, flush the directory.
//
// Names: an unfinished copy is an O_TMPFILE file that vanishes if the program
// dies. It gets the fixed unfinished name only once it is complete and on
// disk, for the instant before the rename; the next copy removes that name if
// a killed run left it. The name is shared by every run, so the runs on one
// directory take turns: an exclusive flock on the directory, held from
// removing a leftover name to the rename and released when the directory is
// closed, or by the kernel when the holder dies. Where the file system has no
// flock the copy goes on without it.
//
// Where O_TMPFILE is not supported (FUSE, sshfs) the copy must be built under
// a name, and that name is one of the run's own (the unfinished name, a dot
// and random letters): a name shared while a copy is being written could let
// one run rename another's half-written file over the target on a network file
// system where the lock does not reach the other machine. Names of this form
// left by killed runs are removed by the next such copy.
#include "copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "copy_bytes.hpp"
#include "file.hpp"

namespace platform {

namespace {

using CopyResult = HostResult<CopyMade>;
const std::string UnfinishedName(UnfinishedCopyName);
const std::string OwnNamePrefix = UnfinishedName + ".";

CopyResult Failed(std::string_view step, int hostError, std::string path) {
  return CopyResult::Failed(hostError, std::move(path), step);
}

struct Source {
  File file;
  struct stat status {};
};

// Opened as the event file is (a regular file, through no other user's link),
// so that a link swapped in after the event file was opened cannot make a run
// as root copy a file of root's into the node's directory.
HostResult<Source> OpenSource(const std::string& path) {
  HostResult<File> opened = OpenRegularFile(path, Access::ReadOnly);
  if (!opened.Succeeded()) return HostResult<Source>::Failed(opened.Failure());
  Source source{std::move(opened.Value()), {}};
  if (::fstat(source.file.Descriptor(), &source.status) != 0) {
    return HostResult<Source>::Failed(errno, path);
  }
  return HostResult<Source>::Ok(std::move(source));
}

// The target's directory, its path, and whether it was opened for reading:
// only then can it be locked, listed and flushed (a directory the user may
// write but not read is opened as a path only).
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

// Removes the own names that killed runs left. Such a name is no obstacle
// to this copy, so one that cannot be listed or removed is left as it is.
void ClearOwnNamesLeft(const Directory& directory) {
  if (!directory.readable) return;
  const int listing = ::fcntl(directory.Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (name.size() > OwnNamePrefix.size() && name.starts_with(OwnNamePrefix)) {
      ::unlinkat(directory.Descriptor(), entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

// A name for this run alone: the unfinished name, a dot and 16 random letters.
std::string OwnName() {
  std::array<unsigned char, 8> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t more = ::getrandom(random.data() + got, random.size() - got, 0);
    if (more < 0 && errno == EINTR) continue;
    if (more <= 0) break;
    got += static_cast<std::size_t>(more);
  }
  if (got < random.size()) {
    // No random source: the process and the moment are unique enough on one
    // machine, and the creation is exclusive in any case.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto mixed = (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U ^
                       static_cast<std::uint64_t>(now.tv_nsec);
    for (std::size_t i = 0; i < random.size(); ++i) {
      random[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
  }
  std::string name = OwnNamePrefix;
  for (const unsigned char byte : random) {
    name += static_cast<char>('A' + (byte >> 4));
    name += static_cast<char>('A' + (byte & 0x0F));
  }
  return name;
}

// The copy's file and the name it has in the directory; empty while unnamed.
struct Copy {
  File file;
  std::string name;
};

HostResult<Copy> CreateCopy(const Directory& directory, mode_t permissions) {
  HostResult<File> created =
      OpenAt(directory.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
  const int error = created.Error();
  if (created.Succeeded()) return HostResult<Copy>::Ok({std::move(created.Value()), {}});
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
    return HostResult<Copy>::Failed(error, directory.path);
  }
  ClearOwnNamesLeft(directory);
  std::string name = OwnName();
  created = OpenAt(directory.Descriptor(), name,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (!created.Succeeded()) {
    return HostResult<Copy>::Failed(created.Error(), directory.PathOf(name));
  }
  return HostResult<Copy>::Ok({std::move(created.Value()), std::move(name)});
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

// Writes the copy out, names it and closes it. On failure its name is removed.
CopyResult FinishCopy(const Source& source, Copy& copy, const Directory& directory) {
  auto fail = [&](std::string_view step, int error) {
    const std::string& name = copy.name.empty() ? UnfinishedName : copy.name;
    if (!copy.name.empty()) ::unlinkat(directory.Descriptor(), copy.name.c_str(), 0);
    return Failed(step, error, directory.PathOf(name));
  };
  if (const int error = GiveOwner(copy.file, source.status); error != 0) {
    return fail(copystep::GiveOwner, error);
  }
  if (const int error = SetPermissions(copy.file, source.status); error != 0) {
    return fail(copystep::CreateCopy, error);
  }
  if (const HostStatus copied =
          CopyFileBytes(source.file.Descriptor(), copy.file.Descriptor(), source.status.st_size);
      !copied.Succeeded()) {
    return fail(copystep::CopyBytes, copied.Error());
  }
  if (const int error = Flush(copy.file.Descriptor()); error != 0) {
    return fail(copystep::Flush, error);
  }
  if (copy.name.empty()) {
    if (const int error = NameUnnamed(copy.file, directory); error != 0) {
      return fail(copystep::NameCopy, error);
    }
    copy.name = UnfinishedName;
  }
  // A network file system may tell a delayed write error only here.
  if (const HostStatus closed = copy.file.Close(); !closed.Succeeded()) {
    return fail(copystep::Close, closed.Error());
  }
  return CopyResult::Ok(CopyMade::Copied);
}

// Renames the finished copy over the target and makes the rename last.
CopyResult Replace(const Directory& directory, const std::string& copyName,
                   const std::string& targetEntry) {
  if (::renameat(directory.Descriptor(), copyName.c_str(), directory.Descriptor(),
                 targetEntry.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory.Descriptor(), copyName.c_str(), 0);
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
  return Replace(into, copy.Value().name, targetEntry);
}

}  // namespace platform
