// Each data extent of the source (SEEK_DATA/SEEK_HOLE) goes through the
// kernel's in-place copy (copy_file_range) at its own offset; where the file
// systems cannot copy in place, through a fixed-size buffer. The length is set
// last, which makes the holes, a trailing one included. A file system without
// SEEK_DATA is all data, so a dense file is copied in one range as before.
#include "copy_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace platform {

namespace {

// Copies count bytes at offset through a fixed buffer; the bytes copied (fewer
// only at the end of the source), or -errno.
std::int64_t CopyThroughBuffer(int source, int target, off_t offset, std::int64_t count) {
  std::array<char, std::size_t{64} * 1024> buffer{};
  std::int64_t done = 0;
  while (done < count) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::pread(source, buffer.data(), wanted, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return done;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t put =
          ::pwrite(target, buffer.data() + written, static_cast<std::size_t>(got) - written,
                   offset + done + static_cast<off_t>(written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return -errno;
      if (put == 0) return -ENOSPC;
      written += static_cast<std::size_t>(put);
    }
    done += got;
  }
  return done;
}

// Copies count bytes at offset, in the kernel while it can; as above.
std::int64_t CopyRange(int source, int target, off_t offset, std::int64_t count, bool& inKernel) {
  std::int64_t done = 0;
  while (inKernel && done < count) {
    off_t from = offset + done;
    off_t to = from;
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
    const ssize_t moved = ::copy_file_range(source, &from, target, &to, chunk, 0);
    if (moved > 0) {
      done += moved;
    } else if (moved == 0) {
      return done;
    } else if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      inKernel = false;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  if (done == count) return done;
  const std::int64_t rest = CopyThroughBuffer(source, target, offset + done, count - done);
  return rest < 0 ? rest : done + rest;
}

// The next data extent at or after offset, as [start, end); start == length
// when only a hole is left. A file system without SEEK_DATA is all data.
int NextExtent(int source, off_t offset, off_t length, off_t& start, off_t& end) {
  start = ::lseek(source, offset, SEEK_DATA);
  if (start < 0 && errno == ENXIO) {
    start = end = length;
    return 0;
  }
  if (start < 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
  if (start < 0) {
    start = offset;
    end = length;
    return 0;
  }
  end = ::lseek(source, start, SEEK_HOLE);
  if (end < 0) return errno;
  start = std::min(start, length);
  end = std::min(end, length);
  return 0;
}

}  // namespace

HostStatus CopyFileBytes(int from, int to, std::int64_t sourceLength) {
  off_t length = sourceLength;
  bool inKernel = true;
  for (off_t offset = 0; offset < length;) {
    off_t start = 0;
    off_t end = 0;
    if (const int error = NextExtent(from, offset, length, start, end); error != 0) {
      return HostStatus::Failed(error);
    }
    if (start >= end) break;
    const std::int64_t copied = CopyRange(from, to, start, end - start, inKernel);
    if (copied < 0) return HostStatus::Failed(static_cast<int>(-copied));
    if (copied < end - start) length = start + copied;
    offset = start + copied;
  }
  while (::ftruncate(to, length) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno);
  }
  return HostOk();
}

}  // namespace platform
