// Starting a child program for a test: its plan made before fork, its setup
// in the child, and what the parent learns of a failed setup.
#include "support/child_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/privileges.hpp"

namespace testsupport::launch {

namespace {

// Carries a child from a prepared plan to exec, and tells the parent when a step before exec
// failed. The parent calls MakePlan, forks, and the child calls RunChild, which never returns. A
// failed step goes through FailChild as one ChildFailure on the error pipe; the parent reads it
// with ReadChildFailure and words it with ChildSetupError. A successful exec closes the pipe's
// close-on-exec end, so the parent reading nothing means that setup succeeded.
const char* StageName(const ChildFailure& failure) {
  switch (failure.stage) {
    case ChildStage::ChangeDirectory:
      return "change to the working directory";
    case ChildStage::DropPrivileges:
      return DropStepName(static_cast<DropStep>(failure.step));
    case ChildStage::SetLimit:
      return "set a resource limit";
    case ChildStage::TieToParent:
      return "arrange to end with the test";
    case ChildStage::OpenNull:
      return "open /dev/null";
    case ChildStage::Redirect:
      return "redirect standard streams";
    case ChildStage::Trace:
      return "be traced";
  }
  return "set up";
}

// The last entry of a name wins. The '=' must follow directly, so PATH does not match PATHS=x. An
// unset name and an empty value both give an empty string.
std::string EnvironmentValue(const std::vector<std::string>& environment, std::string_view name) {
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return {};
}

// Searches as a shell does: a name with a slash is taken as it is, and an empty element means the
// current directory. The loop runs while start equals the size, so "/bin:" tries /bin and then
// ".". If nothing is found, the bare name goes back and is left for execve to judge.
std::string ResolveProgram(const std::string& program, const std::string& searchPath) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string directory =
        end == start ? std::string(".") : searchPath.substr(start, end - start);
    std::string candidate = directory + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

}  // namespace

ChildPlan MakePlan(const std::string& program, const std::vector<std::string>& arguments,
                   const RunOptions& options) {
  ChildPlan plan;
  const char* parentPath = std::getenv("PATH");
  const char* parentHome = std::getenv("HOME");
  std::vector<std::string> merged = {
      std::string("PATH=") + (parentPath != nullptr ? parentPath : "/usr/local/bin:/usr/bin:/bin"),
      std::string("HOME=") + (parentHome != nullptr ? parentHome : "/"),
      "TERM=xterm",
  };
  for (const std::string& entry : options.environment) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw std::invalid_argument("environment entry is not NAME=value: " + entry);
    }
    // The name keeps its '=', so that HOME=/x replaces HOME=/ but not an entry HOMES=/y.
    std::string_view name(entry.data(), equals + 1);
    auto existing = std::find_if(merged.begin(), merged.end(), [&](const std::string& current) {
      return current.compare(0, name.size(), name) == 0;
    });
    if (existing != merged.end()) {
      *existing = entry;
    } else {
      merged.push_back(entry);
    }
  }
  plan.environmentStorage = std::move(merged);
  plan.path = ResolveProgram(program, EnvironmentValue(plan.environmentStorage, "PATH"));
  plan.argumentStorage.push_back(program);
  plan.argumentStorage.insert(plan.argumentStorage.end(), arguments.begin(), arguments.end());
  // These pointers lead into the plan's own strings, so they are taken once both storage vectors
  // are complete. Moving the plan keeps them valid; a copy would still point into the original's
  // strings.
  for (std::string& argument : plan.argumentStorage) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.environmentStorage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.workingDirectory = options.workingDirectory;
  plan.limits = options.limits;
  plan.killedWithTest = options.killedWithTest;
  plan.traced = options.traced;
  // Still the parent here; RunChild compares this with getppid to notice that the parent has gone.
  plan.parent = getpid();
  plan.dropPrivileges = options.unprivileged && IsRoot();
  if (plan.dropPrivileges) plan.path = ReachableByAnyone(plan.path);
  return plan;
}

void FailChild(int errorFd, ChildStage stage, int step) {
  // errno is saved before write can change it.
  ChildFailure failure{stage, step, errno};
  ssize_t ignored = write(errorFd, &failure, sizeof failure);
  (void)ignored;
  // _exit runs no exit handlers and flushes no stdio buffers, which are copies of the parent's.
  _exit(126);
}

void RunChild(const ChildPlan& plan, int errorFd, bool onTerminal) {
  // Ignored signals and the signal mask outlive exec, so without this reset the program would
  // start with the test's. The calls for SIGKILL and SIGSTOP fail, which is harmless.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    sigaction(signalNumber, &defaultAction, nullptr);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigprocmask(SIG_SETMASK, &noSignals, nullptr);

  // Only 0, 1, 2 and the (close-on-exec) error pipe survive.
  if (errorFd > 3) close_range(3, static_cast<unsigned>(errorFd - 1), 0);
  // With errorFd 5 the two calls close 3 to 4 and 6 upwards. With errorFd 3 the lower range would
  // be empty, hence the condition.
  close_range(static_cast<unsigned>(errorFd + 1), ~0U, 0);

  if (!plan.workingDirectory.empty() && chdir(plan.workingDirectory.c_str()) != 0) {
    FailChild(errorFd, ChildStage::ChangeDirectory);
  }
  // Set before the privilege drop, because raising a hard limit needs privilege. Soft and hard
  // limit get the same value.
  for (const ResourceLimit& limit : plan.limits) {
    const rlimit value{limit.value, limit.value};
    if (setrlimit(limit.resource, &value) != 0) FailChild(errorFd, ChildStage::SetLimit);
  }
  if (plan.dropPrivileges) {
    // Give the terminal to the new user, as a login would; best effort.
    if (onTerminal) {
      int ignored = fchown(STDIN_FILENO, UnprivilegedId, UnprivilegedId);
      (void)ignored;
    }
    const DropStep failed = DropPrivileges();
    if (failed != DropStep::None) {
      FailChild(errorFd, ChildStage::DropPrivileges, static_cast<int>(failed));
    }
  }
  // After the drop, which would clear it. The parent may have ended between
  // fork and here: then end too.
  if (plan.killedWithTest && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent)) {
    FailChild(errorFd, ChildStage::TieToParent);
  }
  // A traced child stops with SIGTRAP at its exec, so the parent has to wait for it and let it
  // continue.
  if (plan.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    FailChild(errorFd, ChildStage::Trace);
  }
  execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  // A failed exec writes nothing to the pipe, so the parent sees it only as this exit status.
  _exit(127);
}

// The parent must have closed its own copy of the write end, or the end of the pipe never comes. A
// partial record counts as none.
bool ReadChildFailure(int fd, ChildFailure& failure) {
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    ssize_t n = read(fd, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof failure;
}

std::runtime_error ChildSetupError(const std::string& program, const ChildFailure& failure) {
  return std::runtime_error("starting " + program + ": child could not " + StageName(failure) +
                            ": " + std::strerror(failure.error));
}

void ReapBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int OpenPidFd(pid_t pid) {
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Setting the caller's variable to -1 makes a second call do nothing.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Rounds up, so 0.2 ms gives 1 and a polling loop does not spin. A passed deadline gives 0, never
// a negative timeout, which poll takes as endless. 90 s gives 60000, so the caller has to poll
// again.
int PollMilliseconds(std::chrono::steady_clock::duration duration) {
  auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::clamp<decltype(count)>(count, 0, 60'000));
}

}  // namespace testsupport::launch
