// A node on another machine, reached through sshfs as a multi-node system
// reaches its nodes: the built eventswitch switches an event there, with
// the backup built under its unfinished name (the file system has no
// unnamed files); killed while it copies, it leaves the former EVENTS.001
// whole; eventlist lists the node there as it lists the directory itself;
// and with the server stalled, SIGTERM ends both programs at once. What the
// server holds is read on its side, past sshfs's caches.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/ssh_node.hpp"
#include "support/node_files.hpp"
#include "support/program_process.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadBytes;

const std::string Program = EVENTSWITCH_PROGRAM;
const std::string Eventlist = EVENTLIST_PROGRAM;
using testsupport::BackingUp;
using testsupport::BackupWritten;
const std::string FullRunShown = testsupport::ShownWith(BackupWritten);

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&bytes[i], &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// An entry of NWORK that is neither the event file nor its backup: an unfinished copy.
bool IsUnfinished(const std::string& name) { return name != "EVENTS.DAT" && name != "EVENTS.001"; }

// What happens to the names in a directory, as inotify tells it.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& directory)
      : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (descriptor_ < 0 ||
        ::inotify_add_watch(descriptor_, directory.c_str(),
                            IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_DELETE) < 0) {
      throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
  }
  ~DirectoryWatch() { ::close(descriptor_); }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  /// Reads what has happened since the last call: "create NAME", "modify NAME", "rename NAME",
  /// "delete NAME".
  void Read() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        const char* what = (event->mask & IN_CREATE) != 0       ? "create "
                           : (event->mask & IN_MODIFY) != 0     ? "modify "
                           : (event->mask & IN_MOVED_FROM) != 0 ? "rename "
                           : (event->mask & IN_DELETE) != 0     ? "delete "
                                                                : "other ";
        if (log_.empty() || log_.back() != what + name) log_.push_back(what + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  /// The name of an unfinished copy that was made and then written under that name, "" when none
  /// was.
  [[nodiscard]] std::string WrittenUnderItsName() const {
    for (std::size_t i = 0; i < log_.size(); ++i) {
      if (!log_[i].starts_with("create ") || !IsUnfinished(log_[i].substr(7))) continue;
      const std::string name = log_[i].substr(7);
      for (std::size_t j = i + 1; j < log_.size() && log_[j] != "rename " + name; ++j) {
        if (log_[j] == "modify " + name) return name;
      }
    }
    return "";
  }
  [[nodiscard]] std::string Log() const {
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

 private:
  int descriptor_;
  std::vector<std::string> log_;
};

// How many read calls a process has made (/proc/PID/io): a copy by
// copy_file_range takes a handful, one through a buffer one per 64 KiB.
long ReadCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// A run on the mount must not outlive a test killed before it could stop it.
testsupport::RunOptions EndingWithTest() {
  testsupport::RunOptions options;
  options.killedWithTest = true;
  return options;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SshfsNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = remote::WhyMountingNeedsRoot(); !why.empty()) {
      GTEST_SKIP() << "needs root: mounting with sshfs (" << why << ")";
    }
    try {
      fs::create_directories(dir_.Path() / "server");
      fs::create_directories(remote_);
      server_ = std::make_unique<remote::SshServer>(dir_.Path() / "server");
      mount_ = std::make_unique<remote::SshfsMount>(*server_, remote_, mountPoint_);
    } catch (const std::exception& error) {
      // A server that is not root serves only its own user's account.
      if (!testsupport::IsRoot() && std::strstr(error.what(), "account is locked") != nullptr) {
        GTEST_SKIP() << "needs root: sshd lets no one log in to this user's locked account";
      }
      FAIL() << "cannot set up the node on another machine: " << error.what();
    }
  }

  testsupport::TempDir dir_{"eventswitch-remote"};
  const fs::path remote_ = dir_.Path() / "remote";   ///< the node's machine's side
  const fs::path mountPoint_ = dir_.Path() / "mnt";  ///< this machine's side
  std::unique_ptr<remote::SshServer> server_;
  std::unique_ptr<remote::SshfsMount> mount_;  ///< goes before the server does
};

TEST_F(SshfsNodeTest, AFullSwitchThereBacksUpUnderTheUnfinishedCopysName) {
  constexpr std::size_t Size = std::size_t{64} << 20;
  const std::string events = RandomBytes(Size, 1);
  const fs::path nwork = testsupport::MakeNode(remote_, events) / "NWORK";
  testsupport::WriteBytes(nwork / "EVENTS.001", "the former backup");
  DirectoryWatch watch(nwork);

  const auto start = std::chrono::steady_clock::now();
  testsupport::ProgramProcess run(Program, {(mountPoint_ / "node1").string(), "2", "YES"},
                                  EndingWithTest());
  ASSERT_TRUE(run.WaitForText(testsupport::EventChanged, 120s)) << run.Shown();
  const double changedAfter = SecondsSince(start);
  const long readCalls = ReadCalls(run.Pid());
  EXPECT_EQ(run.Wait(), 0);
  const double tookAll = SecondsSince(start);
  watch.Read();

  EXPECT_EQ(run.Shown(), FullRunShown);
  std::string switched = events;
  switched[256 + 21] = static_cast<char>(switched[256 + 21] | 1);
  EXPECT_TRUE(ReadBytes(nwork / "EVENTS.DAT") == switched);
  EXPECT_TRUE(ReadBytes(nwork / "EVENTS.001") == events);
  EXPECT_EQ(testsupport::SortedEntries(nwork),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  // Without unnamed files the copy is made under its unfinished name and
  // written there; an unnamed copy would get the name only once complete.
  const std::string unfinished = watch.WrittenUnderItsName();
  EXPECT_NE(unfinished, "") << watch.Log();
  std::printf(
      "on sshfs: the backup of %zu MiB was written under its unfinished name %s, its bytes moved "
      "by %s (%ld read calls); the full run took %.2f s, %.2f s of it up to the change\n",
      Size >> 20, unfinished.c_str(),
      readCalls >= 0 && readCalls < 100 ? "copy_file_range" : "a buffer", readCalls, tookAll,
      changedAfter);
}

TEST_F(SshfsNodeTest, ARunKilledThereWhileItCopiesLeavesTheFormerBackupWhole) {
  constexpr std::size_t Size = std::size_t{128} << 20;
  const std::string events = RandomBytes(Size, 2);
  const std::string former = RandomBytes(std::size_t{4} << 20, 3);
  const fs::path nwork = testsupport::MakeNode(remote_, events) / "NWORK";
  testsupport::WriteBytes(nwork / "EVENTS.001", former);

  std::uintmax_t caughtAt = 0;
  {
    testsupport::ProgramProcess run(Program, {(mountPoint_ / "node1").string(), "2", "YES"},
                                    EndingWithTest());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (caughtAt == 0 && std::chrono::steady_clock::now() < deadline && !run.HasExited()) {
      for (const std::string& name : testsupport::SortedEntries(nwork)) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(nwork / name, error);
        if (IsUnfinished(name) && !error && size > 0 && size < Size) caughtAt = size;
      }
      if (caughtAt == 0) run.WaitForText(BackupWritten, 1ms);
    }
    run.Kill();
    ASSERT_GT(caughtAt, 0U) << "the copy was not seen under way; the run showed:" << run.Shown();
    EXPECT_EQ(run.Shown().find(BackupWritten), std::string::npos) << run.Shown();
  }
  EXPECT_TRUE(ReadBytes(nwork / "EVENTS.001") == former);
  EXPECT_TRUE(ReadBytes(nwork / "EVENTS.DAT") == events);

  // A run to its end there removes what the killed one left.
  testsupport::ProgramProcess run(Program, {(mountPoint_ / "node1").string(), "2", "NO"},
                                  EndingWithTest());
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.Shown(), FullRunShown);
  EXPECT_TRUE(ReadBytes(nwork / "EVENTS.001") == events);
  EXPECT_EQ(testsupport::SortedEntries(nwork),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  std::printf("on sshfs: killed with %ju KiB of %zu MiB copied; EVENTS.001 stayed as it was\n",
              caughtAt >> 10, Size >> 20);
}

TEST_F(SshfsNodeTest, EventlistListsTheNodeThereAsItListsTheDirectory) {
  const std::string sample = std::string(EVENTSWITCH_SOURCE_DIR) + "/sample/node1";
  fs::copy(sample, remote_ / "node1", fs::copy_options::recursive);
  const testsupport::PlainRun here =
      testsupport::RunWithoutTerminal(Eventlist, {(remote_ / "node1").string()});
  const testsupport::PlainRun there =
      testsupport::RunWithoutTerminal(Eventlist, {(mountPoint_ / "node1").string()});
  ASSERT_EQ(here.status, 0) << here.standardError;
  EXPECT_TRUE(here.standardOutput.starts_with("Number  Flag0")) << here.standardOutput;
  EXPECT_EQ(there.status, 0);
  EXPECT_EQ(there.standardError, "");
  EXPECT_EQ(there.standardOutput, here.standardOutput);
}

// The bytes a process has read so far (/proc/PID/io).
long BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

std::string WaitChannel(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string text;
  std::getline(in, text);
  return text;
}

// Where a run meets the stalled server: in the middle of reading the file
// (its reads wait for pages that the server does not send), or at its first
// request, queued behind the requests that already occupy every thread of
// sshfs.
enum class Stall { MidRead, Queued };

TEST_F(SshfsNodeTest, WithTheServerStalledSigtermEndsBothProgramsAtOnce) {
  // Large enough that a listing is still reading when the server stops.
  constexpr std::uintmax_t Size = std::uintmax_t{1} << 30;
  constexpr int Occupiers = 32;  // more than the threads sshfs serves requests with
  const fs::path nwork = testsupport::MakeNode(remote_, "") / "NWORK";
  fs::resize_file(nwork / "EVENTS.DAT", Size);
  const std::string node = (mountPoint_ / "node1").string();
  const std::vector<std::string> listing = {"-c", "exec \"$0\" --json \"$1\" >/dev/null", Eventlist,
                                            node};
  const struct {
    std::string name;
    Stall stall;
    std::string program;
    std::vector<std::string> arguments;
  } runs[] = {
      {"eventlist while it reads", Stall::MidRead, "/bin/sh", listing},
      {"eventlist at its first request", Stall::Queued, "/bin/sh", listing},
      {"eventswitch at its first request", Stall::Queued, Program, {node, "2", "YES"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::unique_ptr<testsupport::ProgramProcess>> occupiers;
    if (r.stall == Stall::Queued) {
      // Each looks up a name in a directory of its own, known here before
      // the stall: look-ups in one directory would wait for each other
      // rather than each hold a thread of sshfs.
      for (int i = 0; i < Occupiers; ++i)
        fs::create_directories(remote_ / ("o" + std::to_string(i)));
      for (int i = 0; i < Occupiers; ++i) (void)fs::exists(mountPoint_ / ("o" + std::to_string(i)));
      server_->Stall();
      for (int i = 0; i < Occupiers; ++i) {
        occupiers.push_back(std::make_unique<testsupport::ProgramProcess>(
            "/usr/bin/stat",
            std::vector<std::string>{(mountPoint_ / ("o" + std::to_string(i)) / "x").string()},
            EndingWithTest()));
      }
      std::this_thread::sleep_for(500ms);
    }
    testsupport::ProgramProcess run(r.program, r.arguments, EndingWithTest());
    if (r.stall == Stall::MidRead) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (BytesRead(run.Pid()) < (long{8} << 20) && !run.HasExited() &&
             std::chrono::steady_clock::now() < deadline) {
        run.Pause(1ms);
      }
      ASSERT_FALSE(run.HasExited()) << run.Shown();
      server_->Stall();
    }
    // Long enough for the run to be waiting on the server.
    run.Pause(500ms);
    const long readWhenStalled = BytesRead(run.Pid());
    run.Pause(200ms);
    EXPECT_FALSE(run.HasExited()) << run.Shown();
    EXPECT_EQ(BytesRead(run.Pid()), readWhenStalled) << "the run was not held by the server";
    const std::string waitingIn = WaitChannel(run.Pid());
    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    while (!run.HasExited() && std::chrono::steady_clock::now() - signalled < 5s) run.Pause(1ms);
    const double took = SecondsSince(signalled);
    server_->Resume();
    occupiers.clear();
    ASSERT_TRUE(run.HasExited()) << "still running 5 s after SIGTERM, waiting in " << waitingIn;
    EXPECT_LT(took, 1.0);
    run.Wait(5s);
    EXPECT_EQ(run.TermSignal(), SIGTERM);
    std::printf("on sshfs with the server stalled: %s, waiting in %s, ended %.3f s after SIGTERM\n",
                r.name.c_str(), waitingIn.c_str(), took);
  }
}

}  // namespace
