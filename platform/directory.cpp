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
#include <vector>

namespace platform {

namespace {

constexpr int HoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr std::size_t MaximumReportedPath = 65536;

// The current directory itself, looked at without a path, so no right to
// search it is needed.
HostResult<struct stat> CurrentStatus() {
  struct stat status {};
  if (::fstatat(AT_FDCWD, "", &status, AT_EMPTY_PATH) != 0) {
    return HostResult<struct stat>::Failed(errno, ".", "looking at the current directory");
  }
  return HostResult<struct stat>::Ok(status);
}

// The path of the current directory, for a report only: "." where the host
// cannot give it (a path longer than it returns).
std::string CurrentPath() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > MaximumReportedPath) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

HostResult<SavedDirectory> SavedDirectory::Hold() {
  HostResult<File> opened = OpenAt(AT_FDCWD, ".", HoldFlags);
  if (!opened.Succeeded() && opened.Error() == EACCES) {
    opened = OpenAt(AT_FDCWD, "/proc/self/cwd", HoldFlags);
  }
  if (!opened.Succeeded()) return HostResult<SavedDirectory>::Failed(opened.Failure());
  struct stat status {};
  if (::fstat(opened.Value().Descriptor(), &status) != 0) {
    return HostResult<SavedDirectory>::Failed(errno, ".", "looking at the start directory");
  }
  // A removed directory is still reachable through the descriptor; it has no links left.
  if (status.st_nlink == 0) return HostResult<SavedDirectory>::Failed(ENOENT, ".");
  SavedDirectory saved;
  saved.directory_ = std::move(opened.Value());
  saved.path_ = CurrentPath();
  saved.device_ = status.st_dev;
  saved.inode_ = status.st_ino;
  return HostResult<SavedDirectory>::Ok(std::move(saved));
}

HostStatus SavedDirectory::Restore() const {
  struct stat status {};
  if (::fstat(directory_.Descriptor(), &status) != 0) {
    return HostStatus::Failed(errno, path_, "looking at the start directory");
  }
  if (status.st_nlink == 0) return HostStatus::Failed(ENOENT, path_);
  HostResult<struct stat> current = CurrentStatus();
  if (current.Succeeded() && current.Value().st_dev == device_ &&
      current.Value().st_ino == inode_) {
    return HostOk();
  }
  while (::fchdir(directory_.Descriptor()) != 0) {
    if (errno != EINTR) return HostStatus::Failed(errno, path_, "entering the start directory");
  }
  return HostOk();
}

}  // namespace platform
