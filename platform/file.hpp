// An open host file: read and written at an offset, its status, flushed,
// closed. Every operation goes through the wrapped host calls, so it is
// checked and retried on EINTR, and a short read or write is continued until
// done. A file opened inside a node as root carries the node owner's identity
// and uses it for every operation, so a network file system sees the owner.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/host_error.hpp"
#include "platform/identity.hpp"

namespace platform {

/// What a lock over a range of a file's bytes is for.
enum class LockKind {
  Shared,     ///< reading: any number of programs hold it at once
  Exclusive,  ///< writing: only one, and no shared lock beside it
};

/// A lock over a range of a file's bytes, held through the file's open file
/// description and let go when dropped. An empty one holds nothing: the file
/// system takes no locks, or a write went ahead past readers' locks.
class RangeLock {
 public:
  RangeLock() = default;
  RangeLock(int descriptor, std::int64_t offset, std::int64_t length);
  RangeLock(RangeLock&& other) noexcept;
  RangeLock& operator=(RangeLock&& other) noexcept;
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;
  ~RangeLock();

  [[nodiscard]] bool Held() const { return descriptor_ >= 0; }

 private:
  void Release();

  int descriptor_ = -1;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
};

/// How long a lock is tried: every retry milliseconds, for at most bound.
struct LockWait {
  int retryMilliseconds = 10;
  int boundMilliseconds = 10'000;
};

/// An open host file; closes itself when dropped.
class File {
 public:
  File() = default;
  File(int descriptor, std::string path, std::shared_ptr<const Identity> identity = {});
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int Descriptor() const { return descriptor_; }
  /// The host path it was opened by, for messages.
  [[nodiscard]] const std::string& Path() const { return path_; }
  /// The identity its operations are made with; null for the run's own.
  [[nodiscard]] const Identity* ActingIdentity() const { return identity_.get(); }

  /// Reads up to buffer.size() bytes at offset; fewer only at the end of the file.
  HostResult<std::size_t> ReadAt(std::int64_t offset, std::span<std::byte> buffer) const;
  /// Writes all of data at offset; a write that stores nothing fails with ENOSPC.
  HostStatus WriteAt(std::int64_t offset, std::span<const std::byte> data) const;
  /// The file's status (fstat).
  HostResult<struct stat> Status() const;
  /// The file's length in bytes.
  HostResult<std::int64_t> Length() const;
  /// Cuts or lengthens the file to length bytes.
  HostStatus Truncate(std::int64_t length) const;
  /// Flushes the file's data to the storage (fdatasync).
  HostStatus SyncData() const;
  /// Flushes the file's data and status to the storage (fsync).
  HostStatus Sync() const;
  /// Whether record locks are taken on the file at all: not where the file
  /// system makes them mandatory (SMB/CIFS without nobrl), so they would hold
  /// back the reads and writes of programs that take none.
  HostResult<bool> TakesLocks() const;
  /// Locks length bytes at offset for kind, tried again and again while
  /// another lock is in the way (never a wait that only a signal ends). Once
  /// wait's bound has passed, an exclusive lock that only shared locks keep
  /// out goes ahead without the lock (an empty RangeLock); one that another
  /// exclusive lock keeps out fails with EAGAIN. A file system that takes no
  /// locks gives an empty RangeLock at once; a lock that the opening's access
  /// cannot take fails with EBADF.
  HostResult<RangeLock> Lock(LockKind kind, std::int64_t offset, std::int64_t length,
                             const LockWait& wait = {}) const;
  /// A file description of its own for the very file this one has open,
  /// opened through /proc/self/fd (OpenThroughProc) for the same access and
  /// with the same identity, so that its locks are its own.
  HostResult<File> Reopen() const;
  /// Lets go of the descriptor without closing it: for a number that no
  /// longer holds this file in the process, so it is not this file's to close.
  void Forget() { descriptor_ = -1; }
  /// Closes the file. For a file that was written the result matters: a
  /// network file system may report a delayed write error only here.
  HostStatus Close();

 private:
  int descriptor_ = -1;
  std::string path_;
  std::shared_ptr<const Identity> identity_;
};

/// Whether an opening that a lease refuses is tried again.
enum class LeaseWait { Waited, NotWaited };

/// The very file that descriptor holds (one opened as a path only as well),
/// opened anew for access (O_RDONLY, O_WRONLY or O_RDWR) through its
/// /proc/self/fd link, with identity, which the File then carries: no name
/// is looked up, so nothing swapped in meanwhile is reached. Opened without
/// blocking, so that a lease another program holds cannot hang the opening:
/// the lease refuses it (EWOULDBLOCK) and its holder is told to give it back;
/// where leaseWait says so, the opening is then tried again as a lock is, and
/// a lease kept past that wait fails with EWOULDBLOCK and words that say so.
/// Reads and writes of the File block as usual. A /proc that lacks the
/// descriptor's link is not mounted: EACCES, with the reason ProcMissing.
HostResult<File> OpenThroughProc(int descriptor, int access, LeaseWait leaseWait,
                                 const std::string& path, std::shared_ptr<const Identity> identity);

}  // namespace platform
