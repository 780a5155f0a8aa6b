// A program run without a terminal, its two output streams read as they come.
#include "support/program_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/child_launch.hpp"

namespace testsupport {

using launch::CloseFd;
using Clock = std::chrono::steady_clock;

namespace {

// ptrace takes its data argument as a pointer-sized word.
void* Word(int value) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(value));  // NOLINT
}

}  // namespace

ProgramProcess::ProgramProcess(const std::string& program,
                               const std::vector<std::string>& arguments, const RunOptions& options)
    : program_(program) {
  // The plan is made before any pipe or child exists, so an exception from it leaves nothing to
  // clean up.
  const launch::ChildPlan plan = launch::MakePlan(program, arguments, options);
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int errorPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd :
         {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &errorPipe[0], &errorPipe[1]}) {
      CloseFd(*fd);
    }
  };
  // The ends are all close-on-exec. The duplicates that dup2 puts on descriptors 0 to 2 are not,
  // so the program keeps its standard streams but not the spare pipe ends.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(errorPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    closeAll();
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  pid_ = fork();
  if (pid_ < 0) {
    const int error = errno;
    closeAll();
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid_ == 0) {
    // The new session makes the child the leader of a process group numbered pid_, which is what
    // kill(-pid_) elsewhere relies on to reach its descendants.
    setsid();
    const int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd < 0) launch::FailChild(errorPipe[1], launch::ChildStage::OpenNull);
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        dup2(errPipe[1], STDERR_FILENO) < 0) {
      launch::FailChild(errorPipe[1], launch::ChildStage::Redirect);
    }
    launch::RunChild(plan, errorPipe[1], false);
  }
  // While the parent held a write end, its reads would never see the end of that pipe.
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  CloseFd(errorPipe[1]);
  streams_[0] = outPipe[0];
  streams_[1] = errPipe[0];
  launch::ChildFailure failure{};
  const bool failed = launch::ReadChildFailure(errorPipe[0], failure);
  CloseFd(errorPipe[0]);
  if (failed) {
    // The destructor does not run when the constructor throws, so the child is reaped and the
    // streams are closed here.
    launch::ReapBlocking(pid_);
    reaped_ = true;
    CloseFd(streams_[0]);
    CloseFd(streams_[1]);
    throw launch::ChildSetupError(program, failure);
  }
  if (options.traced) {
    // Stopped at its exec; the tracing ends with the test, however it ends.
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 in the signal number of system call stops, by which
    // RunToCall tells them from a real SIGTRAP.
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
                                      Word(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
      throw std::runtime_error("starting " + program + ": it did not stop traced at its exec");
    }
  }
  pidFd_ = launch::OpenPidFd(pid_);
}

ProgramProcess::~ProgramProcess() {
  // A pid cannot be reused before it is reaped, so the signals go out only while the number still
  // belongs to this child.
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    launch::ReapBlocking(pid_);
  }
  CloseFd(pidFd_);
  CloseFd(streams_[0]);
  CloseFd(streams_[1]);
}

void ProgramProcess::Reap(bool block) {
  if (reaped_) return;
  int status = 0;
  pid_t result = 0;
  do {
    result = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) Ended(status);
}

// Only one of the two results is set: after an exit termSignal_ stays 0, and after a signal
// exitCode_ stays -1. Wait picks its return value by that.
void ProgramProcess::Ended(int status) {
  reaped_ = true;
  CloseFd(pidFd_);
  if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    termSignal_ = WTERMSIG(status);
  }
}

// One round of the loop behind WaitForText, Pause and Wait: poll the open streams and the pidfd,
// read at most one buffer from each ready stream, then look for the child's end. It returns false
// only when the child is reaped and both streams are closed, so output still in the pipes is not
// lost when the child ends first.
bool ProgramProcess::Pump(int timeoutMs) {
  if (reaped_ && streams_[0] < 0 && streams_[1] < 0) return false;
  pollfd fds[3];
  // Tells which stream a poll slot belongs to, -1 being the pidfd. With standard output closed,
  // standard error sits in slot 0 with owner 1.
  int owner[3];
  nfds_t count = 0;
  for (int i = 0; i < 2; ++i) {
    if (streams_[i] >= 0) {
      owner[count] = i;
      fds[count++] = {streams_[i], POLLIN, 0};
    }
  }
  if (!reaped_ && pidFd_ >= 0) {
    owner[count] = -1;
    fds[count++] = {pidFd_, POLLIN, 0};
  }
  int waitMs = timeoutMs;
  // Without a pidfd, look for the child's end in short slices.
  if (!reaped_ && pidFd_ < 0) waitMs = waitMs < 0 ? 10 : std::min(waitMs, 10);
  // Once the child is gone, a descendant may still hold a pipe open: stop
  // after a quiet spell rather than wait for the end of file.
  const bool afterEnd = reaped_;
  if (afterEnd) waitMs = waitMs < 0 ? 100 : std::min(waitMs, 100);
  int ready = 0;
  // Both streams are closed and there is no pidfd, yet the child still runs: nothing can be
  // polled, so this sleeps for the slice of at most 10 ms.
  if (count == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(waitMs, 0)));
  } else {
    ready = poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
  }
  bool gotData = false;
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    // POLLHUP leads to a read as well, because data may remain after the writer has gone; only a
    // read of 0 bytes marks the end. When poll was interrupted, ready is -1 and the loop is
    // skipped.
    if (owner[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (owner[i] == 0 ? standardOutput_ : standardError_).append(buffer, static_cast<size_t>(n));
      gotData = true;
    } else if (n == 0 || errno != EINTR) {
      CloseFd(streams_[owner[i]]);
    }
  }
  Reap(false);
  if (afterEnd && !gotData && ready == 0) {
    CloseFd(streams_[0]);
    CloseFd(streams_[1]);
  }
  return !(reaped_ && streams_[0] < 0 && streams_[1] < 0);
}

// The text is looked for before the clock, so text that has already been read counts even with a
// timeout of 0, as does text that came in the last round.
bool ProgramProcess::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (standardError_.find(text) == std::string::npos) {
    const auto now = Clock::now();
    if (now >= deadline || streams_[1] < 0) return false;
    Pump(launch::PollMilliseconds(deadline - now));
  }
  return true;
}

void ProgramProcess::Pause(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (!Pump(launch::PollMilliseconds(deadline - now))) return;
  }
}

void ProgramProcess::Kill() {
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
  Wait();
}

// The child's end alone is not enough: the loop runs until Pump reports that the streams are
// finished too. A program ended by SIGKILL (9) returns 137.
int ProgramProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        // Blocks until the killed child is collected, so the destructor finds reaped_ set and
        // sends no more signals.
        Reap(true);
      }
      throw std::runtime_error(program_ + " did not finish within " +
                               std::to_string(timeout.count()) + " ms");
    }
    if (!Pump(launch::PollMilliseconds(deadline - now))) break;
  }
  return termSignal_ != 0 ? 128 + termSignal_ : exitCode_;
}

// Goes to the program alone, not to its process group as the kills do.
void ProgramProcess::Signal(int signalNumber) {
  if (reaped_) return;
  if (kill(pid_, signalNumber) != 0)
    throw std::system_error(errno, std::generic_category(), "kill");
}

// PTRACE_SYSCALL stops the program both as it enters and as it leaves a call. Stops that are not
// an awaited entry just send the loop round again, and at the return the awaited call has not yet
// been carried out.
void ProgramProcess::RunToCall(std::initializer_list<long> calls) {
  int pending = 0;  // a signal that stopped the program, passed on as it goes on
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, Word(pending)) != 0)
      throw std::system_error(errno, std::generic_category(), "ptrace");
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (!WIFSTOPPED(status)) {
      // This waitpid has already collected the child, so its end must be recorded here; a later
      // wait would find no child.
      Ended(status);
      throw std::runtime_error(program_ + " ended before it made the call awaited");
    }
    pending = 0;
    // Anything but 133 (SIGTRAP 5 with 0x80) is taken as a signal on its way to the program, which
    // would be lost unless the next PTRACE_SYSCALL handed it on.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pending = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info call{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof call, &call) <= 0)
      throw std::system_error(errno, std::generic_category(), "ptrace");
    // The call number is filled in only for an entry stop, so op is checked before entry.nr is
    // read.
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY &&
        std::find(calls.begin(), calls.end(), static_cast<long>(call.entry.nr)) != calls.end()) {
      return;
    }
  }
}

void ProgramProcess::Untrace() {
  // The program must be stopped, as RunToCall leaves it; the call it was entering then goes ahead.
  if (ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "ptrace");
}

PlainRun RunWithoutTerminal(const std::string& program, const std::vector<std::string>& arguments,
                            const RunOptions& options, std::chrono::milliseconds timeout) {
  ProgramProcess process(program, arguments, options);
  // The returned value is not used: for a signal it would be 128 plus the number, while PlainRun
  // keeps -1 and the signal apart.
  process.Wait(timeout);
  PlainRun run;
  run.status = process.ExitCode();
  run.signal = process.TermSignal();
  run.standardOutput = process.StandardOutput();
  run.standardError = process.Shown();
  return run;
}

}  // namespace testsupport
