// WipedPage: an anonymous private mapping marked MADV_WIPEONFORK.
#include "platform/wiped_page.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace platform {

std::size_t WipedPage::Size() {
  // Asked of the host once, on the first call; mapping, advising and unmapping thus all use the
  // same length.
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

HostResult<WipedPage> WipedPage::Map() {
  void* address =
      ::mmap(nullptr, Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return FailedCall("mmap");
  WipedPage page;
  // Handed over before madvise, so that if that call fails, the return destroys page and unmaps
  // the memory.
  page.address_ = address;
  if (::madvise(address, Size(), MADV_WIPEONFORK) != 0) return FailedCall("madvise");
  return page;
}

WipedPage::WipedPage(WipedPage&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)) {}

WipedPage& WipedPage::operator=(WipedPage&& other) noexcept {
  // Moving a page onto itself would otherwise unmap it and keep the dead address.
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, Size());
    address_ = std::exchange(other.address_, nullptr);
  }
  return *this;
}

// Unmapping a page that this object mapped cannot fail.
WipedPage::~WipedPage() {
  // Null after a move or default construction.
  if (address_ != nullptr) ::munmap(address_, Size());
}

}  // namespace platform
