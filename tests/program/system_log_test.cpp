// The built program's lines in the system log, read from a datagram socket
// that stands at /dev/log in a private mount namespace of the run (a tmpfs
// on /dev holding only the socket and the devices a run needs). Needs root
// for the namespace and the mounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "program/program_test.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace programtest;
using testsupport::PatternRecord;
using testsupport::ReadBytes;

// Makes the mounts of the namespace it runs in private, so that nothing the
// test mounts there reaches the host: "/" and everything under it, or, in a
// chroot, whose "/" is a directory of a mount outside that no path names,
// /dev, which a chroot has as a mount of its own.
const std::string PrivateMounts = R"(
if ! mount --make-rprivate / 2>/dev/null; then
  if ! mountpoint -q /dev; then
    echo "a chroot whose /dev is not a mount of its own: nothing mounted here stays off the host" >&2
    exit 1
  fi
  mount --make-rprivate /dev
fi
)";

// Runs "$@" with /dev a tmpfs that holds the devices a run needs, and
// /dev/log bound to the socket $1 (none when $1 is empty); $2 = unprivileged
// runs it as user 65534; a number $3 is written as the login user first.
const std::string NamespaceScript = "set -e" + PrivateMounts + R"(
socket=$1 who=$2 login=$3; shift 3
if [ -n "$login" ]; then echo "$login" >/proc/self/loginuid; fi
mount -t tmpfs -o mode=0755 eventswitch-test-dev /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9; mknod -m 666 /dev/tty c 5 0
if [ -n "$socket" ]; then : >/dev/log; mount --bind "$socket" /dev/log; fi
if [ "$who" = unprivileged ]; then
  exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
fi
exec "$@"
)";

// A datagram socket bound at a path: what a system log listens on.
class LogListener {
 public:
  explicit LogListener(const fs::path& path) : path_(path) {
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (descriptor_ < 0 || path.string().size() >= sizeof address.sun_path) {
      throw std::runtime_error("no socket for the log");
    }
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      throw std::runtime_error(std::string("cannot bind the log socket: ") + std::strerror(errno));
    }
  }
  ~LogListener() { ::close(descriptor_); }
  LogListener(const LogListener&) = delete;
  LogListener& operator=(const LogListener&) = delete;

  /// Fills the socket's queue with datagrams that are never read, as a
  /// stalled log daemon leaves it.
  void Stall() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (sender < 0 ||
        ::connect(sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("cannot reach the log socket: ") + std::strerror(errno));
    }
    while (::send(sender, "x", 1, 0) == 1) {
    }
    const int full = errno;
    ::close(sender);
    if (full != EAGAIN) throw std::runtime_error("the log's queue did not fill");
  }

  /// Every datagram that has arrived so far.
  std::vector<std::string> Received() {
    std::vector<std::string> lines;
    std::string buffer(65536, '\0');
    for (;;) {
      const ssize_t got = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
      if (got < 0) return lines;
      lines.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  fs::path path_;
  int descriptor_ = -1;
};

// A datagram in the form syslog(3) sends, "<PRI>Mmm dd hh:mm:ss
// eventswitch[PID]: LINE", as PRI and LINE; the rest of the form checked.
struct LogEntry {
  int priority = -1;
  std::string line;
};

LogEntry Parse(const std::string& datagram) {
  static const std::regex Form(
      R"(<([0-9]+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] )"
      R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] eventswitch\[[1-9][0-9]*\]: ([^\n]*))");
  std::smatch parts;
  if (!std::regex_match(datagram, parts, Form)) {
    return {-1, "(not a line of eventswitch: " + datagram + ")"};
  }
  return {std::stoi(parts[1]), parts[3]};
}

// The login user the runs inherit from the test, as the line gives it.
std::string InheritedLogin() {
  std::ifstream file("/proc/self/loginuid");
  std::string user;
  if (!(file >> user) || user == "4294967295") return "";
  return " claimed_login_uid=" + user;
}

std::string NameOf(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  return entry == nullptr ? "" : entry->pw_name;
}

constexpr int UserNotice = (1 << 3) | 5;  // LOG_USER | LOG_NOTICE
constexpr int UserError = (1 << 3) | 3;   // LOG_USER | LOG_ERR

class SystemLogTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) {
      GTEST_SKIP() << "needs root: a private mount namespace with the test's socket at /dev/log";
    }
    const testsupport::PlainRun probe = testsupport::RunWithoutTerminal(
        "unshare", {"--mount", "--propagation", "unchanged", "/bin/sh", "-e", "-c", PrivateMounts});
    if (probe.status != 0) {
      GTEST_SKIP() << "needs root: a private mount namespace, refused here: "
                   << probe.standardError;
    }
  }

  // The program in its namespace; socket empty for no /dev/log.
  testsupport::PlainRun Run(const std::string& socket, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {},
                            bool unprivileged = false, const std::string& login = "") {
    std::vector<std::string> words = {
        "--mount",
        "--propagation",
        "unchanged",
        "/bin/sh",
        "-c",
        NamespaceScript,
        "sh",
        socket,
        unprivileged ? "unprivileged" : "root",
        login,
        unprivileged ? testsupport::ReachableByAnyone(Program) : Program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    testsupport::RunOptions options;
    options.environment = environment;
    options.workingDirectory = dir_.Path().string();
    return testsupport::RunWithoutTerminal("unshare", words, options);
  }

  const fs::path socket_ = dir_.Path() / "log.sock";
};

TEST_F(SystemLogTest, ASwitchAndAFatalErrorLeaveOneLineEachAndNothingElseDoes) {
  // Text5 with a quote, an escape byte and a backslash; a node directory,
  // given relative and with a backslash, whose name has a quote, an escape
  // byte and a right-to-left override.
  std::string record = PatternRecord(2, 0x00);
  record.replace(0, 6, "N\"\x1b\\X\0"s);
  const std::string nodeName = "no\"de\x1b\u202E";
  fs::create_directories(dir_.Path() / "site");
  testsupport::MakeNode(dir_.Path() / "site", PatternRecord(1, 0x00) + record, nodeName);
  fs::permissions(dir_.Path() / "site" / nodeName / "NWORK", fs::perms::all);
  fs::permissions(dir_.Path() / "site" / nodeName / "NWORK" / "EVENTS.DAT", fs::perms::all);
  fs::create_directories(dir_.Path() / "node2");
  const std::string base = dir_.Path().string();
  const std::string node = "node=\"" + base + "/site/no\\\"de\\x1B\\xE2\\x80\\xAE\"";
  const std::string what = " event=2 text5=\"N\\\"\\x1B\\\\X\"";
  const std::string backup = " backup=\"" + BackupWritten + "\"";
  const struct {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool unprivileged;
    std::string login;  // empty: the test's own
    int status;
    int priority;  // -1: no line
    std::string line;
  } cases[] = {
      {"a switch under sudo",
       {"site\\" + nodeName, "2", "YES"},
       {"SUDO_USER=operator", "SUDO_UID=1234"},
       false,
       "1000",
       0,
       UserNotice,
       "switched " + node + what + " flag0_before=0 flag0_after=1" + backup +
           " user=\"root\" uid=0 claimed_login_uid=1000 claimed_sudo_user=\"operator\""
           " claimed_sudo_uid=1234"},
      {"a forged sudo user",
       {"site/" + nodeName, "2", "NO"},
       {"SUDO_USER=root", "SUDO_UID=0"},
       true,
       "",
       0,
       UserNotice,
       "switched " + node + what + " flag0_before=1 flag0_after=0" + backup + " user=\"" +
           NameOf(65534) + "\" uid=65534" + InheritedLogin() +
           " claimed_sudo_user=\"root\" claimed_sudo_uid=0"},
      {"a fatal error",
       {base + "/node2", "1", "YES"},
       {},
       false,
       "",
       1,
       UserError,
       "fatal report=\"Error 76 at pgm-ctr: 4\" path=\"" + base +
           "/node2/NWORK\" reason=\"No such file or directory\" user=\"root\" uid=0" +
           InheritedLogin()},
      {"a sudo user with a quote and a line feed, as if to add a field",
       {base + "/node2", "1", "YES"},
       {"SUDO_USER=a\"b\nforged=1"},
       false,
       "",
       1,
       UserError,
       "fatal report=\"Error 76 at pgm-ctr: 4\" path=\"" + base +
           "/node2/NWORK\" reason=\"No such file or directory\" user=\"root\" uid=0" +
           InheritedLogin() + " claimed_sudo_user=\"a\\\"b\\x0Aforged=1\""},
      {"a line not accepted", {"site/" + nodeName, "2"}, {}, false, "", 2, -1, ""},
      {"an event that is not a record", {"site/" + nodeName, "3", "YES"}, {}, false, "", 3, -1, ""},
  };
  LogListener listener(socket_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::PlainRun run =
        Run(socket_.string(), c.arguments, c.environment, c.unprivileged, c.login);
    EXPECT_EQ(run.status, c.status) << run.standardError;
    const std::vector<std::string> received = listener.Received();
    if (c.priority < 0) {
      EXPECT_TRUE(received.empty()) << received.front();
      continue;
    }
    ASSERT_EQ(received.size(), 1U);
    const LogEntry entry = Parse(received.front());
    std::printf("%s: %s\n", c.name.c_str(), received.front().c_str());
    EXPECT_EQ(entry.priority, c.priority);
    EXPECT_EQ(entry.line, c.line);
  }
}

TEST_F(SystemLogTest, WhereNoLogListensARunIsNeitherDelayedNorChanged) {
  {
    // A socket left behind by a log that has gone: nothing is bound to it.
    LogListener gone(socket_);
  }
  for (const std::string& socket : {std::string(), socket_.string()}) {
    SCOPED_TRACE(socket.empty() ? "no /dev/log" : "nothing bound to /dev/log");
    const fs::path nodeDirectory = MakeNode(PatternRecord(1, 0x00), "quiet");
    const auto started = std::chrono::steady_clock::now();
    const testsupport::PlainRun run = Run(socket, {nodeDirectory.string(), "1", "YES"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.standardError, PlainFullRun);
    EXPECT_EQ(ReadBytes(nodeDirectory / "NWORK" / "EVENTS.DAT"), PatternRecord(1, 0x01));
    EXPECT_LT(took, 1s);
    fs::remove_all(nodeDirectory);
  }
}

TEST_F(SystemLogTest, ALogThatTakesNothingHoldsARunUpAtMostOneSecond) {
  fs::create_directories(dir_.Path() / "empty");
  const struct {
    std::string name;
    std::string node;
    int status;
    std::string shown;
  } cases[] = {
      {"a switch", "stalled", 0, PlainFullRun},
      {"a fatal error", "empty", 1,
       "\nError 76 at pgm-ctr: 4\neventswitch: " + (dir_.Path() / "empty" / "NWORK").string() +
           ": No such file or directory\n"},
  };
  LogListener listener(socket_);
  listener.Stall();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) MakeNode(PatternRecord(1, 0x00), c.node);
    const auto started = std::chrono::steady_clock::now();
    const testsupport::PlainRun run =
        Run(socket_.string(), {(dir_.Path() / c.node).string(), "1", "YES"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.standardError, c.shown);
    EXPECT_GE(took, 900ms) << "the run did not wait for the log";
    EXPECT_LT(took, 2500ms);
  }
  EXPECT_EQ(ReadBytes(dir_.Path() / "stalled" / "NWORK" / "EVENTS.DAT"), PatternRecord(1, 0x01));
}

}  // namespace
