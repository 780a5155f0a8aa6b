// One open event file shared as programs share it: by threads, and by a
// parent and its children after fork, each doing locked updates of one
// record (a counter in its reserved bytes) while the built eventswitch
// switches the same record again and again. Every update is kept, and every
// switch writes its bit. The same through the C interface, from a C program
// (tests/events/shared_handle.c). A child whose reopening the host refuses
// fails that call with the host's error and leaves the parent's handle as
// it was; a child whose descriptor now holds a file of its own leaves that
// file alone; a child forked while a thread of its parent is inside a call gets
// no mutex held; a child reopens with the rights the handle acts with; and
// the descriptors are closed on exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "events/events.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int Updates = 20000;

std::uint32_t CounterOf(const events::EventRecord& record) {
  std::uint32_t counter = 0;
  for (int i = 3; i >= 0; --i)
    counter = counter << 8 | record.Reserved[static_cast<std::size_t>(i)];
  return counter;
}

void Increment(events::EventRecord& record) {
  std::uint32_t counter = CounterOf(record) + 1;
  for (std::size_t i = 0; i < 4; ++i, counter >>= 8) {
    record.Reserved[i] = static_cast<std::uint8_t>(counter & 0xFF);
  }
}

// Switches record 1 of the node on and off with the built program until
// stopped; each run must succeed, and the record's bit 0 is the last answer.
class Switches {
 public:
  explicit Switches(const fs::path& node) : node_(node), thread_([this] { Run(); }) {}
  ~Switches() { Stop(); }
  Switches(const Switches&) = delete;
  Switches& operator=(const Switches&) = delete;

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int Runs() const { return runs_; }
  [[nodiscard]] int Failed() const { return failed_; }
  [[nodiscard]] bool LastYes() const { return runs_ % 2 == 1; }

 private:
  void Run() {
    while (!stopping_) {
      testsupport::ProgramProcess run(EVENTSWITCH_PROGRAM,
                                      {node_.string(), "1", runs_ % 2 == 0 ? "YES" : "NO"});
      if (run.Wait(60s) != 0) {
        ++failed_;
        std::fprintf(stderr, "switch: %s\n", run.Shown().c_str());
      }
      ++runs_;
    }
  }

  fs::path node_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> runs_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

class SharedHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { node_ = testsupport::MakeNode(dir_.Path(), std::string(2 * 256, '\0')); }

  // Record 1 as it is on disk.
  events::EventRecord OnDisk() const {
    events::EventFile file(node_.string(), events::Missing::Fail, events::Access::ReadOnly);
    events::EventRecord record{};
    EXPECT_TRUE(file.Read(1, record));
    return record;
  }

  // Stops the switches; checks them and that made updates were kept.
  void ExpectKept(Switches& switches, std::uint32_t made, const char* what) {
    switches.Stop();
    const events::EventRecord record = OnDisk();
    std::printf("%s: %u updates made, %u kept, beside %d switches\n", what, made, CounterOf(record),
                switches.Runs());
    EXPECT_EQ(CounterOf(record), made);
    EXPECT_EQ(switches.Failed(), 0);
    EXPECT_GT(switches.Runs(), 0);
    EXPECT_EQ(record.GetFlag0(), switches.LastYes() ? 1 : 0);
  }

  testsupport::TempDir dir_;
  fs::path node_;
};

TEST_F(SharedHandleTest, ThreadsSharingOneHandleLoseNoUpdate) {
  constexpr int Threads = 4;
  events::EventFile file(node_.string());
  Switches switches(node_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < Updates; ++i) {
        try {
          if (!file.Update(1, Increment)) ++failures;
          events::EventRecord read{};
          if (i % 64 == 0 && (!file.Read(1, read) || file.Count() != 2)) ++failures;
        } catch (const events::EventError& error) {
          std::fprintf(stderr, "%s\n", error.what());
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  file.Close();
  EXPECT_EQ(failures, 0);
  ExpectKept(switches, Threads * Updates, "threads");
}

// The children's updates through the handle their parent opened; each
// child's status says how many failed.
TEST_F(SharedHandleTest, ParentAndChildrenSharingOneHandleAcrossForkLoseNoUpdate) {
  constexpr int Children = 3;
  events::EventFile file(node_.string());
  Switches switches(node_);
  std::vector<pid_t> children;
  for (int c = 0; c < Children; ++c) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failed = 0;
      for (int i = 0; i < Updates; ++i) {
        try {
          if (!file.Update(1, Increment)) ++failed;
        } catch (const events::EventError& error) {
          std::fprintf(stderr, "child: %s\n", error.what());
          ++failed;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (int i = 0; i < Updates; ++i) ASSERT_TRUE(file.Update(1, Increment));
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  file.Close();
  ExpectKept(switches, (Children + 1) * Updates, "fork");
}

// A fork made while another thread is inside a change function: the child's
// first call waits for the record's lock, which the parent's thread gives
// back, never for the parent's mutex, which no thread of the child holds.
TEST_F(SharedHandleTest, AChildForkedDuringAnotherThreadsCallStartsWithNoMutexHeld) {
  events::EventFile file(node_.string());
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    file.Update(1, [&](events::EventRecord& record) {
      inside = true;
      std::this_thread::sleep_for(300ms);
      Increment(record);
    });
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      ::_exit(file.Update(1, Increment) ? 0 : 1);
    } catch (const events::EventError&) {
      ::_exit(2);
    }
  }
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  file.Close();
  EXPECT_EQ(CounterOf(OnDisk()), 2U);
}

// A child that may open no more files cannot take a description of its
// own: that call fails with the host's error (67), and tries again on the
// next; the parent's handle goes on as it was.
TEST_F(SharedHandleTest, AReopeningTheHostRefusesFailsThatCallAndLeavesTheParentsHandle) {
  events::EventFile file(node_.string());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit before {};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) ::_exit(90);
    const struct rlimit none { 0, before.rlim_max };
    int number = 0;
    try {
      if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(90);
      file.Update(1, Increment);
    } catch (const events::EventError& error) {
      // The limit goes first: a sanitizer's runtime may need a descriptor.
      if (::setrlimit(RLIMIT_NOFILE, &before) != 0) ::_exit(90);
      number = error.Number();
    }
    ::_exit(number);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 67) << status;
  EXPECT_TRUE(file.Update(1, Increment));
  file.Close();
  EXPECT_EQ(CounterOf(OnDisk()), 1U);
}

// The descriptor of this process that holds path; -1 where none does.
int DescriptorOf(const fs::path& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// Whether a traditional write lock of some process holds the file at path,
// as another opening of it finds.
bool LockedByAProcess(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool locked =
      descriptor >= 0 && ::fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
  if (descriptor >= 0) ::close(descriptor);
  return locked;
}

// A child that closes the handle's descriptor and opens a file of its own
// under its number, write-locked (as a daemon holds its pid file), finds
// that the handle has no file in it: a call fails with 76, and neither a
// call, nor closing, nor dropping the handle writes that file, closes it or
// lets go of its lock. The parent's handle goes on as it was.
TEST_F(SharedHandleTest, AChildWhoseDescriptorNowHoldsAFileOfItsOwnLeavesThatFileAlone) {
  const fs::path own = dir_.Path() / "own.pid";
  const std::string ownBytes(300, 'p');
  const struct Case {
    const char* name;
    bool calls;
    bool drops;
  } cases[] = {
      {"a call, then closing", true, false}, {"closing", false, false}, {"dropping", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteBytes(own, ownBytes);
    events::EventFile file(node_.string());
    const int held = DescriptorOf(node_ / "NWORK" / "EVENTS.DAT");
    ASSERT_GE(held, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int opened = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
      if (opened < 0 || ::dup2(opened, held) != held || ::close(opened) != 0) ::_exit(90);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (::fcntl(held, F_SETLK, &lock) != 0) ::_exit(90);
      if (c.calls) {
        for (int tries = 0; tries < 2; ++tries) {
          try {
            file.Update(1, Increment);
            ::_exit(1);
          } catch (const events::EventError& error) {
            if (error.Number() != 76) ::_exit(2);
          }
        }
      }
      if (c.drops) {
        const events::EventFile dropped = std::move(file);
      } else {
        file.Close();
      }
      if (::fcntl(held, F_GETFD) < 0) ::_exit(3);
      ::_exit(LockedByAProcess(own) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::ReadBytes(own), ownBytes);
    EXPECT_TRUE(file.Update(1, Increment));
  }
  EXPECT_EQ(CounterOf(OnDisk()), 3U);
}

// Whether every descriptor of this process that leads into the node is
// closed on exec, and how many there are.
int NodeDescriptorsClosedOnExec(const fs::path& node) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    if (unreadable || target.string().rfind(node.string(), 0) != 0) continue;
    const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) return -1;
    ++found;
  }
  return found;
}

// The handle's descriptors, and a child's own after its reopening, are
// closed on exec: a program the process starts inherits none.
TEST_F(SharedHandleTest, TheHandlesDescriptorsAreClosedOnExec) {
  events::EventFile file(node_.string());
  EXPECT_GE(NodeDescriptorsClosedOnExec(node_), 2);  // the file and its NWORK
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      if (!file.Update(1, Increment)) ::_exit(1);
    } catch (const events::EventError&) {
      ::_exit(2);
    }
    ::_exit(NodeDescriptorsClosedOnExec(node_) >= 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// As root inside a node of another user, a child reopens the file with the
// node owner's rights, not root's: once the owner may no longer open it,
// the child's first call fails with 75, where root's rights would open it.
TEST_F(SharedHandleTest, AsRootAChildReopensWithTheNodeOwnersRights) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: opens the node of user 65534 and takes that user's rights";
  }
  const fs::path file = node_ / "NWORK" / "EVENTS.DAT";
  for (const fs::path& path : {node_, node_ / "NWORK", file}) {
    ASSERT_EQ(::chown(path.c_str(), testsupport::UnprivilegedId, testsupport::UnprivilegedId), 0);
  }
  events::EventFile opened(node_.string());
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int number = 0;
    try {
      opened.Update(1, Increment);
    } catch (const events::EventError& error) {
      number = error.Number();
    }
    ::_exit(number);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75) << status;
  EXPECT_TRUE(opened.Update(1, Increment));
}

// The C interface from a C program: its threads, then its children, each
// doing updates through the one handle it opened, beside switches.
TEST_F(SharedHandleTest, TheCInterfaceSharedByThreadsAndChildrenLosesNoUpdate) {
  Switches switches(node_);
  testsupport::ProgramProcess program(SHARED_HANDLE_C_PROGRAM,
                                      {node_.string(), "4", "3", std::to_string(Updates)});
  ASSERT_EQ(program.Wait(300s), 0) << program.Shown();
  unsigned made = 0;
  ASSERT_EQ(std::sscanf(program.StandardOutput().c_str(), "made %u", &made), 1)
      << program.StandardOutput();
  EXPECT_EQ(made, (4 + 3 + 1) * Updates);
  ExpectKept(switches, made, "C threads and fork");
}

}  // namespace
