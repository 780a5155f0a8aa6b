// No run waits for another's copy, and nobody else can hold a run back. In
// a node of user 65534 whose files anyone may read, another user (65533)
// holds every lock it can take there (flock on the node directory, NWORK,
// EVENTS.DAT and EVENTS.001, OFD and process read locks on the whole of
// both files; a lease, which only the owner can take, it tries), and a run
// as root is stopped in the middle of its copy of a dense 512 MiB
// EVENTS.DAT: the next run ends within seconds with its backup whole and
// named written. Nor do write locks, where a writer of the files holds them
// on the whole of EVENTS.001 and on the byte of EVENTS.DAT past its records
// that runs once locked to name their copies.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bitset>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "stress/switch_process.hpp"
#include "support/holding_child.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"
#include "switch/backup.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::UnprivilegedId;
using Clock = std::chrono::steady_clock;

constexpr uid_t OtherUser = 65533;
constexpr std::size_t Mebibyte = std::size_t{1} << 20;
constexpr std::size_t LargeSize = 512 * Mebibyte;

using testsupport::ShownWith;

// The mebibyte at index of the large event file: 4,096 pattern records,
// the first stamped with its index, so a byte in the wrong place shows.
std::string LargeChunk(std::size_t index) {
  std::string chunk = PatternRecords(static_cast<int>(Mebibyte / 256), 0x00);
  for (std::size_t i = 0; i < 8; ++i) chunk[i] = static_cast<char>(index >> (8 * i));
  return chunk;
}

void WriteLarge(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t index = 0; index < LargeSize / Mebibyte; ++index) {
    const std::string chunk = LargeChunk(index);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ASSERT_TRUE(out.flush()) << path;
}

// Whether path holds the large file, with record 1's flag byte as given.
bool HoldsLarge(const fs::path& path, char flag) {
  std::ifstream in(path, std::ios::binary);
  std::string chunk(Mebibyte, '\0');
  for (std::size_t index = 0; index < LargeSize / Mebibyte; ++index) {
    if (!in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return false;
    std::string expected = LargeChunk(index);
    if (index == 0) expected[21] = flag;
    if (chunk != expected) return false;
  }
  return in.peek() == std::char_traits<char>::eof();
}

// The size of the unnamed copy that the run pid has open in its NWORK; -1
// while it has none.
std::int64_t CopyInProgress(pid_t pid) {
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(descriptors, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.find("/NWORK/#") == std::string::npos) continue;
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      return status.st_size;
    }
  }
  return -1;
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// What the other user holds on the node, one bit for each lock taken.
enum HeldLock : unsigned {
  NodeFlock = 1U << 0,
  WorkFlock = 1U << 1,
  EventFlock = 1U << 2,
  EventOfdReadLock = 1U << 3,
  EventProcessReadLock = 1U << 4,
  BackupFlock = 1U << 5,
  BackupOfdReadLock = 1U << 6,
  BackupProcessReadLock = 1U << 7,
  EventLease = 1U << 8,
};

// A process of the other user holding every lock it can take on the
// node's names until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& node)
      : child_(
            [] {
              return ::setgroups(0, nullptr) == 0 && ::setgid(OtherUser) == 0 &&
                     ::setuid(OtherUser) == 0;
            },
            [&node] { return TakeAll(node); }) {}

  [[nodiscard]] unsigned Held() const { return child_.Taken(); }

  /// Lets go of everything; the holder's exit status.
  int Release() { return child_.Release(); }

 private:
  static bool ReadLock(int descriptor, int command) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(descriptor, command, &lock) == 0;
  }

  // Opens path and takes the locks of the bits given; the descriptors stay
  // open for the process's life.
  static unsigned Take(const fs::path& path, int flags, unsigned flockBit, unsigned ofdBit,
                       unsigned processBit) {
    unsigned held = 0;
    const int forFlock = ::open(path.c_str(), flags | O_CLOEXEC);
    if (forFlock >= 0 && ::flock(forFlock, LOCK_EX | LOCK_NB) == 0) held |= flockBit;
    if (ofdBit == 0) return held;
    const int forOfd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (forOfd >= 0 && ReadLock(forOfd, F_OFD_SETLK)) held |= ofdBit;
    const int forProcess = ::open(path.c_str(), flags | O_CLOEXEC);
    if (forProcess >= 0 && ReadLock(forProcess, F_SETLK)) held |= processBit;
    return held;
  }

  static unsigned TakeAll(const fs::path& node) {
    const fs::path work = node / "NWORK";
    unsigned held = Take(node, O_RDONLY | O_DIRECTORY, NodeFlock, 0, 0);
    held |= Take(work, O_RDONLY | O_DIRECTORY, WorkFlock, 0, 0);
    held |= Take(work / "EVENTS.DAT", O_RDONLY, EventFlock, EventOfdReadLock, EventProcessReadLock);
    held |=
        Take(work / "EVENTS.001", O_RDONLY, BackupFlock, BackupOfdReadLock, BackupProcessReadLock);
    const int forLease = ::open((work / "EVENTS.DAT").c_str(), O_RDONLY | O_CLOEXEC);
    if (forLease >= 0 && ::fcntl(forLease, F_SETLEASE, F_RDLCK) == 0) held |= EventLease;
    return held;
  }

  testsupport::HoldingChild child_;
};

// A node of user 65534 whose names anyone may read, with a former backup.
class ForeignLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) {
      GTEST_SKIP() << "needs root: runs as root in a node of user 65534, locks held by user 65533";
    }
    for (const fs::path& directory : {node_, work_}) {
      fs::create_directory(directory);
      ASSERT_EQ(::chown(directory.c_str(), UnprivilegedId, UnprivilegedId), 0);
    }
  }

  void MakeFile(const fs::path& path) {
    ASSERT_EQ(::chown(path.c_str(), UnprivilegedId, UnprivilegedId), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  testsupport::TempDir dir_{"eventswitch-locks"};
  fs::path node_ = dir_.Path() / "node1";
  fs::path work_ = node_ / "NWORK";
};

TEST_F(ForeignLocksTest, AnotherUsersLocksAndARunStoppedInItsCopyHoldNoRunBack) {
  ASSERT_NO_FATAL_FAILURE(WriteLarge(work_ / "EVENTS.DAT"));
  MakeFile(work_ / "EVENTS.DAT");
  testsupport::WriteBytes(work_ / "EVENTS.001", "the former backup");
  MakeFile(work_ / "EVENTS.001");

  LockHolder holder(node_);
  constexpr unsigned Expected = NodeFlock | WorkFlock | EventFlock | EventOfdReadLock |
                                EventProcessReadLock | BackupFlock | BackupOfdReadLock |
                                BackupProcessReadLock;
  ASSERT_EQ(holder.Held() & Expected, Expected) << "locks held: " << holder.Held();
  EXPECT_EQ(holder.Held() & EventLease, 0U) << "a lease is for the file's owner alone";

  stress::SwitchProcess stopped({node_.string(), "2", "YES"});
  std::int64_t copied = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && !stopped.HasExited()) {
    copied = CopyInProgress(stopped.Pid());
    if (copied >= static_cast<std::int64_t>(LargeSize / 8) &&
        copied < static_cast<std::int64_t>(LargeSize)) {
      break;
    }
  }
  ASSERT_GT(copied, 0) << "the first run's copy was not seen in its middle";
  stopped.Signal(SIGSTOP);
  while (ProcessState(stopped.Pid()) != 'T' && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(ProcessState(stopped.Pid()), 'T');
  copied = CopyInProgress(stopped.Pid());
  ASSERT_LT(copied, static_cast<std::int64_t>(LargeSize)) << "stopped after its copy";

  const auto started = Clock::now();
  stress::SwitchProcess next({node_.string(), "1", "YES"});
  EXPECT_EQ(next.Wait(std::chrono::seconds(30)), 0);
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_LT(took, 8.0) << "the next run was held back";
  EXPECT_EQ(next.Shown(), ShownWith(eventswitch::BackupWrittenText));
  EXPECT_TRUE(HoldsLarge(work_ / "EVENTS.001", 0x00)) << "the next run's backup is not whole";
  std::cout << "next run: " << took << " s with the first stopped at "
            << copied / static_cast<std::int64_t>(Mebibyte) << " MiB of its copy and user "
            << OtherUser << " holding " << std::bitset<9>(holder.Held()).count()
            << " locks on the node\n";

  stopped.Signal(SIGCONT);
  EXPECT_EQ(stopped.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(stopped.Shown(), ShownWith(eventswitch::BackupWrittenText));
  EXPECT_TRUE(HoldsLarge(work_ / "EVENTS.001", 0x01)) << "the stopped run's backup is not whole";
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_EQ(testsupport::SortedEntries(work_),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(ForeignLocksTest, AWritersLocksOnTheFilesHoldBackNoBackup) {
  testsupport::WriteBytes(work_ / "EVENTS.DAT", PatternRecords(2, 0x00));
  MakeFile(work_ / "EVENTS.DAT");
  testsupport::WriteBytes(work_ / "EVENTS.001", "the former backup");
  MakeFile(work_ / "EVENTS.001");
  struct Held {
    fs::path file;
    off_t start;
    off_t length;
  };
  const Held held[] = {
      {work_ / "EVENTS.DAT", static_cast<off_t>(LLONG_MAX - 1), 1},
      {work_ / "EVENTS.001", 0, 0},
  };
  std::vector<int> writers;
  for (const Held& h : held) {
    const int writer = ::open(h.file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << h.file;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = h.start;
    lock.l_len = h.length;
    ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0) << h.file;
    writers.push_back(writer);
  }

  const auto started = Clock::now();
  stress::SwitchProcess run({node_.string(), "2", "YES"});
  const int status = run.Wait(std::chrono::seconds(30));
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  for (const int writer : writers) ::close(writer);

  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 5.0) << "the run was held back";
  EXPECT_EQ(run.Shown(), ShownWith(eventswitch::BackupWrittenText));
  EXPECT_EQ(testsupport::ReadBytes(work_ / "EVENTS.DAT"),
            PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
  EXPECT_EQ(testsupport::ReadBytes(work_ / "EVENTS.001"), PatternRecords(2, 0x00));
  EXPECT_EQ(testsupport::SortedEntries(work_),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

}  // namespace
