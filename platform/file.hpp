// Files on the host: opening one of the event file's kind, reading and writing
// at an offset, its length, closing. Every call is checked and retried on
// EINTR; short reads and writes are continued until done or failed. A
// symbolic link in the place of the event file or of the directory holding it
// is followed only when it is the running user's or root's, so a run as root
// never reaches a file through a link that another user planted.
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

/// Whether a symbolic link with this owner may be followed: it belongs to the
/// user running the program or to root.
bool MayFollowLinkOwnedBy(unsigned owner);

/// Opens an existing regular file for the access asked, taking no lock, so
/// other programs may hold it open too. Anything but a regular file in its
/// place fails with EACCES, found without blocking; so
/// does a link in the place of the file or of its directory that
/// MayFollowLinkOwnedBy refuses, and a link that leads nowhere.
HostResult<File> OpenRegularFile(const std::string& path, Access access);

/// Creates an empty file that must not exist yet, with the usual permissions,
/// never through a link. Created by root, it is given the owner and group of
/// the directory that holds it before it is closed, so that the directory's
/// owner can go on using it.
HostStatus CreateEmptyFile(const std::string& path);

}  // namespace platform
