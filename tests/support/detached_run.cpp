// Test support: posix_spawn in a new session, waited for with a deadline.
#include "support/detached_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

// Runs a program to its end in a session of its own and returns its exit status, or 124 if the
// timeout passed first. The parent polls for the child every millisecond, and at the deadline
// kills its whole process group and reaps it. The program is not searched for in PATH, and
// failures to spawn or to wait throw.
int RunDetached(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& errorFile, std::chrono::milliseconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Opened without O_CREAT or O_TRUNC: the file must exist already, and old content is not
  // cleared.
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The new session makes the child leader of its own group, so kill(-child) below also reaches
  // descendants that stayed in it.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  std::string home = "HOME=/";
  std::string term = "TERM=xterm";
  char* envp[] = {path.data(), home.data(), term.data(), nullptr};
  pid_t child = -1;
  const int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(error));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // Death by a signal is told as a shell does: SIGKILL, 9, gives 137.
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    // Checked after waitpid, so a child that has just ended keeps its own status even past the
    // deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
      return 124;
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace testsupport
