// Each data extent of the source (SEEK_DATA/SEEK_HOLE) goes through the
// kernel's in-place copy (copy_file_range) at its own offset; where the file
// systems cannot copy in place, through a fixed-size buffer. The length is
// set last, which makes the holes, a trailing one included. A file system
// without SEEK_DATA is all data, so a dense file is copied in one range.
#include "platform/copy_bytes.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/host_calls.hpp"

namespace platform {

namespace {

constexpr std::int64_t KernelChunk = std::int64_t{1} << 30;

// Copies count bytes at offset through a fixed buffer; the bytes copied,
// fewer only at the end of the source.
HostResult<std::int64_t> CopyThroughBuffer(const File& source, const File& target,
                                           std::int64_t offset, std::int64_t count) {
  std::array<std::byte, std::size_t{64} * 1024> buffer{};
  std::int64_t done = 0;
  while (done < count) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(count - done, static_cast<std::int64_t>(buffer.size())));
    PLATFORM_ASSIGN(const std::size_t got,
                    source.ReadAt(offset + done, std::span(buffer).first(wanted)));
    if (got == 0) break;
    PLATFORM_TRY(target.WriteAt(offset + done, std::span(buffer).first(got)));
    done += static_cast<std::int64_t>(got);
    if (got < wanted) break;
  }
  return done;
}

// Copies count bytes at offset, in the kernel while it can; as above.
HostResult<std::int64_t> CopyRange(const File& source, const File& target, std::int64_t offset,
                                   std::int64_t count, bool& inKernel) {
  std::int64_t done = 0;
  while (inKernel && done < count) {
    HostResult<std::int64_t> moved =
        CopyRangeCall(source.Descriptor(), target.Descriptor(), offset + done,
                      std::min(count - done, KernelChunk), target.Path());
    if (moved.Succeeded()) {
      if (moved.Value() == 0) return done;
      done += moved.Value();
      continue;
    }
    const int error = moved.Error();
    if (error != EXDEV && error != ENOSYS && error != EINVAL && error != EOPNOTSUPP) {
      return std::move(moved.Failure());
    }
    inKernel = false;
  }
  if (done == count) return done;
  PLATFORM_ASSIGN(const std::int64_t rest,
                  CopyThroughBuffer(source, target, offset + done, count - done));
  return done + rest;
}

struct Extent {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// The next data extent at or after offset; start == length when only a hole
// is left. A file system without SEEK_DATA is all data.
HostResult<Extent> NextExtent(const File& source, std::int64_t offset, std::int64_t length) {
  HostResult<std::int64_t> data = SeekCall(source.Descriptor(), offset, SEEK_DATA, source.Path());
  if (!data.Succeeded()) {
    if (data.Error() == ENXIO) return Extent{length, length};
    if (data.Error() != EINVAL && data.Error() != EOPNOTSUPP) return std::move(data.Failure());
    return Extent{offset, length};
  }
  PLATFORM_ASSIGN(const std::int64_t hole,
                  SeekCall(source.Descriptor(), data.Value(), SEEK_HOLE, source.Path()));
  return Extent{std::min(data.Value(), length), std::min(hole, length)};
}

}  // namespace

HostStatus CopyFileBytes(const File& source, const File& target, std::int64_t length) {
  const ActingAs acting(target.ActingIdentity());
  bool inKernel = true;
  for (std::int64_t offset = 0; offset < length;) {
    PLATFORM_ASSIGN(const Extent extent, NextExtent(source, offset, length));
    if (extent.start >= extent.end) break;
    PLATFORM_ASSIGN(const std::int64_t copied,
                    CopyRange(source, target, extent.start, extent.end - extent.start, inKernel));
    // A source that ends sooner is copied as far as it goes.
    if (copied < extent.end - extent.start) length = extent.start + copied;
    offset = extent.start + copied;
  }
  return target.Truncate(length);
}

}  // namespace platform
