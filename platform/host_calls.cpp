// The host calls of the file part, each in one place. EINTR is retried for
// every call that can be repeated without harm; close(2) is not, since the
// descriptor is gone whatever it returns.
#include "platform/host_calls.hpp"

#include "platform/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

namespace {

// Runs call until it does not fail with EINTR; its last result.
template <typename Call>
auto Retried(Call call) {
  // The call must return a negative number on failure and set errno. errno is looked at only after
  // such a result, since a successful call may leave an old value in it.
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// EBADF from a read or write on an open descriptor means the file was opened
// only for the other direction: the host refused that access.
int RefusedDirection(int hostError, int descriptor) {
  // The second call tells two cases apart: a descriptor that still answers F_GETFL is open, so
  // EBADF was about its access mode and becomes EACCES. One that does not answer is really closed,
  // and EBADF stands.
  if (hostError == EBADF && ::fcntl(descriptor, F_GETFL) >= 0) return EACCES;
  return hostError;
}

// The most room a path or a user's entry is given: 64 KiB.
constexpr std::size_t LongestAsked = std::size_t{1} << 16;

// The byte that a backup copy's lock covers: far past any record, so no
// other program's lock on a record meets it.
constexpr off_t LockedByte = static_cast<off_t>(LLONG_MAX - 1);

}  // namespace

HostResult<int> OpenAtCall(int directory, const char* name, int flags, unsigned mode,
                           const std::string& path) {
  // The mode matters only when flags can create a file, and the process's umask still applies to
  // it.
  const int descriptor =
      Retried([&] { return ::openat(directory, name, flags, static_cast<mode_t>(mode)); });
  if (descriptor < 0) return FailedCall("openat", path);
  return descriptor;
}

HostResult<int> StatusFlagsCall(int descriptor, const std::string& path) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return FailedCall("fcntl", path);
  return flags;
}

HostStatus SetBlockingCall(int descriptor, const std::string& path) {
  // The flags are read first because F_SETFL replaces the whole set: writing 0 would also drop
  // others, such as O_APPEND.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return FailedCall("fcntl", path);
  }
  return HostOk();
}

HostStatus CloseCall(int descriptor, const std::string& path) {
  // EINTR counts as success, because the descriptor is already released and a second close could
  // hit a number that another open has since been given.
  if (::close(descriptor) != 0 && errno != EINTR) return FailedCall("close", path);
  return HostOk();
}

HostStatus CloseDuplicateCall(int descriptor, const std::string& path) {
  // The duplicate shares the open file description, whose locks last until its final descriptor is
  // closed. Closing this one therefore releases none of them.
  const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return FailedCall("fcntl", path);
  return CloseCall(duplicate, path);
}

HostResult<struct stat> StatusCall(int descriptor, const std::string& path) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return FailedCall("fstat", path);
  return status;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Both numbers are needed, since inode numbers repeat from one file system to another. An inode
  // number can also be reused after its file is deleted, so the answer is firm only while one of
  // the files is kept open.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ThroughProc(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

HostResult<struct stat> StatusAtCall(int directory, const char* name, int flags,
                                     const std::string& path) {
  struct stat status {};
  if (Retried([&] { return ::fstatat(directory, name, &status, flags); }) != 0) {
    return FailedCall("fstatat", path);
  }
  return status;
}

HostResult<std::string> ReadLinkCall(int descriptor, const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    // The empty name makes the call read the link that the descriptor itself stands for.
    const ssize_t got = ::readlinkat(descriptor, "", buffer.data(), buffer.size());
    if (got < 0) return FailedCall("readlinkat", path);
    // readlinkat cuts a long target short without an error and adds no final NUL. A result that
    // fills the buffer may thus be incomplete: 256 bytes in a buffer of 256 is read again with
    // 512, while 255 is known to be whole.
    if (static_cast<std::size_t>(got) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(got));
    }
    // Tested before doubling, so a buffer of 65536 still grows once, to 131072; a target that
    // fills that one fails.
    if (buffer.size() > 65536) return Failure(ENAMETOOLONG, "readlinkat", path);
    buffer.resize(buffer.size() * 2);
  }
}

HostResult<std::size_t> ReadAtCall(int descriptor, std::int64_t offset, std::span<std::byte> buffer,
                                   const std::string& path) {
  std::size_t done = 0;
  // An empty buffer makes no host call and gives 0. On an error after some bytes, the count is
  // dropped and only the failure is returned.
  while (done < buffer.size()) {
    const ssize_t got = Retried([&] {
      return ::pread(descriptor, buffer.data() + done, buffer.size() - done,
                     static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
    if (got < 0) return Failure(RefusedDirection(errno, descriptor), "pread", path);
    // pread gives 0 at the end of the file, which is the one way to return fewer bytes than asked.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

HostStatus WriteAtCall(int descriptor, std::int64_t offset, std::span<const std::byte> data,
                       const std::string& path) {
  std::size_t done = 0;
  // Each round goes on where the last one stopped: for 10 bytes at offset 100, a first write of 6
  // is followed by one of 4 bytes at offset 106. A failure does not undo what was already stored,
  // and empty data succeeds without a host call.
  while (done < data.size()) {
    const ssize_t put = Retried([&] {
      return ::pwrite(descriptor, data.data() + done, data.size() - done,
                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    });
    if (put < 0) return Failure(RefusedDirection(errno, descriptor), "pwrite", path);
    // Without this, a write that stores 0 bytes would leave done unchanged and the loop would
    // never end.
    if (put == 0) return Failure(ENOSPC, "pwrite", path);
    done += static_cast<std::size_t>(put);
  }
  return HostOk();
}

HostStatus TruncateCall(int descriptor, std::int64_t length, const std::string& path) {
  if (Retried([&] { return ::ftruncate(descriptor, static_cast<off_t>(length)); }) != 0) {
    return FailedCall("ftruncate", path);
  }
  return HostOk();
}

HostStatus ChangeOwnerCall(int descriptor, uid_t owner, gid_t group, const std::string& path) {
  // An owner or group of -1 leaves that ID as it is.
  if (Retried([&] { return ::fchown(descriptor, owner, group); }) != 0) {
    return FailedCall("fchown", path);
  }
  return HostOk();
}

HostStatus ChangeModeCall(int descriptor, mode_t mode, const std::string& path) {
  if (Retried([&] { return ::fchmod(descriptor, mode); }) != 0) return FailedCall("fchmod", path);
  return HostOk();
}

HostStatus SyncCall(int descriptor, const std::string& path) {
  if (Retried([&] { return ::fsync(descriptor); }) != 0) return FailedCall("fsync", path);
  return HostOk();
}

HostStatus SyncDataCall(int descriptor, const std::string& path) {
  if (Retried([&] { return ::fdatasync(descriptor); }) != 0) return FailedCall("fdatasync", path);
  return HostOk();
}

HostStatus UnlinkAtCall(int directory, const char* name, const std::string& path) {
  // The flag 0 limits this to non-directories; removing a directory would need AT_REMOVEDIR.
  if (Retried([&] { return ::unlinkat(directory, name, 0); }) != 0) {
    return FailedCall("unlinkat", path);
  }
  return HostOk();
}

HostStatus RenameAtCall(int directory, const char* from, const char* to, const std::string& path) {
  // Both names are looked up in the same open directory, so the rename stays right even if that
  // directory's own path changes meanwhile. An existing file called to is replaced in one step.
  if (Retried([&] { return ::renameat(directory, from, directory, to); }) != 0) {
    return FailedCall("renameat", path);
  }
  return HostOk();
}

HostStatus LinkOpenFileCall(int file, int directory, const char* name, const std::string& path) {
  // Any failure leads to the second way, not only a missing privilege, so the error reported is
  // the one from the second call. A name that already exists is not replaced: both ways fail on
  // it.
  if (Retried([&] { return ::linkat(file, "", directory, name, AT_EMPTY_PATH); }) == 0) {
    return HostOk();
  }
  // Linking by descriptor needs a privilege; the /proc link of the descriptor does not.
  const std::string viaProc = ThroughProc(file);
  if (Retried([&] {
        // AT_SYMLINK_FOLLOW is needed: without it linkat would try to link the /proc symbolic link
        // itself instead of the open file.
        return ::linkat(AT_FDCWD, viaProc.c_str(), directory, name, AT_SYMLINK_FOLLOW);
      }) != 0) {
    return FailedCall("linkat", path);
  }
  return HostOk();
}

HostStatus ChangeDirectoryCall(int descriptor, const std::string& path) {
  if (Retried([&] { return ::fchdir(descriptor); }) != 0) return FailedCall("fchdir", path);
  return HostOk();
}

HostStatus ListDirectoryCall(int descriptor, std::string_view prefix,
                             const std::function<void(std::string_view)>& take,
                             const std::string& path) {
  // closedir closes the descriptor that its stream was made from, so the stream gets a duplicate
  // and the caller's descriptor stays open.
  const int listing = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return FailedCall("fcntl", path);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    // The failure is built before the close below, which could overwrite errno.
    HostFailure failure = FailedCall("fdopendir", path);
    ::close(listing);
    return failure;
  }
  // The duplicate shares its position with the original: start at the top.
  ::rewinddir(stream);
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  // Compared byte by byte as they come, so that the many entries of a
  // crowded directory are each dropped at their first differing byte.
  const std::string folded = UpperAscii(prefix);
  while (const dirent* entry = ::readdir(stream)) {
    const char* name = entry->d_name;
    std::size_t at = 0;
    while (at < folded.size() && name[at] != '\0' && FoldAscii(name[at]) == folded[at]) ++at;
    // True only when the whole prefix matched; a shorter name stops at its NUL. An empty prefix
    // matches every entry, "." and ".." included. The name lies in readdir's buffer, so take must
    // copy it to keep it.
    if (at == folded.size()) take(name);
    // Cleared again because take may have made calls that set errno, which would look like a
    // failed readdir after the last entry.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return Failure(error, "readdir", path);
  return HostOk();
}

namespace {

// An open file description lock of type over length bytes at offset, tried
// once: taken, or what kind of lock stands in its way.
HostResult<LockAttempt> TryLockOver(int descriptor, short type, off_t offset, off_t length,
                                    const std::string& path) {
  // Zeroing the struct matters: open file description locks require l_pid to be 0, or the call
  // fails with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (Retried([&] { return ::fcntl(descriptor, F_OFD_SETLK, &lock); }) == 0) {
    return LockAttempt::Taken;
  }
  // Only these two errors mean that another lock is in the way; the rest are failures of the call
  // itself.
  if (errno != EAGAIN && errno != EACCES) return FailedCall("fcntl", path);
  // F_OFD_GETLK overwrites its argument with a lock that conflicts, so it works on a copy of the
  // request.
  struct flock holder = lock;
  if (Retried([&] { return ::fcntl(descriptor, F_OFD_GETLK, &holder); }) != 0) {
    return FailedCall("fcntl", path);
  }
  // If the other lock went away between the two calls, l_type comes back as F_UNLCK and counts as
  // HeldForWriting. A caller then tries again and does not take it for a reader's lock that may be
  // passed over.
  return holder.l_type == F_RDLCK ? LockAttempt::HeldForReading : LockAttempt::HeldForWriting;
}

}  // namespace

HostResult<LockAttempt> TryLockCall(int descriptor, const std::string& path) {
  // Covers the single byte at LLONG_MAX - 1, so the end of the range still fits in off_t.
  // TryReadLockCall must use the same byte for the two to see each other.
  return TryLockOver(descriptor, F_WRLCK, LockedByte, 1, path);
}

HostResult<LockAttempt> TryReadLockCall(int descriptor, const std::string& path) {
  return TryLockOver(descriptor, F_RDLCK, LockedByte, 1, path);
}

HostResult<LockAttempt> TryRangeLockCall(int descriptor, bool exclusive, std::int64_t offset,
                                         std::int64_t length, const std::string& path) {
  return TryLockOver(descriptor, exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset),
                     static_cast<off_t>(length), path);
}

HostStatus UnlockRangeCall(int descriptor, std::int64_t offset, std::int64_t length,
                           const std::string& path) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  // F_UNLCK goes through the same open file description command as the lock; unlocking a range
  // that is not held succeeds too.
  if (Retried([&] { return ::fcntl(descriptor, F_OFD_SETLK, &lock); }) != 0) {
    return FailedCall("fcntl", path);
  }
  return HostOk();
}

bool MountHasOption(std::string_view line, std::string_view option) {
  // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
  const auto field = [](std::string_view text, std::size_t skip) {
    // Skips that many space-separated fields; a line with too few gives an empty field, which
    // holds no option.
    for (; skip > 0; --skip) {
      const std::size_t space = text.find(' ');
      if (space == std::string_view::npos) return std::string_view();
      text.remove_prefix(space + 1);
    }
    return text.substr(0, text.find(' '));
  };
  const auto holds = [option](std::string_view options) {
    while (!options.empty()) {
      const std::size_t comma = options.find(',');
      // Whole options are compared, so "nobrl" is not found inside a longer word. Without a comma,
      // substr takes all the rest as the last option.
      if (options.substr(0, comma) == option) return true;
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
    return false;
  };
  // The number of optional tags varies, so fields after them can be counted only from this
  // separator.
  const std::size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return false;
  // In "36 35 0:45 / /mnt rw - cifs //host/share rw,nobrl", skipping 5 fields gives "rw"; skipping
  // 2 after the separator passes "cifs" and "//host/share" and gives "rw,nobrl", where the option
  // is found.
  return holds(field(line, 5)) || holds(field(line.substr(separator + 3), 2));
}

namespace {

// The line of /proc/self/mountinfo for the mount mountId, empty when none.
HostResult<std::string> MountInfoLine(std::uint64_t mountId) {
  constexpr std::string_view MountInfo = "/proc/self/mountinfo";
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(AT_FDCWD, MountInfo.data(), O_RDONLY | O_CLOEXEC,
                                                   0, std::string(MountInfo)));
  std::string table;
  std::vector<std::byte> block(1 << 16);
  HostResult<std::size_t> got = std::size_t{0};
  do {
    // Each read starts where the table so far ends. ReadAtCall fills the block unless the file has
    // ended, so a part-filled block is the last one.
    got = ReadAtCall(descriptor, static_cast<std::int64_t>(table.size()), block,
                     std::string(MountInfo));
    if (!got.Succeeded()) break;
    table.append(reinterpret_cast<const char*>(block.data()), got.Value());
  } while (got.Value() == block.size());
  // Reached after a failed read as well, since the loop breaks instead of returning; otherwise the
  // descriptor would leak.
  [[maybe_unused]] const HostStatus closed = CloseCall(descriptor, std::string(MountInfo));
  if (!got.Succeeded()) return std::move(got.Failure());
  // The trailing space keeps mount 36 from matching the line of mount 361.
  const std::string id = std::to_string(mountId) + " ";
  for (std::size_t at = 0; at < table.size();) {
    // A last line without a newline ends at the table's end; at then passes the size and the loop
    // stops.
    const std::size_t end = std::min(table.find('\n', at), table.size());
    if (table.compare(at, id.size(), id) == 0) return table.substr(at, end - at);
    at = end + 1;
  }
  return std::string();
}

}  // namespace

HostResult<bool> MandatoryLocksCall(int descriptor, const std::string& path) {
  // The magic numbers of the kernel's SMB clients (cifs, smb3, the old smbfs).
  constexpr long CifsMagic = 0xFF534D42;
  constexpr long Smb2Magic = 0xFE534D42;
  constexpr long SmbMagic = 0x517B;
  struct statfs status {};
  if (Retried([&] { return ::fstatfs(descriptor, &status); }) != 0) {
    return FailedCall("fstatfs", path);
  }
  const long type = static_cast<long>(status.f_type);
  // Other file systems are answered here, without reading the mount table.
  if (type != CifsMagic && type != Smb2Magic && type != SmbMagic) return false;
  // With nobrl the client keeps its locks to itself: advisory, as elsewhere.
  struct statx mount {};
  // A kernel that does not know STATX_MNT_ID can succeed and leave the bit out of stx_mask, so the
  // mask is tested before the ID is used.
  if (Retried([&] { return ::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount); }) != 0 ||
      (mount.stx_mask & STATX_MNT_ID) == 0) {
    return true;
  }
  const HostResult<std::string> line = MountInfoLine(mount.stx_mnt_id);
  // A mount that is not in the table gives an empty line, which has no option, so it counts as
  // mandatory just as a failed read does.
  return !line.Succeeded() || !MountHasOption(line.Value(), "nobrl");
}

HostStatus CloneCall(int source, int target, const std::string& path) {
  // FICLONE is issued on the file that receives the blocks, with the source descriptor as its
  // argument; swapping them would overwrite the source.
  if (Retried([&] { return ::ioctl(target, FICLONE, source); }) != 0) {
    return FailedCall("ioctl", path);
  }
  return HostOk();
}

HostResult<std::int64_t> CopyRangeCall(int source, int target, std::int64_t offset,
                                       std::int64_t count, const std::string& path) {
  // Passing offsets of its own keeps copy_file_range from using or moving the position of either
  // descriptor.
  off_t from = static_cast<off_t>(offset);
  off_t to = from;
  const ssize_t moved = Retried([&] {
    return ::copy_file_range(source, &from, target, &to, static_cast<std::size_t>(count), 0);
  });
  if (moved < 0) return FailedCall("copy_file_range", path);
  // May be less than count, and 0 once offset is at the end of the source, so a caller must go on
  // from offset plus this result.
  return static_cast<std::int64_t>(moved);
}

HostResult<std::int64_t> SeekCall(int descriptor, std::int64_t offset, int whence,
                                  const std::string& path) {
  // This moves the position of the open file description, which ReadAtCall and WriteAtCall neither
  // use nor change. Looking for data past the last data fails with ENXIO.
  const off_t found = ::lseek(descriptor, static_cast<off_t>(offset), whence);
  if (found < 0) return FailedCall("lseek", path);
  return static_cast<std::int64_t>(found);
}

HostResult<std::string> CurrentDirectoryCall() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE alone means that the buffer is too small. It doubles from 256, and a path that does
    // not fit in 65536 bytes fails with ENAMETOOLONG.
    if (errno != ERANGE) return FailedCall("getcwd", ".");
    if (buffer.size() >= LongestAsked) return Failure(ENAMETOOLONG, "getcwd", ".");
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

void SleepMilliseconds(int milliseconds) {
  // Split because tv_nsec must stay below one second: 1500 becomes 1 second and 500,000,000
  // nanoseconds.
  timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000L};
  // nanosleep writes the time still to go into left, so a signal does not start the full wait
  // again.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Fractions are cut off: 12 seconds and 345,678,901 nanoseconds give 12345. The clock has no
  // fixed starting date, so only differences between two readings mean anything; setting the
  // system time does not disturb deadlines built on it.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace platform
