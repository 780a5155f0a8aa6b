// File: each operation a wrapped host call made with the file's identity.
#include "platform/file.hpp"

#include <utility>

#include "platform/host_calls.hpp"

namespace platform {

File::File(int descriptor, std::string path, std::shared_ptr<const Identity> identity)
    : descriptor_(descriptor), path_(std::move(path)), identity_(std::move(identity)) {}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      path_(std::move(other.path_)),
      identity_(std::move(other.identity_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    [[maybe_unused]] const HostStatus ignored = Close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

File::~File() { [[maybe_unused]] const HostStatus ignored = Close(); }

HostResult<std::size_t> File::ReadAt(std::int64_t offset, std::span<std::byte> buffer) const {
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

HostStatus File::Close() {
  if (descriptor_ < 0) return HostOk();
  const ActingAs acting(identity_.get());
  return CloseCall(std::exchange(descriptor_, -1), path_);
}

}  // namespace platform
