// The sshd server and the sshfs mount of the remote node tests.
#include "remote/ssh_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/node_files.hpp"
#include "support/privileges.hpp"

namespace remote {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path Sshd = "/usr/sbin/sshd";  // sshd insists on being started by its absolute path
const fs::path Fusermount = "/usr/bin/fusermount3";
// What statfs gives as the type of a mounted FUSE file system; the mount's constructor waits for
// this value.
constexpr long FuseMagic = 0x65735546;

// What a signal to the test must stop: sshd's process group and sshfs
// itself (not its group, whose fusermount3 then unmounts).
std::atomic<pid_t> serverGroup{0};
// Zero means there is nothing to stop. Each of the two slots holds one number, so the handler
// knows of one server and one mount at a time.
std::atomic<pid_t> mountProcess{0};

// Runs as a signal handler, so it keeps to atomic loads and calls that are async-signal-safe. With
// the default action put back, the signal raised again ends the test as that signal would have
// without a handler, and whoever started the test sees the true cause.
extern "C" void StopAndEnd(int signalNumber) {
  // The test for a positive number matters: kill with 0 would signal the test's own process group.
  if (const pid_t group = serverGroup.load(); group > 0) ::kill(-group, SIGKILL);
  if (const pid_t sshfs = mountProcess.load(); sshfs > 0) ::kill(sshfs, SIGKILL);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

void StopOnSignals() {
  // The initializer of a function's static runs once, so further servers in the same test process
  // install nothing again.
  static const bool installed = [] {
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      struct sigaction action {};
      action.sa_handler = StopAndEnd;
      sigemptyset(&action.sa_mask);
      ::sigaction(signalNumber, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void Require(const fs::path& program, const std::string& package) {
  if (::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error(program.string() + " is missing (package " + package +
                             "; scripts/install-deps installs it)");
  }
}

// Turns a non-zero exit status into an exception that carries the program's standard error. A
// destructor that calls this has to catch it.
void Run(const std::string& program, const std::vector<std::string>& arguments) {
  const testsupport::PlainRun run = testsupport::RunWithoutTerminal(program, arguments);
  if (run.status != 0) {
    throw std::runtime_error(program + " failed (status " + std::to_string(run.status) +
                             "): " + run.standardError);
  }
}

// A port no one listens on now; sshd is told to bind it at once.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, which makes the kernel choose a free one; getsockname then
  // reads the choice back. Once the probe is closed another process may take the port, which is
  // why the server's constructor tries more than once.
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  if (!bound) throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  return ntohs(address.sin_port);
}

// A process and all its descendants, from the parent numbers in /proc.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, parent)
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the directories of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the last parenthesis is the one before " S 7", so state becomes S and
    // parent 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> tree{root};
  // The tree grows while it is walked, hence an index and not an iterator, which push_back could
  // invalidate. With root 10 and the pairs (11, 10) and (12, 11), it goes from 10 to 10, 11 and
  // then to 10, 11, 12.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [process, parent] : parents) {
      if (parent == tree[i]) tree.push_back(process);
    }
  }
  return tree;
}

std::string UserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("the running user has no name in passwd");
  return entry->pw_name;
}

}  // namespace

std::string WhyMountingNeedsRoot() {
  if (testsupport::IsRoot()) return "";
  struct stat status {};
  if (::stat(Fusermount.c_str(), &status) != 0) return "fusermount3 is missing";
  // Mounting is a privileged act, so for an ordinary user the helper has to gain root through its
  // set-user-ID bit.
  if (status.st_uid != 0 || (status.st_mode & S_ISUID) == 0) {
    return "fusermount3 is not set-user-ID root here";
  }
  // fusermount3 opens the device as the user.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not open to this user";
  return "";
}

SshServer::SshServer(const fs::path& directory)
    : clientKey_(directory / "client_key"), user_(UserName()) {
  Require(Sshd, "openssh-server");
  Require("/usr/bin/ssh-keygen", "openssh-client");
  StopOnSignals();
  const fs::path hostKey = directory / "host_key";
  Run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test host", "-f", hostKey.string()});
  Run("ssh-keygen",
      {"-q", "-t", "ed25519", "-N", "", "-C", "test client", "-f", clientKey_.string()});
  // copy_file throws when the target exists, so each server needs a directory without the files of
  // an earlier one.
  fs::copy_file(clientKey_.string() + ".pub", directory / "authorized_keys");
  if (testsupport::IsRoot() && !fs::exists("/run/sshd")) {
    // The empty directory sshd's unprivileged half is shut into, which its
    // service would make; it needs no more.
    fs::create_directories("/run/sshd");
    // Set explicitly because the umask shapes what create_directories makes, and sshd refuses this
    // directory when group or others may write to it.
    fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }
  std::string why;
  // Another attempt is made only when the port was taken after FreePort let go of it; each one
  // picks a new port and writes the configuration anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    const fs::path config = directory / "sshd_config";
    const std::vector<std::string> lines = {
        "ListenAddress 127.0.0.1:" + std::to_string(port_),
        "HostKey " + hostKey.string(),
        "AuthorizedKeysFile " + (directory / "authorized_keys").string(),
        "AllowUsers " + user_,
        "PidFile none",
        "PubkeyAuthentication yes",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "PermitRootLogin prohibit-password",
        "UsePAM no",
        "StrictModes no",
        "UseDNS no",
        "PrintMotd no",
        "Subsystem sftp internal-sftp",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    testsupport::WriteBytes(config, text);
    testsupport::RunOptions options;
    options.killedWithTest = true;
    // -D keeps sshd in the foreground, so the process started here stays the server, and -e sends
    // its log to standard error, where the wait below looks for the listening line.
    sshd_ = std::make_unique<testsupport::ProgramProcess>(
        Sshd.string(), std::vector<std::string>{"-D", "-e", "-f", config.string()}, options);
    serverGroup.store(sshd_->Pid());
    if (sshd_->WaitForText("Server listening on 127.0.0.1 port " + std::to_string(port_), 10s)) {
      return;
    }
    why = sshd_->Shown();
    // Cleared before the process is reaped: its number could then be given to another group, which
    // the handler would kill.
    serverGroup.store(0);
    sshd_.reset();
    // Any other cause would only repeat itself on the next port.
    if (why.find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("sshd did not start: " + why);
}

std::string SshServer::Log() const {
  // Gives sshd a moment to report what has just happened before its output is taken.
  sshd_->Pause(100ms);
  return sshd_->Shown();
}

void SshServer::Stall() const {
  // Stopped processes keep their sockets open, so the client meets silence and not a closed
  // connection.
  for (const pid_t process : ProcessTree(sshd_->Pid())) ::kill(process, SIGSTOP);
}

void SshServer::Resume() const {
  // The tree is read afresh; stopped processes are still listed in /proc with their parents, so
  // they are found again.
  for (const pid_t process : ProcessTree(sshd_->Pid())) ::kill(process, SIGCONT);
}

SshServer::~SshServer() {
  serverGroup.store(0);
  sshd_.reset();  // SIGKILL to its process group
}

SshfsMount::SshfsMount(const SshServer& server, const fs::path& remoteDirectory,
                       const fs::path& mountPoint)
    : mountPoint_(mountPoint) {
  Require("/usr/bin/sshfs", "sshfs");
  Require(Fusermount, "fuse3");
  fs::create_directories(mountPoint);
  testsupport::RunOptions options;
  options.killedWithTest = true;
  // -f keeps sshfs in the foreground, so its exit can be noticed below. The ssh options keep the
  // user's own configuration and known hosts out, and BatchMode makes ssh fail where it would
  // otherwise ask a question.
  sshfs_ = std::make_unique<testsupport::ProgramProcess>(
      "/usr/bin/sshfs",
      std::vector<std::string>{"-f", "-F", "/dev/null", "-o",
                               "auto_unmount,port=" + std::to_string(server.Port()) +
                                   ",IdentityFile=" + server.ClientKey().string() +
                                   ",IdentitiesOnly=yes,BatchMode=yes,StrictHostKeyChecking=no,"
                                   "UserKnownHostsFile=/dev/null,LogLevel=ERROR",
                               server.User() + "@127.0.0.1:" + remoteDirectory.string(),
                               mountPoint.string()},
      options);
  mountProcess.store(sshfs_->Pid());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct statfs status {};
    // statfs succeeds on the bare directory too, so success alone does not show that the mount is
    // there; the type does.
    if (::statfs(mountPoint.c_str(), &status) == 0 && status.f_type == FuseMagic) return;
    sshfs_->Pause(10ms);
    // An sshfs that has ended will never mount, so the rest of the 20 seconds is not waited out.
    if (sshfs_->HasExited()) break;
  }
  // Taken before the reset, which destroys the object that holds the output.
  const std::string shown = sshfs_->Shown();
  mountProcess.store(0);
  sshfs_.reset();
  throw std::runtime_error("sshfs did not mount " + remoteDirectory.string() + ": " + shown +
                           "; the server said: " + server.Log());
}

SshfsMount::~SshfsMount() {
  // Run and Wait may throw, and an exception leaving a destructor would end the whole test
  // program.
  try {
    // -z detaches the mount even while a file on it is still in use.
    Run(Fusermount.string(), {"-u", "-z", mountPoint_.string()});
    // Unmounted, sshfs ends by itself.
    sshfs_->Wait(5s);
  } catch (const std::exception&) {
    // sshfs goes with SIGKILL below, and its fusermount3 unmounts.
  }
  mountProcess.store(0);
  sshfs_.reset();
}

}  // namespace remote
