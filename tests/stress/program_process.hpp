// The built program as a process without a terminal: its own session, no
// standard input, and its screen as plain lines on a pipe that the test
// reads as they come, so it can act at a chosen stage of the run (kill it,
// change its files) and see how far the run had got.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace stress {

inline const std::string Program = EVENTSWITCH_PROGRAM;

/// A resource limit the program starts under.
struct Limit {
  int resource;
  rlim_t value;
};

/// An environment variable the program gets besides the test's own.
struct Variable {
  std::string name;
  std::string value;
};

class ProgramProcess {
 public:
  explicit ProgramProcess(const std::vector<std::string>& arguments,
                          const std::vector<Limit>& limits = {},
                          const std::vector<Variable>& environment = {}) {
    std::vector<const char*> argv{Program.c_str()};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    int screen[2];
    if (::pipe2(screen, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
          ::dup2(screen[1], STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      if (null > STDERR_FILENO) ::close(null);
      for (const Limit& limit : limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) != 0) ::_exit(125);
      }
      for (const Variable& variable : environment)
        ::setenv(variable.name.c_str(), variable.value.c_str(), 1);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));  // NOLINT
      ::_exit(127);
    }
    ::close(screen[1]);
    screen_ = screen[0];
  }

  ~ProgramProcess() {
    if (!reaped_) Kill();
    if (screen_ >= 0) ::close(screen_);
  }

  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  /// Reads the screen until text has appeared on it; false when the output
  /// ends or the timeout passes first.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  /// SIGKILL now; then waits for the end and reads what the program had shown.
  void Kill() {
    if (!reaped_) ::kill(pid_, SIGKILL);
    Wait();
  }

  /// Waits for the end and reads all of the screen; the exit status, or 128 + the signal.
  int Wait() {
    while (ReadSome(-1)) {
    }
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  /// Everything shown so far.
  [[nodiscard]] const std::string& Shown() const { return shown_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  // Reads what is there within timeoutMs (-1: until there is some); false at the end of output.
  bool ReadSome(int timeoutMs) {
    if (screen_ < 0) return false;
    pollfd ready{screen_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeoutMs);
    if (polled == 0) return true;
    if (polled < 0) return errno == EINTR;
    char buffer[4096];
    const ssize_t got = ::read(screen_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      ::close(screen_);
      screen_ = -1;
      return false;
    }
    shown_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int screen_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string shown_;
};

}  // namespace stress
