// The start directory as an O_PATH descriptor. Opening "." needs the right to
// search the directory, which a user started inside a directory it may not
// enter (sudo -u from root's home) lacks; /proc/self/cwd reaches the same
// directory without that right. Re-entering it through fchdir needs that
// right too, so Restore first asks whether the current directory is still the
// held one: the program itself never leaves it, and then nothing is changed.
#include "platform/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/host_calls.hpp"

namespace platform {

namespace {

constexpr int HoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

HostResult<SavedDirectory> SavedDirectory::Hold(std::string path) {
  HostResult<int> opened = OpenAtCall(AT_FDCWD, ".", HoldFlags, 0, ".");
  if (!opened.Succeeded() && opened.Error() == EACCES) {
    opened = OpenAtCall(AT_FDCWD, "/proc/self/cwd", HoldFlags, 0, ".");
  }
  if (!opened.Succeeded()) return std::move(opened.Failure());
  SavedDirectory saved;
  saved.directory_ = File(opened.Value(), ".");
  PLATFORM_ASSIGN(const struct stat status, saved.directory_.Status());
  // A removed directory is still reachable through the descriptor; it has no links left.
  if (status.st_nlink == 0) return Failure(ENOENT, "fstat", ".");
  // The path is for a report only: "." where the host could not give it (a
  // path longer than it returns).
  saved.path_ = path.empty() ? std::string(".") : std::move(path);
  saved.device_ = status.st_dev;
  saved.inode_ = status.st_ino;
  return saved;
}

HostStatus SavedDirectory::Restore() const {
  PLATFORM_ASSIGN(const struct stat status, StatusCall(directory_.Descriptor(), path_));
  if (status.st_nlink == 0) return Failure(ENOENT, "fstat", path_);
  // The current directory itself, looked at without a path, so no right to
  // search it is needed.
  const HostResult<struct stat> current = StatusAtCall(AT_FDCWD, "", AT_EMPTY_PATH, ".");
  if (current.Succeeded() && current.Value().st_dev == device_ &&
      current.Value().st_ino == inode_) {
    return HostOk();
  }
  return ChangeDirectoryCall(directory_.Descriptor(), path_);
}

}  // namespace platform
