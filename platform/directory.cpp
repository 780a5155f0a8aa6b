// The start directory as an O_PATH descriptor. Opening "." needs the right to
// search the directory, which a user started inside a directory it may not
// enter (sudo -u from root's home) lacks; /proc/self/cwd reaches the same
// directory without that right. Re-entering it through fchdir needs that
// right too, so Finish first asks whether the current directory is still the
// held one: the program itself never leaves it, and then nothing is changed.
#include "directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr int HoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The current directory itself, looked at without a path, so no right to
// search it is needed.
HostResult<struct stat> CurrentStatus() {
  struct stat status {};
  if (::fstatat(AT_FDCWD, "", &status, AT_EMPTY_PATH) != 0) {
    return HostResult<struct stat>::Failed(errno, ".", "looking at the current directory");
  }
  return HostResult<struct stat>::Ok(status);
}

}  // namespace

HostResult<StartDirectory> StartDirectory::Hold() {
  HostResult<File> opened = OpenAt(AT_FDCWD, ".", HoldFlags);
  if (!opened.Succeeded() && opened.Error() == EACCES) {
    opened = OpenAt(AT_FDCWD, "/proc/self/cwd", HoldFlags);
  }
  if (!opened.Succeeded()) return HostResult<StartDirectory>::Failed(opened.Failure());
  struct stat status {};
  if (::fstat(opened.Value().Descriptor(), &status) != 0) {
    return HostResult<StartDirectory>::Failed(errno, ".", "looking at the start directory");
  }
  // A removed directory is still reachable through the descriptor; it has no links left.
  if (status.st_nlink == 0) return HostResult<StartDirectory>::Failed(ENOENT, ".");
  StartDirectory start;
  start.directory_ = std::move(opened.Value());
  start.device_ = status.st_dev;
  start.inode_ = status.st_ino;
  return HostResult<StartDirectory>::Ok(std::move(start));
}

HostStatus StartDirectory::Restore() const {
  struct stat status {};
  if (::fstat(directory_.Descriptor(), &status) != 0) {
    return HostStatus::Failed(errno, {}, "looking at the start directory");
  }
  if (status.st_nlink == 0) return HostStatus::Failed(ENOENT);
  HostResult<struct stat> current = CurrentStatus();
  if (current.Succeeded() && current.Value().st_dev == device_ &&
      current.Value().st_ino == inode_) {
    return HostOk();
  }
  while (::fchdir(directory_.Descriptor()) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno, {}, "entering the start directory");
  }
  return HostOk();
}

}  // namespace platform
