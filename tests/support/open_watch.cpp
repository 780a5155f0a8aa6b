// Test support: inotify's IN_OPEN events, read without waiting.
#include "support/open_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

OpenWatch::OpenWatch(const std::vector<std::filesystem::path>& directories) {
  // IN_NONBLOCK is what ends the loop in Opened: with the queue empty, read fails instead of
  // waiting for another event.
  descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor_ < 0)
    throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
  for (const std::filesystem::path& directory : directories) {
    const int watch = ::inotify_add_watch(descriptor_, directory.c_str(), IN_OPEN | IN_ONLYDIR);
    if (watch < 0) {
      // Kept before close, which may change errno. The destructor does not run when a constructor
      // throws, so the descriptor is closed here.
      const int error = errno;
      ::close(descriptor_);
      throw std::runtime_error("inotify_add_watch " + directory.string() + ": " +
                               std::strerror(error));
    }
    watched_[watch] = directory.string();
  }
}

OpenWatch::~OpenWatch() { ::close(descriptor_); }

std::vector<std::string> OpenWatch::Opened() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) {
        const std::string& directory = watched_[event->wd];
        // A length of 0 means that the watched directory itself was opened, not an entry in it.
        opened_.push_back(event->len > 0 ? directory + "/" + event->name : directory);
      }
      // Events vary in size: len counts the name with its padding of null bytes, so this lands on
      // the next header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // The list grows over the object's life, so a later call returns the earlier openings too.
  return opened_;
}

}  // namespace testsupport
