// One page of memory that a fork gives the child zeroed (MADV_WIPEONFORK):
// what a process keeps there, a child starts without, at no cost to the
// process that keeps it. The event file library keeps a handle's mutex and
// the mark of the process that holds the handle's opening there, so a child
// notices that it is one without asking the host, and never starts with a
// mutex that a thread of its parent held at the fork.
#pragma once

#include <cstddef>

#include "platform/host_error.hpp"

namespace platform {

class WipedPage {
 public:
  /// Maps a page of zero bytes and has the host wipe it for a child (mmap,
  /// madvise). A host without MADV_WIPEONFORK (before Linux 4.14) fails with EINVAL.
  static HostResult<WipedPage> Map();

  WipedPage() = default;
  WipedPage(WipedPage&& other) noexcept;
  WipedPage& operator=(WipedPage&& other) noexcept;
  WipedPage(const WipedPage&) = delete;
  WipedPage& operator=(const WipedPage&) = delete;
  ~WipedPage();

  [[nodiscard]] void* Address() const { return address_; }
  /// The bytes a page holds.
  [[nodiscard]] static std::size_t Size();

 private:
  void* address_ = nullptr;
};

}  // namespace platform
