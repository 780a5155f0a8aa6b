// The host file calls behind File.
#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

File::File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

File::~File() { [[maybe_unused]] const HostStatus ignored = Close(); }

HostStatus File::Close() {
  if (descriptor_ < 0) return HostOk();
  // After close() the descriptor is gone even on EINTR, so it is never retried;
  // EINTR is no failure of the file.
  const int closed = ::close(std::exchange(descriptor_, -1));
  if (closed != 0 && errno != EINTR) return HostStatus::Failed(errno);
  return HostOk();
}

HostResult<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::byte> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(descriptor_, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return HostResult<std::size_t>::Failed(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return HostResult<std::size_t>::Ok(done);
}

HostStatus File::WriteAt(std::int64_t offset, std::span<const std::byte> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::pwrite(descriptor_, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      return HostStatus::Failed(errno);
    }
    if (put == 0) return HostStatus::Failed(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  return HostOk();
}

HostResult<std::int64_t> File::Length() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return HostResult<std::int64_t>::Failed(errno);
  return HostResult<std::int64_t>::Ok(status.st_size);
}

HostStatus File::Truncate(std::int64_t length) const {
  while (::ftruncate(descriptor_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno);
  }
  return HostOk();
}

namespace {

int OpenFlags(Access access) {
  switch (access) {
    case Access::ReadWrite:
      return O_RDWR;
    case Access::WriteOnly:
      return O_WRONLY;
    case Access::ReadOnly:
      return O_RDONLY;
  }
  return O_RDONLY;
}

}  // namespace

HostResult<File> OpenAt(int directory, const std::string& path, int flags, unsigned mode) {
  int descriptor = -1;
  do {
    descriptor = ::openat(directory, path.c_str(), flags, static_cast<mode_t>(mode));
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return HostResult<File>::Failed(errno, path);
  return HostResult<File>::Ok(File(descriptor));
}

HostResult<File> OpenRegularFile(const std::string& path, Access access) {
  // A FIFO or device must neither hang the open nor be touched: look first,
  // open without blocking, and look again at what was opened.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return HostResult<File>::Failed(errno, path);
  if (!S_ISREG(status.st_mode)) return HostResult<File>::Failed(EACCES, path);

  HostResult<File> opened =
      OpenAt(AT_FDCWD, path, OpenFlags(access) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened.Succeeded()) return opened;
  const int descriptor = opened.Value().Descriptor();
  if (::fstat(descriptor, &status) != 0) return HostResult<File>::Failed(errno, path);
  if (!S_ISREG(status.st_mode)) return HostResult<File>::Failed(EACCES, path);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return HostResult<File>::Failed(errno, path);
  }
  return opened;
}

HostStatus CreateEmptyFile(const std::string& path) {
  HostResult<File> created =
      OpenAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (!created.Succeeded()) return HostStatus::Failed(created.Failure());
  created.Value().Close();
  return HostOk();
}

}  // namespace platform
