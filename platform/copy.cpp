// The copy uses the kernel's in-place copy (copy_file_range) and falls back to
// a fixed-size buffer where the file systems cannot do that; memory never
// grows with the file. An unfinished copy is an O_TMPFILE file that vanishes
// if the program dies; only for the instant between naming it and renaming
// it does it have a name, and the next copy removes a name left from then.
// Where O_TMPFILE is not supported the copy is built under that name directly.
#include "copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "file.hpp"

namespace platform {

namespace {

const std::string UnfinishedName(UnfinishedCopyName);

CopyOutcome Failed(CopyStep step, int hostError) { return {false, step, hostError}; }

int OpenRetrying(int directory, const char* path, int flags, mode_t mode = 0) {
  int descriptor = -1;
  do {
    descriptor = ::openat(directory, path, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// 0 on success, otherwise errno.
int CopyBytes(int source, int target) {
  bool inKernel = true;
  while (inKernel) {
    const ssize_t moved = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    inKernel = false;
  }
  // copy_file_range moved nothing before failing over, but be exact about where to go on.
  const off_t done = ::lseek(target, 0, SEEK_CUR);
  if (done < 0 || ::lseek(source, done, SEEK_SET) < 0) return errno;
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t put =
          ::write(target, buffer.data() + written, static_cast<std::size_t>(got) - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      if (put == 0) return ENOSPC;
      written += static_cast<std::size_t>(put);
    }
  }
}

// Gives the unnamed copy the unfinished name; 0 on success, otherwise errno.
int NameUnnamed(int copy, int directory) {
  if (::unlinkat(directory, UnfinishedName.c_str(), 0) != 0 && errno != ENOENT) return errno;
  if (::linkat(copy, "", directory, UnfinishedName.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Linking by descriptor needs a privilege; the /proc link of the descriptor does not.
  const std::string viaProc = "/proc/self/fd/" + std::to_string(copy);
  if (::linkat(AT_FDCWD, viaProc.c_str(), directory, UnfinishedName.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    return 0;
  }
  return errno;
}

}  // namespace

CopyOutcome CopyAtomically(const std::string& sourcePath, const std::string& targetDirectory,
                           const std::string& targetEntry) {
  const int sourceDescriptor =
      OpenRetrying(AT_FDCWD, sourcePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (sourceDescriptor < 0) return Failed(CopyStep::OpenSource, errno);
  const File source(sourceDescriptor);
  struct stat sourceStatus {};
  if (::fstat(source.Descriptor(), &sourceStatus) != 0) return Failed(CopyStep::OpenSource, errno);
  if (!S_ISREG(sourceStatus.st_mode)) return Failed(CopyStep::OpenSource, EACCES);
  const mode_t permissions = sourceStatus.st_mode & 0777;

  const std::string directoryPath = targetDirectory.empty() ? "." : targetDirectory;
  const int directoryDescriptor =
      OpenRetrying(AT_FDCWD, directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directoryDescriptor < 0) return Failed(CopyStep::CreateCopy, errno);
  const File directory(directoryDescriptor);

  bool named = false;
  int copyDescriptor =
      OpenRetrying(directory.Descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
  if (copyDescriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    if (::unlinkat(directory.Descriptor(), UnfinishedName.c_str(), 0) != 0 && errno != ENOENT) {
      return Failed(CopyStep::CreateCopy, errno);
    }
    copyDescriptor =
        OpenRetrying(directory.Descriptor(), UnfinishedName.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    named = copyDescriptor >= 0;
  }
  if (copyDescriptor < 0) return Failed(CopyStep::CreateCopy, errno);
  File copy(copyDescriptor);

  auto fail = [&](CopyStep step, int hostError) {
    if (named) ::unlinkat(directory.Descriptor(), UnfinishedName.c_str(), 0);
    return Failed(step, hostError);
  };

  if (::fchmod(copy.Descriptor(), permissions) != 0) return fail(CopyStep::CreateCopy, errno);
  if (const int error = CopyBytes(source.Descriptor(), copy.Descriptor()); error != 0) {
    return fail(CopyStep::CopyBytes, error);
  }
  while (::fsync(copy.Descriptor()) != 0) {
    if (errno != EINTR) return fail(CopyStep::Flush, errno);
  }
  if (!named) {
    if (const int error = NameUnnamed(copy.Descriptor(), directory.Descriptor()); error != 0) {
      return fail(CopyStep::Replace, error);
    }
    named = true;
  }
  copy.Close();
  if (::renameat(directory.Descriptor(), UnfinishedName.c_str(), directory.Descriptor(),
                 targetEntry.c_str()) != 0) {
    return fail(CopyStep::Replace, errno);
  }
  // The rename is only lasting once the directory is on disk too; a directory
  // that cannot be opened for that leaves it to the file system.
  const int directorySync =
      OpenRetrying(AT_FDCWD, directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directorySync >= 0) {
    const File syncing(directorySync);
    while (::fsync(syncing.Descriptor()) != 0 && errno == EINTR) {
    }
  }
  return {true, CopyStep::OpenSource, 0};
}

}  // namespace platform
