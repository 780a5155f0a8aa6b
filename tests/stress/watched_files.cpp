// Watching and comparing paths that a run must leave alone.
#include "stress/watched_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include "support/node_files.hpp"

namespace stress {

namespace {

// Turns the state of paths, and the inotify events on them, into text a test can compare or print.
// Snapshot is meant to be taken twice, so that a differing string betrays a change, while Watch
// reports what happened in between. Add records which path a watch number stands for, and Drain
// needs that record and this table to word an event. Snapshot opens and lists what it describes,
// so a watch for opening or reading reports it too.
constexpr std::array<std::pair<std::uint32_t, const char*>, 15> EventNames{{
    {IN_ACCESS, "IN_ACCESS"},
    {IN_MODIFY, "IN_MODIFY"},
    {IN_ATTRIB, "IN_ATTRIB"},
    {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
    {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
    {IN_OPEN, "IN_OPEN"},
    {IN_MOVED_FROM, "IN_MOVED_FROM"},
    {IN_MOVED_TO, "IN_MOVED_TO"},
    {IN_CREATE, "IN_CREATE"},
    {IN_DELETE, "IN_DELETE"},
    {IN_DELETE_SELF, "IN_DELETE_SELF"},
    {IN_MOVE_SELF, "IN_MOVE_SELF"},
    {IN_UNMOUNT, "IN_UNMOUNT"},
    {IN_Q_OVERFLOW, "IN_Q_OVERFLOW"},
    {IN_IGNORED, "IN_IGNORED"},
}};

// Uses lstat, so a link is described itself and not its target. Any failure of lstat, not just an
// absent path, gives "missing". The access time is left out because the reading below can move it.
std::string Described(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  std::ostringstream out;
  out << "mode " << std::oct << status.st_mode << std::dec << " owner " << status.st_uid << ':'
      << status.st_gid << " size " << status.st_size << " inode " << status.st_ino << " links "
      << status.st_nlink << " mtime " << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec
      << " ctime " << status.st_ctim.tv_sec << '.' << status.st_ctim.tv_nsec;
  // Opening a FIFO for reading could block until a writer comes, so only regular files are read.
  if (S_ISREG(status.st_mode)) {
    out << " bytes " << testsupport::ReadBytes(path);
  } else if (S_ISDIR(status.st_mode)) {
    for (const std::string& entry : testsupport::SortedEntries(path)) out << " entry " << entry;
  }
  return out.str();
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::vector<std::filesystem::path>& paths) {
  std::map<std::string, std::string> states;
  for (const std::filesystem::path& path : paths) states[path.string()] = Described(path);
  return states;
}

Watch::Watch() : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

Watch::~Watch() { ::close(descriptor_); }

// Adding a path again replaces its mask, because inotify hands back the same number for the same
// inode. Of two hard links, the name added last is the one reported.
void Watch::Add(const std::filesystem::path& path, std::uint32_t mask) {
  const int watch = ::inotify_add_watch(descriptor_, path.c_str(), mask | IN_DONT_FOLLOW);
  if (watch < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + path.string());
  }
  watched_[watch] = path.string();
}

std::vector<std::string> Watch::Drain() {
  std::vector<std::string> events;
  alignas(inotify_event) std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue ends the loop here instead of waiting for
    // an event.
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) throw std::system_error(errno, std::generic_category(), "read inotify");
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      // Events vary in length: with a 16-byte header and a len of 32, the next one starts 48 bytes
      // on.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflow of the queue comes with watch number -1, which belongs to no path.
      std::string line = watched_.count(event->wd) != 0 ? watched_[event->wd] : "(queue)";
      if (event->len > 0) line += "/" + std::string(event->name);
      line += ":";
      for (const auto& [bit, name] : EventNames) {
        if ((event->mask & bit) != 0) line += std::string(" ") + name;
      }
      events.push_back(std::move(line));
    }
  }
  return events;
}

}  // namespace stress
