// Files on the host: opening one of the event file's kind, reading and writing
// at an offset, its length, closing. Every call is checked and retried on
// EINTR; short reads and writes are continued until done or failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host_error.hpp"

namespace platform {

enum class Access { ReadWrite, WriteOnly, ReadOnly };

/// An open host file; closes itself when dropped.
class File {
 public:
  File() = default;
  explicit File(int descriptor) : descriptor_(descriptor) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] bool IsOpen() const { return descriptor_ >= 0; }
  [[nodiscard]] int Descriptor() const { return descriptor_; }

  /// Reads up to buffer.size() bytes at offset; fewer only at the end of the file.
  HostResult<std::size_t> ReadAt(std::int64_t offset, std::span<std::byte> buffer) const;
  /// Writes all of data at offset; a write that stores fewer bytes fails with ENOSPC.
  HostStatus WriteAt(std::int64_t offset, std::span<const std::byte> data) const;
  /// The file's length in bytes.
  [[nodiscard]] HostResult<std::int64_t> Length() const;
  /// Cuts or lengthens the file to length bytes.
  [[nodiscard]] HostStatus Truncate(std::int64_t length) const;
  /// Closes the file. For a file that was written the result matters: a
  /// network file system may report a delayed write error only here.
  HostStatus Close();

 private:
  int descriptor_ = -1;
};

/// open(2) of path relative to the directory descriptor (AT_FDCWD: the current
/// directory), retried on EINTR; the one open of the host layer. The failure names path.
HostResult<File> OpenAt(int directory, const std::string& path, int flags, unsigned mode = 0);

/// Opens an existing regular file without sharing restrictions. Anything but a
/// regular file in its place fails with EACCES, found without blocking.
HostResult<File> OpenRegularFile(const std::string& path, Access access);

/// Creates an empty file that must not exist yet, with the usual permissions.
HostStatus CreateEmptyFile(const std::string& path);

}  // namespace platform
