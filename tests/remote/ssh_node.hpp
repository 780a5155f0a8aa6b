// A node on another machine, brought to this one: an OpenSSH server on
// 127.0.0.1 with its own configuration, host key and authorized key, and a
// directory it serves mounted here with sshfs. Both are guard objects that
// stop what they started when they go, after a failed assertion too; both
// run in process groups of their own and die with the test process (a
// parent-death signal), and SIGTERM, SIGINT, SIGHUP or SIGQUIT to the test
// stops them before the test ends. The mount unmounts itself when sshfs
// ends in any way (fusermount3's auto_unmount).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/program_process.hpp"

namespace remote {

/// Why this machine cannot mount with sshfs as the user running the tests, or "" when it can.
std::string WhyMountingNeedsRoot();

/// The sshd server; throws std::runtime_error saying why when it cannot be started.
class SshServer {
 public:
  /// Keys, configuration and log go into directory, which must exist.
  explicit SshServer(const std::filesystem::path& directory);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  /// The private key the server accepts.
  [[nodiscard]] const std::filesystem::path& ClientKey() const { return clientKey_; }
  /// The user that logs in: the one running the tests.
  [[nodiscard]] const std::string& User() const { return user_; }
  /// What sshd has reported so far.
  [[nodiscard]] std::string Log() const;
  /// Stops (SIGSTOP) or continues (SIGCONT) sshd and every process it has
  /// started, the sessions that serve the mount among them: a server that
  /// stalls and comes back.
  void Stall() const;
  void Resume() const;

 private:
  std::filesystem::path clientKey_;
  std::string user_;
  int port_ = 0;
  std::unique_ptr<testsupport::ProgramProcess> sshd_;
};

/// remoteDirectory of the server mounted on mountPoint; throws std::runtime_error saying why when
/// it cannot be.
class SshfsMount {
 public:
  SshfsMount(const SshServer& server, const std::filesystem::path& remoteDirectory,
             const std::filesystem::path& mountPoint);
  /// Unmounts, then ends sshfs.
  ~SshfsMount();
  SshfsMount(const SshfsMount&) = delete;
  SshfsMount& operator=(const SshfsMount&) = delete;

 private:
  std::filesystem::path mountPoint_;
  std::unique_ptr<testsupport::ProgramProcess> sshfs_;
};

}  // namespace remote
