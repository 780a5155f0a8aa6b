// Dropping root for a piece of a test or for a program a test starts.
#include "support/privileges.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.hpp"

namespace testsupport {

bool IsRoot() { return ::geteuid() == 0; }

DropStep DropPrivileges() noexcept {
  // The order matters: once setuid has given up root, the process may no longer change its groups
  // or its gid, so the uid goes last.
  if (::setgroups(0, nullptr) != 0) return DropStep::SetGroups;
  if (::setgid(UnprivilegedId) != 0) return DropStep::SetGid;
  if (::setuid(UnprivilegedId) != 0) return DropStep::SetUid;
  // The setuid(0) at the end is meant to fail; success would show that root can be regained. The
  // getters set no errno, and neither does a setuid that succeeds, so EPERM is put there for the
  // caller to report.
  if (::getuid() != UnprivilegedId || ::geteuid() != UnprivilegedId ||
      ::getgid() != UnprivilegedId || ::getegid() != UnprivilegedId || ::setuid(0) == 0) {
    errno = EPERM;
    return DropStep::Verify;
  }
  return DropStep::None;
}

const char* DropStepName(DropStep step) {
  switch (step) {
    case DropStep::None:
      return "drop privileges";
    case DropStep::SetGroups:
      return "clear supplementary groups";
    case DropStep::SetGid:
      return "switch to gid 65534";
    case DropStep::SetUid:
      return "switch to uid 65534";
    case DropStep::Verify:
      return "verify the privilege drop";
  }
  return "drop privileges";
}

int RunUnprivileged(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // The child leaves through _exit on each path, so it never runs the static destructors and
    // exit handlers it shares with the parent, among them the one for the directory of copies in
    // ReachableByAnyone.
    if (IsRoot() && DropPrivileges() != DropStep::None) ::_exit(126);
    int status = 125;
    try {
      status = body();
    } catch (...) {
      status = 124;
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  // A body that returns 3 gives 3, and one ended by SIGKILL (9) gives 137. An exit status keeps
  // only its low 8 bits, so a body returning 256 would look like 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReachableByAnyone(const std::string& path) {
  namespace fs = std::filesystem;
  static TempDir copies("eventswitch-programs");
  static std::map<std::string, std::string> made;
  const auto found = made.find(path);
  if (found != made.end()) return found->second;
  constexpr fs::perms readable = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
  // The number of copies made so far names the subdirectory, so two programs with the same file
  // name do not collide: the first goes under 0, the second under 1.
  const fs::path copy = copies.Path() / std::to_string(made.size()) / fs::path(path).filename();
  fs::create_directories(copy.parent_path());
  fs::permissions(copy.parent_path(), readable);
  fs::copy_file(path, copy);
  fs::permissions(copy, readable);
  return made.emplace(path, copy.string()).first->second;
}

}  // namespace testsupport
