// Each host call the file part of the layer makes, wrapped once: retried on
// EINTR where it can be, a short read or write continued until done, and a
// failure returned as a HostFailure that names the call and the path. The
// rest of the layer calls the host only through these.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_error.hpp"

namespace platform {

/// openat(2); the descriptor. path names the entry in a failure.
HostResult<int> OpenAtCall(int directory, const char* name, int flags, unsigned mode,
                           const std::string& path);
/// The descriptor's status flags and access mode (fcntl F_GETFL).
HostResult<int> StatusFlagsCall(int descriptor, const std::string& path);
/// Clears O_NONBLOCK (fcntl F_SETFL).
HostStatus SetBlockingCall(int descriptor, const std::string& path);
/// close(2). The descriptor is gone afterwards even on EINTR, so it is not retried.
HostStatus CloseCall(int descriptor, const std::string& path);
/// Closes a duplicate of descriptor: the file system sees a close (and may
/// report a delayed write error) while the opening, and its locks, stay.
HostStatus CloseDuplicateCall(int descriptor, const std::string& path);
/// fstat(2).
HostResult<struct stat> StatusCall(int descriptor, const std::string& path);
/// Whether two looks saw one and the same file (its device and inode).
bool SameFile(const struct stat& a, const struct stat& b);
/// The path under /proc that reaches the file open at descriptor.
std::string ThroughProc(int descriptor);
/// fstatat(2) with flags (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
HostResult<struct stat> StatusAtCall(int directory, const char* name, int flags,
                                     const std::string& path);
/// The target of the symbolic link that descriptor (opened O_PATH|O_NOFOLLOW) is.
HostResult<std::string> ReadLinkCall(int descriptor, const std::string& path);
/// pread(2) until buffer is full or the file ends; the bytes read.
HostResult<std::size_t> ReadAtCall(int descriptor, std::int64_t offset, std::span<std::byte> buffer,
                                   const std::string& path);
/// pwrite(2) of all of data; a write that stores nothing fails with ENOSPC.
HostStatus WriteAtCall(int descriptor, std::int64_t offset, std::span<const std::byte> data,
                       const std::string& path);
/// ftruncate(2).
HostStatus TruncateCall(int descriptor, std::int64_t length, const std::string& path);
/// fchown(2).
HostStatus ChangeOwnerCall(int descriptor, uid_t owner, gid_t group, const std::string& path);
/// fchmod(2).
HostStatus ChangeModeCall(int descriptor, mode_t mode, const std::string& path);
/// fsync(2).
HostStatus SyncCall(int descriptor, const std::string& path);
/// fdatasync(2).
HostStatus SyncDataCall(int descriptor, const std::string& path);
/// unlinkat(2) of a file.
HostStatus UnlinkAtCall(int directory, const char* name, const std::string& path);
/// renameat(2) within one directory.
HostStatus RenameAtCall(int directory, const char* from, const char* to, const std::string& path);
/// linkat(2) of an open file to a new name (AT_EMPTY_PATH, or through /proc
/// where that needs a privilege the run lacks).
HostStatus LinkOpenFileCall(int file, int directory, const char* name, const std::string& path);
/// fchdir(2).
HostStatus ChangeDirectoryCall(int descriptor, const std::string& path);
/// Calls take with every entry name of the directory open (for reading) at
/// descriptor that begins with prefix, ignoring the case of a-z, as they come.
HostStatus ListDirectoryCall(int descriptor, std::string_view prefix,
                             const std::function<void(std::string_view)>& take,
                             const std::string& path);
/// What came of trying a lock of TryLockCall or TryReadLockCall.
enum class LockAttempt {
  Taken,           ///< it was free and is now held through the descriptor
  HeldForWriting,  ///< another holds it for writing (or let go of it just now)
  HeldForReading,  ///< read locks cover it: none holds it for writing
};

/// A write lock on one byte far past any record of the file open for
/// writing at descriptor, as an open file description lock: taken when
/// free, else what kind of lock stands in its way. It is let go when the
/// last descriptor of that opening is closed.
HostResult<LockAttempt> TryLockCall(int descriptor, const std::string& path);
/// A read lock on that byte, through any opening: taken unless a write lock holds it.
HostResult<LockAttempt> TryReadLockCall(int descriptor, const std::string& path);
/// An open file description lock over length bytes at offset (F_OFD_SETLK,
/// never a wait): shared or exclusive, taken when free, else what kind of
/// lock stands in its way. ENOLCK, EOPNOTSUPP or EINVAL: the file system takes none.
HostResult<LockAttempt> TryRangeLockCall(int descriptor, bool exclusive, std::int64_t offset,
                                         std::int64_t length, const std::string& path);
/// Releases such a lock.
HostStatus UnlockRangeCall(int descriptor, std::int64_t offset, std::int64_t length,
                           const std::string& path);
/// Whether the file's file system makes byte-range locks mandatory, so that
/// a lock would refuse other programs' reads and writes: an SMB/CIFS mount
/// (fstatfs) without the option nobrl, found in /proc/self/mountinfo by the
/// file's mount ID (statx). A mount whose options cannot be read counts as
/// mandatory.
HostResult<bool> MandatoryLocksCall(int descriptor, const std::string& path);
/// Whether a line of /proc/self/mountinfo names option among its mount or
/// its file system's options.
bool MountHasOption(std::string_view line, std::string_view option);
/// Shares the blocks of source with target (a reflink clone); fails where the
/// file system cannot.
HostStatus CloneCall(int source, int target, const std::string& path);
/// copy_file_range(2) of up to count bytes at offset into the same offset; the bytes copied.
HostResult<std::int64_t> CopyRangeCall(int source, int target, std::int64_t offset,
                                       std::int64_t count, const std::string& path);
/// lseek(2) with SEEK_DATA or SEEK_HOLE; the offset found.
HostResult<std::int64_t> SeekCall(int descriptor, std::int64_t offset, int whence,
                                  const std::string& path);
/// getcwd(3), its buffer grown as needed up to 64 KiB.
HostResult<std::string> CurrentDirectoryCall();
/// Sleeps for the given milliseconds (waiting for a lock).
void SleepMilliseconds(int milliseconds);
/// The monotonic clock in milliseconds.
std::int64_t MonotonicMilliseconds();

}  // namespace platform
