// Runs of the built program started at once on one node, each on a record
// of its own. Every run must make its backup: none may fail because another
// is copying at the same moment, nor because of what someone else holds.
// Sixteen at once: afterwards every record is switched and EVENTS.001 is a
// complete copy of one state the file went through. Four at once, round
// after round, with nothing else on the node, with a reader's lock on the
// whole of EVENTS.DAT, and with EVENTS.DAT read-only: no backup fails.
//
// The collision is also forced, on the test's FUSE node (which has no
// unnamed files, so each copy is built under a name of its own): the first
// run is held at the flush of its finished copy, the instant before it is
// renamed, while the others run; released, it must still rename its copy.
// (A held rename would hold the kernel's lock on NWORK and stall every
// other run's look-ups there, so the hold is on the flush just before it.)
// And on a real disk, where copies are unnamed and get a name of their own
// only for their rename: a run is stopped there (traced, at the entry of its
// rename) while the others run; they neither wait for it nor take its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/copy.hpp"
#include "stress/switch_process.hpp"
#include "support/fuse_node.hpp"
#include "support/holding_child.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"
#include "switch/backup.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
namespace fuse = testsupport::fuse;
using namespace std::chrono_literals;

constexpr int Runs = 16;
// Large enough that the copies overlap: 512 KiB.
constexpr int Records = 2048;
constexpr int Spacing = Records / Runs;

const std::string ShownByARun = testsupport::ShownWith(testsupport::BackupWritten);
// The other runs' changes may keep the file changing through every copy:
// the backup is still whole, and its line says so.
const std::string ShownByARunCopyingAChangingFile =
    testsupport::ShownWith(testsupport::BackupChanging);

int RecordOfRun(int run) { return 1 + run * Spacing; }

TEST(ConcurrentBackupsTest, SixteenRunsAtOnceEachMakeTheirBackup) {
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(Records, 0x00));
  const fs::path work = node / "NWORK";

  std::vector<std::unique_ptr<stress::SwitchProcess>> runs;
  for (int run = 0; run < Runs; ++run) {
    runs.push_back(std::make_unique<stress::SwitchProcess>(
        std::vector<std::string>{node.string(), std::to_string(RecordOfRun(run)), "YES"}));
  }
  int backedUp = 0;
  for (const auto& run : runs) {
    EXPECT_EQ(run->Wait(), 0) << "run of pid " << run->Pid();
    const bool madeItsBackup =
        run->Shown() == ShownByARun || run->Shown() == ShownByARunCopyingAChangingFile;
    EXPECT_TRUE(madeItsBackup) << "run of pid " << run->Pid() << ": " << run->Shown();
    if (madeItsBackup) ++backedUp;
  }
  EXPECT_EQ(backedUp, Runs);

  std::string switched = PatternRecords(Records, 0x00);
  for (int run = 0; run < Runs; ++run) {
    const int number = RecordOfRun(run);
    switched.replace(static_cast<std::size_t>(number - 1) * 256, 256, PatternRecord(number, 0x01));
  }
  EXPECT_EQ(ReadBytes(work / "EVENTS.DAT"), switched);

  const std::string backup = ReadBytes(work / "EVENTS.001");
  ASSERT_EQ(backup.size(), switched.size());
  for (int number = 1; number <= Records; ++number) {
    const std::string record = backup.substr(static_cast<std::size_t>(number - 1) * 256, 256);
    const bool isRunsRecord = (number - 1) % Spacing == 0;
    const bool asBefore = record == PatternRecord(number, 0x00);
    const bool asSwitched = isRunsRecord && record == PatternRecord(number, 0x01);
    EXPECT_TRUE(asBefore || asSwitched) << "record " << number << " of EVENTS.001";
  }
  EXPECT_EQ(testsupport::SortedEntries(work),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST(ConcurrentBackupsTest, ARunHeldAtNamingItsCopyStillMakesItsBackupWhileOthersMakeTheirs) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  constexpr int Others = 7;
  constexpr int Small = 64;
  const testsupport::TempDir dir;
  const std::string events = PatternRecords(Small, 0x00);
  fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                   {"NWORK", fuse::Directory()},
                                   {"NWORK/EVENTS.DAT", fuse::File(events)}});
  auto flushOfACopy = [](const fuse::Operation& operation) {
    return operation.kind == fuse::Kind::Fsync &&
           operation.path.starts_with("NWORK/EVENTS.001.TMP");
  };
  const int hold = node.Hold(flushOfACopy);
  auto run = [&](int number) {
    return std::make_unique<stress::SwitchProcess>(
        std::vector<std::string>{dir.Path().string(), std::to_string(number), "YES"});
  };
  std::vector<std::unique_ptr<stress::SwitchProcess>> runs;
  runs.push_back(run(1));
  ASSERT_TRUE(node.WaitHeld(hold, 1, 10s)) << "the first run never flushed a copy";
  for (int other = 1; other <= Others; ++other)
    runs.push_back(run(1 + other * (Small / (Others + 1))));
  // The others reach the flush of their own copies, unless they wait for the held run.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto othersFlushed = [&] {
    const std::vector<fuse::Operation> operations = node.Operations();
    return std::count_if(operations.begin(), operations.end(), flushOfACopy) >= Others;
  };
  while (!othersFlushed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  node.Release(hold);

  std::string switched = events;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i]->Wait(), 0) << "run " << i;
    EXPECT_TRUE(runs[i]->Shown() == ShownByARun ||
                runs[i]->Shown() == ShownByARunCopyingAChangingFile)
        << "run " << i << ": " << runs[i]->Shown();
    const int number = 1 + static_cast<int>(i) * (Small / (Others + 1));
    switched[static_cast<std::size_t>(number - 1) * 256 + 21] = 0x01;
  }
  const fuse::Tree state = node.State();
  EXPECT_EQ(state.at("NWORK/EVENTS.DAT").bytes, switched);
  const std::string backup = state.at("NWORK/EVENTS.001").bytes;
  ASSERT_EQ(backup.size(), events.size());
  for (std::size_t at = 0; at < backup.size(); ++at) {
    EXPECT_TRUE(backup[at] == events[at] || (at % 256 == 21 && backup[at] == switched[at]))
        << "byte " << at << " of EVENTS.001";
  }
  std::vector<std::string> names;
  for (const auto& [path, entry] : state) names.push_back(path);
  EXPECT_EQ(names, (std::vector<std::string>{"", "NWORK", "NWORK/EVENTS.001", "NWORK/EVENTS.DAT"}));
}

}  // namespace

namespace {

// The built program traced from its start and stopped at the entry of its
// first rename: on a disk with unnamed files, the instant when its finished
// copy has a name of its own and the run holds the copy's lock. Released,
// it goes on untraced; its standard error is read at the end.
class StoppedAtItsRename {
 public:
  explicit StoppedAtItsRename(const std::vector<std::string>& arguments) {
    if (::pipe(output_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int nothing = ::open("/dev/null", O_RDONLY);
      ::dup2(nothing, STDIN_FILENO);
      ::dup2(output_[1], STDERR_FILENO);
      ::setsid();
      std::vector<char*> argv{const_cast<char*>(stress::Program.c_str())};  // NOLINT
      for (const std::string& word : arguments)
        argv.push_back(const_cast<char*>(word.c_str()));  // NOLINT
      argv.push_back(nullptr);
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);  // stopped at its exec
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));  // NOLINT
    bool entering = true;
    for (;;) {
      ::ptrace(PTRACE_SYSCALL, pid_, nullptr, nullptr);
      if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
        throw std::runtime_error("the run ended before it renamed anything");
      }
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, pid_, nullptr, &registers);
      const auto call = static_cast<long>(registers.orig_rax);
      if (entering && (call == SYS_renameat || call == SYS_renameat2 || call == SYS_rename)) return;
      entering = !entering;
    }
  }
  ~StoppedAtItsRename() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_[0]);
  }
  StoppedAtItsRename(const StoppedAtItsRename&) = delete;
  StoppedAtItsRename& operator=(const StoppedAtItsRename&) = delete;

  /// Lets the run go on and waits for its end; its exit status.
  int Release() {
    ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(output_[0], buffer, sizeof buffer)) > 0;) {
      shown_.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] const std::string& Shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int output_[2] = {-1, -1};
  bool waited_ = false;
  std::string shown_;
};

// The names in NWORK of the copies' form: the prefix and 16 capital letters.
std::vector<std::string> CopyNames(const fs::path& work) {
  std::vector<std::string> names;
  for (const std::string& name : testsupport::SortedEntries(work)) {
    if (name.starts_with(platform::CopyNamePrefix) &&
        name.size() == platform::CopyNamePrefix.size() + platform::CopyNameLetters) {
      names.push_back(name);
    }
  }
  return names;
}

// On a disk with unnamed files a copy gets its name of its own for the
// instant before its rename. A run stopped in that instant holds back none
// of the others, and none of them takes its name away: released, it too has
// made its backup.
TEST(ConcurrentBackupsTest, ARunStoppedAtItsRenameHoldsBackNoRunAndKeepsItsName) {
  constexpr int Others = 4;
  constexpr int Small = 64;
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(Small, 0x00));
  StoppedAtItsRename held({node.string(), "1", "YES"});
  const std::vector<std::string> named = CopyNames(node / "NWORK");
  ASSERT_EQ(named.size(), 1U) << "the stopped run's copy has no name of its own";
  for (int other = 1; other <= Others; ++other) {
    stress::SwitchProcess run(
        {node.string(), std::to_string(1 + other * (Small / (Others + 1))), "YES"});
    EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0) << "held back by the stopped run";
    EXPECT_TRUE(run.Shown() == ShownByARun || run.Shown() == ShownByARunCopyingAChangingFile)
        << run.Shown();
  }
  EXPECT_EQ(CopyNames(node / "NWORK"), named) << "the stopped run's copy was taken away";
  EXPECT_EQ(held.Release(), 0);
  EXPECT_TRUE(held.Shown() == ShownByARun || held.Shown() == ShownByARunCopyingAChangingFile)
      << held.Shown();
  EXPECT_EQ(testsupport::SortedEntries(node / "NWORK"),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

// A process holding a read lock over the whole of a file through a
// read-only opening until it is dropped: as user 65534 when the tests run as
// root, a user who may only read the file.
class ReaderHoldingALock {
 public:
  explicit ReaderHoldingALock(const fs::path& file)
      : child_(
            [] {
              return !testsupport::IsRoot() ||
                     testsupport::DropPrivileges() == testsupport::DropStep::None;
            },
            [&file]() -> unsigned {
              const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
              struct flock lock {};
              lock.l_type = F_RDLCK;
              lock.l_whence = SEEK_SET;
              return descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
            }) {}

  [[nodiscard]] bool Held() const { return child_.Taken() == 1; }

 private:
  testsupport::HoldingChild child_;
};

int RoundsFromEnvironment() {
  const char* value = std::getenv("EVENTSWITCH_BACKUP_ROUNDS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 300;
}

// Four runs at once, round after round, each switching a record of its own
// one way and back: every backup is written, whatever else holds the file.
// EVENTSWITCH_BACKUP_ROUNDS sets the rounds (300 by default).
TEST(ConcurrentBackupsTest, FourRunsAtOnceRoundAfterRoundFailNoBackup) {
  constexpr int Four = 4;
  constexpr int Small = 64;
  const int rounds = RoundsFromEnvironment();
  enum class Beside { Nothing, ReadersLock, ReadOnlyEventFile };
  struct Case {
    const char* name;
    Beside beside;
  };
  const Case cases[] = {
      {"nothing beside the runs", Beside::Nothing},
      {"a reader's lock on the whole of EVENTS.DAT", Beside::ReadersLock},
      {"EVENTS.DAT read-only (0444)", Beside::ReadOnlyEventFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir dir;
    const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(Small, 0x00));
    const fs::path events = node / "NWORK" / "EVENTS.DAT";
    fs::permissions(events,
                    c.beside == Beside::ReadOnlyEventFile
                        ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                        : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::unique_ptr<ReaderHoldingALock> reader;
    if (c.beside == Beside::ReadersLock) {
      reader = std::make_unique<ReaderHoldingALock>(events);
      ASSERT_TRUE(reader->Held()) << "the reader took no lock";
    }
    // A read-only event file is backed up and then refused (75): the runs
    // are its owner's, user 65534's where the tests run as root.
    testsupport::RunOptions options;
    std::string program = stress::Program;
    int switchedStatus = 0;
    if (c.beside == Beside::ReadOnlyEventFile) {
      options.unprivileged = true;
      program = testsupport::ReachableByAnyone(program);
      switchedStatus = 1;
      if (testsupport::IsRoot()) {
        for (const fs::path& path : {node, node / "NWORK", events}) {
          ASSERT_EQ(::chown(path.c_str(), testsupport::UnprivilegedId, testsupport::UnprivilegedId),
                    0);
        }
      }
    }
    int failed = 0;
    std::string firstFailure;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::unique_ptr<testsupport::ProgramProcess>> runs;
      for (int run = 0; run < Four; ++run) {
        runs.push_back(std::make_unique<testsupport::ProgramProcess>(
            program,
            std::vector<std::string>{node.string(), std::to_string(1 + run * (Small / Four)),
                                     round % 2 == 0 ? "YES" : "NO"},
            options));
      }
      for (const auto& run : runs) {
        const int status = run->Wait();
        const bool backedUp =
            run->Shown().find(eventswitch::BackupWrittenText) != std::string::npos;
        if (status != switchedStatus || !backedUp) {
          if (++failed == 1)
            firstFailure = "status " + std::to_string(status) + ": " + run->Shown();
        }
      }
    }
    std::cout << "[ backups  ] " << c.name << ": " << failed << " of " << rounds * Four
              << " runs failed their backup\n";
    EXPECT_EQ(failed, 0) << "the first: " << firstFailure;
    EXPECT_EQ(testsupport::SortedEntries(node / "NWORK"),
              (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  }
}

}  // namespace
