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
  /// Closes the file. For a file that was written the result matters: a
  /// network file system may report a delayed write error only here.
  HostStatus Close();

 private:
  int descriptor_ = -1;
  std::string path_;
  std::shared_ptr<const Identity> identity_;
};

}  // namespace platform
