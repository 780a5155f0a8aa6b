// Test support: the one way to run a program without a terminal. It runs in
// a session of its own (so a kill reaches everything it started), standard
// input /dev/null, standard output and standard error each on a pipe that
// the test reads as they come: a test can act at a chosen stage of the run
// (kill it, change its files) and see how far the run had got, or just run
// it to its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_options.hpp"

namespace testsupport {

/// A program running without a terminal; killed (SIGKILL, its whole process group) if still running
/// at destruction.
class ProgramProcess {
 public:
  /// Starts program (searched in the child's PATH when it has no '/'); throws if the child could
  /// not be set up.
  ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const RunOptions& options = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  /// Reads output until text has appeared on standard error; false when the output ends or the
  /// timeout passes first.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout);
  /// Reads output (and notices the end) for the whole duration, or until nothing more can come.
  void Pause(std::chrono::milliseconds duration);
  /// SIGKILL to the process group now; then waits for the end and reads what the program had
  /// written.
  void Kill();
  /// Waits for the end and reads all output; the exit status, or 128 + the signal. On timeout kills
  /// it and throws std::runtime_error.
  int Wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));
  /// Sends a signal to the program; does nothing once it has been reaped.
  void Signal(int signalNumber);
  /// Started traced: lets the program run until it enters one of the system calls (their numbers,
  /// SYS_...) and leaves it stopped there; throws std::runtime_error when it ends first.
  void RunToCall(std::initializer_list<long> calls);
  /// Started traced: lets the program go on untraced from where it stopped.
  void Untrace();

  /// Everything written to standard error so far: the program's screen without a terminal.
  [[nodiscard]] const std::string& Shown() const { return standardError_; }
  /// Everything written to standard output so far.
  [[nodiscard]] const std::string& StandardOutput() const { return standardOutput_; }
  [[nodiscard]] pid_t Pid() const { return pid_; }
  /// After Wait: the exit code, or -1 when a signal ended it.
  [[nodiscard]] int ExitCode() const { return exitCode_; }
  /// After Wait: the signal that ended it, 0 when it exited.
  [[nodiscard]] int TermSignal() const { return termSignal_; }
  [[nodiscard]] bool HasExited() const { return reaped_; }

 private:
  // Reads what comes within timeoutMs and reaps the child when it has ended; false once nothing
  // more can come.
  bool Pump(int timeoutMs);
  void Reap(bool block);
  void Ended(int status);

  std::string program_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int streams_[2] = {-1, -1};
  bool reaped_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
  std::string standardOutput_;
  std::string standardError_;
};

/// Result of a run without a terminal.
struct PlainRun {
  /// Exit code, or -1 when the child was killed by a signal.
  int status = -1;
  /// Terminating signal, 0 when the child exited normally.
  int signal = 0;
  /// Everything written to stdout.
  std::string standardOutput;
  /// Everything written to stderr.
  std::string standardError;
};

/// Runs the program to its end as a ProgramProcess; kills it and throws on timeout.
PlainRun RunWithoutTerminal(const std::string& program, const std::vector<std::string>& arguments,
                            const RunOptions& options = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
