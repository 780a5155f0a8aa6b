// File: each operation a wrapped host call made with the file's identity.
#include "platform/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/host_calls.hpp"
#include "platform/mounts.hpp"

namespace platform {

namespace {

// The 10 seconds repeat LockWait's default bound of 10'000 milliseconds, which OpenThroughProc
// waits by; a change of that bound must change these words too.
constexpr std::string_view LeaseKept =
    "another program holds a lease on it and did not give it back for 10 seconds";

}  // namespace

// Takes no lock itself: it records one that File::Lock has already taken. The descriptor is
// borrowed, so the lock must be dropped before its File closes, or the unlock would reach a closed
// or reused number.
RangeLock::RangeLock(int descriptor, std::int64_t offset, std::int64_t length)
    : descriptor_(descriptor), offset_(offset), length_(length) {}

// The source is left with -1, so only one of the two objects unlocks the range.
RangeLock::RangeLock(RangeLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      offset_(other.offset_),
      length_(other.length_) {}

RangeLock& RangeLock::operator=(RangeLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is let go first, while its own descriptor and range are still here.
    Release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

RangeLock::~RangeLock() { Release(); }

// An unlock that fails leaves the lock to the file's closing, which lets go
// of every lock of the description; there is nothing else to do about it.
void RangeLock::Release() {
  if (descriptor_ < 0) return;
  static const std::string unnamed;
  // The descriptor becomes -1 before the result is known, so a second Release returns at once.
  [[maybe_unused]] const HostStatus released =
      UnlockRangeCall(std::exchange(descriptor_, -1), offset_, length_, unnamed);
}

File::File(int descriptor, std::string path, std::shared_ptr<const Identity> identity)
    : descriptor_(descriptor), path_(std::move(path)), identity_(std::move(identity)) {}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      identity_(std::move(other.identity_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes the old file under its old identity and path, before both are replaced. The result is
    // lost here, so whoever needs a delayed write error must call Close before assigning.
    [[maybe_unused]] const HostStatus ignored = Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

File::~File() { [[maybe_unused]] const HostStatus ignored = Close(); }

HostResult<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::byte> buffer) const {
  // Must stay a named local: a temporary would be gone before the host call below is made.
  const ActingAs acting(identity_.get());
  return ReadAtCall(descriptor_, offset, buffer, path_);
}

HostStatus File::WriteAt(std::int64_t offset, std::span<const std::byte> data) const {
  const ActingAs acting(identity_.get());
  return WriteAtCall(descriptor_, offset, data, path_);
}

HostResult<struct stat> File::Status() const { return StatusCall(descriptor_, path_); }

HostResult<std::int64_t> File::Length() const {
  PLATFORM_ASSIGN(const struct stat status, Status());
  return static_cast<std::int64_t>(status.st_size);
}

HostStatus File::Truncate(std::int64_t length) const {
  const ActingAs acting(identity_.get());
  return TruncateCall(descriptor_, length, path_);
}

HostStatus File::SyncData() const {
  const ActingAs acting(identity_.get());
  return SyncDataCall(descriptor_, path_);
}

HostStatus File::Sync() const {
  const ActingAs acting(identity_.get());
  return SyncCall(descriptor_, path_);
}

HostResult<bool> File::TakesLocks() const {
  PLATFORM_ASSIGN(const bool mandatory, MandatoryLocksCall(descriptor_, path_));
  // MandatoryLocksCall answers true when it cannot read the mount's options, so doubt comes out
  // here as a file that takes no locks.
  return !mandatory;
}

HostResult<RangeLock> File::Lock(LockKind kind, std::int64_t offset, std::int64_t length,
                                 const LockWait& wait) const {
  const ActingAs acting(identity_.get());
  const bool exclusive = kind == LockKind::Exclusive;
  // Set once, before the first try, and compared only after a try, so even a bound of 0 tries the
  // lock once.
  const std::int64_t deadline = MonotonicMilliseconds() + wait.boundMilliseconds;
  for (;;) {
    HostResult<LockAttempt> tried = TryRangeLockCall(descriptor_, exclusive, offset, length, path_);
    if (!tried.Succeeded()) {
      const int error = tried.Error();
      // These errors mean that the file system takes no locks, and the caller goes on without one.
      // Others, such as EBADF for the wrong access, are passed on.
      if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return RangeLock();
      return std::move(tried.Failure());
    }
    if (tried.Value() == LockAttempt::Taken) return RangeLock(descriptor_, offset, length);
    if (MonotonicMilliseconds() >= deadline) {
      // Readers hold their locks only while they read: a write past them
      // tears nothing that a cooperating program keeps.
      if (exclusive && tried.Value() == LockAttempt::HeldForReading) return RangeLock();
      return Failure(EAGAIN, "fcntl", path_, "another program holds a write lock on it");
    }
    SleepMilliseconds(wait.retryMilliseconds);
  }
}

HostResult<File> File::Reopen() const {
  // Only the access mode is carried over: a file open with O_RDWR | O_APPEND is reopened with
  // O_RDWR alone.
  PLATFORM_ASSIGN(const int flags, StatusFlagsCall(descriptor_, path_));
  // No lease can refuse it: this file's own opening keeps the host from
  // granting any lease that an opening for the same access would break.
  return OpenThroughProc(descriptor_, flags & O_ACCMODE, LeaseWait::NotWaited, path_, identity_);
}

HostStatus File::Close() {
  if (descriptor_ < 0) return HostOk();
  const ActingAs acting(identity_.get());
  // The member is -1 before close runs, so a failed close is reported once and never repeated on a
  // number that may by then belong to another file.
  return CloseCall(std::exchange(descriptor_, -1), path_);
}

HostResult<File> OpenThroughProc(int descriptor, int access, LeaseWait leaseWait,
                                 const std::string& path,
                                 std::shared_ptr<const Identity> identity) {
  const ActingAs acting(identity.get());
  const std::string through = ThroughProc(descriptor);
  const LockWait wait;
  const std::int64_t deadline = MonotonicMilliseconds() + wait.boundMilliseconds;
  for (;;) {
    // The path under /proc is what gets opened; the last argument only names the file in a
    // failure.
    HostResult<int> opened =
        OpenAtCall(AT_FDCWD, through.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, path);
    if (opened.Succeeded()) {
      // The File owns the descriptor from here on, so a failure to clear O_NONBLOCK still closes
      // it. Both ways leave the loop, so identity is moved from only once.
      File file(opened.Value(), path, std::move(identity));
      PLATFORM_TRY(SetBlockingCall(file.Descriptor(), path));
      return file;
    }
    // The descriptor is open: a /proc that does not have it is not mounted.
    if (opened.Error() == ENOENT) return Failure(EACCES, "openat", path, ProcMissing);
    if (opened.Error() != EWOULDBLOCK || leaseWait == LeaseWait::NotWaited) {
      return std::move(opened.Failure());
    }
    if (MonotonicMilliseconds() >= deadline) {
      // Only the reason is replaced; the error number stays EWOULDBLOCK for callers that test it.
      opened.Failure().reason = LeaseKept;
      return std::move(opened.Failure());
    }
    SleepMilliseconds(wait.retryMilliseconds);
  }
}

}  // namespace platform
