// The bytes of a copy: the data of one open file written into another at the
// same offsets, holes kept, in memory that does not grow with the file.
#pragma once

#include <cstdint>

#include "platform/file.hpp"
#include "platform/host_error.hpp"

namespace platform {

/// Copies the first length bytes of source into target, which is empty, and
/// gives target that length. Only the source's data extents are written, so
/// its holes stay holes; a source that ends sooner is copied as far as it goes.
HostStatus CopyFileBytes(const File& source, const File& target, std::int64_t length);

}  // namespace platform
