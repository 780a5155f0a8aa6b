// A node shared by two machines on GlusterFS: the volume of
// tests/gluster/shared_volume.py, served here for the whole program, with
// mounts a and b standing for two machines (direct-io-mode=enable, the
// volume set with group db-workload), and c and d two more of it mounted
// without direct-io-mode. The switch, eventlist, the library's programs in
// C++ (tests/stress/record_user.cpp), C and Python (count_updates.c,
// count_updates.py) run on both machines at once, each on a node of its
// own test: every locked update is kept, nothing is torn, a lock held on
// one machine is felt on the other, and backups from both are whole. What
// the server holds is read in the brick, past every client. And the mounts
// without direct-io-mode are shown to lose updates, so that the settings
// are known to matter.
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stress/record_user_role.hpp"
#include "support/node_files.hpp"
#include "support/program_process.hpp"
#include "support/shown_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ProgramProcess;
using testsupport::ReadBytes;

const std::string Program = EVENTSWITCH_PROGRAM;
const std::string Eventlist = EVENTLIST_PROGRAM;
using Role = stress::RecordUserRole;
using stress::Field;
using stress::Stopped;
const std::string CountUpdates = COUNT_UPDATES_PROGRAM;
const std::string Python = PYTHON_PROGRAM;
const std::string CountUpdatesScript = std::string(GLUSTER_TESTS_DIR) + "/count_updates.py";
const std::string Library = EVENTFILE_LIBRARY;
const std::string FullRunShown = testsupport::ShownWith(testsupport::BackupWritten);
const std::string ChangingRunShown = testsupport::ShownWith(testsupport::BackupChanging);
constexpr std::size_t FlagByte = 21;
constexpr std::size_t CountOffset = 22;  // where count_updates keeps its count

// The volume, served from before the first test to after the last.
class SharedVolume : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!testsupport::IsRoot()) {
      skipped_ = "needs root: a glusterd of the tests' own, its namespace and FUSE mounts";
      return;
    }
    const auto start = Clock::now();
    server_ = std::make_unique<ProgramProcess>(
        Python, std::vector<std::string>{std::string(GLUSTER_TESTS_DIR) + "/shared_volume.py"});
    if (!server_->WaitForText("ready", 120s)) {
      const int status = server_->Wait(60s);
      const std::string shown = server_->Shown();
      server_.reset();
      if (status == 77 && shown.starts_with("skip: ")) {
        skipped_ = shown.substr(6);
        return;
      }
      FAIL() << "the GlusterFS volume was not served (status " << status << "): " << shown;
    }
    std::smatch found;
    const std::string shown = server_->Shown();
    ASSERT_TRUE(std::regex_search(shown, found, std::regex("volume (\\S+)\n"))) << shown;
    directory_ = found[1].str();
    std::printf("GlusterFS volume served in %.1f s: %s",
                std::chrono::duration<double>(Clock::now() - start).count(),
                shown.substr(shown.find("ready")).c_str());
  }

  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(120s), 0) << server_->Shown();
    EXPECT_FALSE(fs::exists(directory_)) << directory_ << " was left behind";
  }

  [[nodiscard]] bool Serving() const { return server_ != nullptr; }
  /// Why the volume cannot be served here, "" when nothing stands in the way.
  [[nodiscard]] const std::string& Skipped() const { return skipped_; }
  [[nodiscard]] fs::path Mount(const std::string& name) const { return directory_ / "mnt" / name; }
  [[nodiscard]] fs::path Brick() const { return directory_ / "brick"; }

 private:
  std::unique_ptr<ProgramProcess> server_;
  fs::path directory_;
  std::string skipped_;
};

SharedVolume* const Volume =
    dynamic_cast<SharedVolume*>(::testing::AddGlobalTestEnvironment(new SharedVolume));

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A program that counts its updates of record 1, on its machine.
struct Counter {
  std::string language;  // "C" or "Python"
  std::string machine;
  int times;
};

// Each test's node, made through machine a; its files as the server holds
// them are in the brick.
class GlusterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Volume->Skipped().empty()) GTEST_SKIP() << Volume->Skipped();
    ASSERT_TRUE(Volume->Serving());
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name_ = name_.substr(0, name_.find('/'));
  }

  /// The node, holding bytes, made afresh through machine a.
  void MakeNode(const std::string& bytes) {
    fs::remove_all(Volume->Mount("a") / name_);
    testsupport::MakeNode(Volume->Mount("a"), bytes, name_);
  }
  /// The node as a machine sees it.
  [[nodiscard]] fs::path On(const std::string& machine) const {
    return Volume->Mount(machine) / name_;
  }
  /// EVENTS.DAT as the server holds it.
  [[nodiscard]] std::string Held(const std::string& name = "EVENTS.DAT") const {
    return ReadBytes(Volume->Brick() / name_ / "NWORK" / name);
  }
  [[nodiscard]] fs::path HeldWork() const { return Volume->Brick() / name_ / "NWORK"; }
  [[nodiscard]] std::uint32_t Count(int record) const {
    const std::string bytes = Held();
    std::uint32_t count = 0;
    for (int i = 3; i >= 0; --i) {
      count =
          count << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(record - 1) * 256 +
                                                        CountOffset + static_cast<std::size_t>(i)]);
    }
    return count;
  }

  /// Runs the counters on record 1 at once, to their ends: how long they took.
  double RunCounters(const std::vector<Counter>& counters);

  std::string name_;
};

double GlusterNodeTest::RunCounters(const std::vector<Counter>& counters) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<ProgramProcess>> running;
  for (const Counter& counter : counters) {
    std::vector<std::string> arguments = {On(counter.machine).string(), "1",
                                          std::to_string(counter.times)};
    if (counter.language == "C") {
      running.push_back(std::make_unique<ProgramProcess>(CountUpdates, arguments));
    } else {
      arguments.insert(arguments.begin(), {CountUpdatesScript, Library});
      running.push_back(std::make_unique<ProgramProcess>(Python, arguments));
    }
  }
  for (auto& run : running) EXPECT_EQ(run->Wait(120s), 0) << run->Shown();
  return Seconds(Clock::now() - start);
}

TEST_F(GlusterNodeTest, LockedUpdatesFromBothMachinesInCAndPythonAreEachKept) {
  MakeNode(std::string(4 * 256, '\0'));
  const double took = RunCounters(
      {{"C", "a", 1500}, {"C", "b", 1500}, {"Python", "a", 1500}, {"Python", "b", 1500}});
  std::printf(
      "direct-io-mode=enable, group db-workload: %u of 6000 updates kept (C and Python on "
      "both machines, %.1f s)\n",
      Count(1), took);
  EXPECT_EQ(Count(1), 6000U);
}

TEST_F(GlusterNodeTest, MountsWithoutDirectIoModeLoseUpdates) {
  MakeNode(std::string(4 * 256, '\0'));
  const double took = RunCounters({{"C", "c", 3000}, {"C", "d", 3000}});
  std::printf(
      "group db-workload, mounts without direct-io-mode: %u of 6000 updates kept (%.1f s)\n",
      Count(1), took);
  // Each client reads its own cached copy under the lock, so about one
  // machine's updates are kept.
  EXPECT_LE(Count(1), 4500U);
}

// Which machine switches, reads or lists, and which writes the same
// records meanwhile.
struct Machines {
  std::string name;
  std::string acting;
  std::string writing;
};

void PrintTo(const Machines& machines, std::ostream* out) { *out << machines.name; }

const Machines BothWays[] = {{"ActOnAWriteOnB", "a", "b"}, {"ActOnBWriteOnA", "b", "a"}};

class BothWaysTest : public GlusterNodeTest, public ::testing::WithParamInterface<Machines> {};

TEST_P(BothWaysTest, SwitchesBesideUpdatesOfTheRecordKeepEveryUpdateAndEverySwitch) {
  const Machines& machines = GetParam();
  MakeNode(std::string(4 * 256, '\0'));
  constexpr int Updates = 1500;
  ProgramProcess counter(CountUpdates,
                         {On(machines.writing).string(), "1", std::to_string(Updates)});
  Role bits("bits", On(machines.writing), 1);
  int switches = 0;
  int wrongFlags = 0;
  while (!counter.HasExited() || switches < 6) {
    const bool yes = switches % 2 == 0;
    ProgramProcess run(Program, {On(machines.acting).string(), "1", yes ? "YES" : "NO"});
    EXPECT_EQ(run.Wait(60s), 0) << run.Shown();
    EXPECT_TRUE(run.Shown() == FullRunShown || run.Shown() == ChangingRunShown) << run.Shown();
    ++switches;
    if (((Held()[FlagByte] & 1) != 0) != yes) ++wrongFlags;
    counter.Pause(1ms);
  }
  EXPECT_EQ(counter.Wait(60s), 0) << counter.Shown();
  const std::string masks = bits.Finish();
  const auto flags = static_cast<unsigned char>(Held()[FlagByte]);
  std::printf(
      "%d switches on %s beside %d counted updates and flag bit toggles on %s: %d flags wrong "
      "after a switch, %u updates kept, bits 1 to 7 %s\n",
      switches, machines.acting.c_str(), Updates, machines.writing.c_str(), wrongFlags, Count(1),
      (flags & 0xFE) == std::stoul(masks.substr(2)) ? "as toggled" : "lost");
  EXPECT_EQ(wrongFlags, 0);
  EXPECT_EQ(Count(1), static_cast<std::uint32_t>(Updates));
  EXPECT_EQ(flags & 1, switches % 2 == 1 ? 1 : 0);
  EXPECT_EQ(flags & 0xFE, std::stoul(masks.substr(2))) << masks;
}

TEST_P(BothWaysTest, ReadersBesideWholeRecordWritersReadNothingTorn) {
  const Machines& machines = GetParam();
  constexpr int Records = 8;
  MakeNode(std::string(Records * 256, '\0'));
  Role writer("text", On(machines.writing), Records);
  ASSERT_TRUE(writer.WaitForText("ready", 30s)) << writer.Shown();
  Role reader("read", On(machines.acting), Records);
  reader.Pause(2s);
  const std::string read = reader.Finish();
  writer.Finish();
  std::printf("reading on %s beside whole-record writes on %s: %llu reads, %llu torn\n",
              machines.acting.c_str(), machines.writing.c_str(),
              static_cast<unsigned long long>(Field(read, "reads")),
              static_cast<unsigned long long>(Field(read, "torn")));
  EXPECT_EQ(Field(read, "torn"), 0U);
  EXPECT_GT(Field(read, "reads"), 100U);
}

TEST_P(BothWaysTest, EventlistBesideWritesListsEveryRecordWhole) {
  const Machines& machines = GetParam();
  constexpr int Records = 16;
  MakeNode(std::string(Records * 256, '\0'));
  Role writer("text", On(machines.writing), Records);
  ASSERT_TRUE(writer.WaitForText("ready", 30s)) << writer.Shown();
  const std::regex line("\"text5\": \"([^\"]*)\", \"text12\": \"([^\"]*)\"");
  int listings = 0;
  int torn = 0;
  for (const auto until = Clock::now() + 2s; Clock::now() < until; ++listings) {
    const testsupport::PlainRun listed =
        testsupport::RunWithoutTerminal(Eventlist, {"--json", On(machines.acting).string()});
    ASSERT_EQ(listed.status, 0) << listed.standardError;
    int records = 0;
    for (std::sregex_iterator it(listed.standardOutput.begin(), listed.standardOutput.end(), line);
         it != std::sregex_iterator(); ++it, ++records) {
      if ((*it)[1] != (*it)[2]) ++torn;
    }
    EXPECT_EQ(records, Records) << listed.standardOutput;
  }
  writer.Finish();
  std::printf(
      "eventlist on %s beside whole-record writes on %s: %d listings of %d records, %d "
      "records torn\n",
      machines.acting.c_str(), machines.writing.c_str(), listings, Records, torn);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(listings, 5);
}

INSTANTIATE_TEST_SUITE_P(Machines, BothWaysTest, ::testing::ValuesIn(BothWays),
                         [](const auto& test) { return test.param.name; });

TEST_F(GlusterNodeTest, ALockHeldOnOneMachineHoldsBackOnlyWhatItMayOnTheOther) {
  MakeNode(std::string(4 * 256, '\0'));
  // On a: a program stopped inside its update of record 1, holding its
  // write lock; and a reader's lock on record 2, held for ever.
  Role writer("stopped", On("a"), 1);
  Role reader("shared", On("a"), 2);
  for (const auto deadline = Clock::now() + 10s; !Stopped(writer.Pid()) && Clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(Stopped(writer.Pid())) << writer.Shown();
  ASSERT_TRUE(reader.WaitForText("locked", 10s)) << reader.Shown();

  // On b: a switch of each record, and a library write of record 2.
  const auto start = Clock::now();
  ProgramProcess locked(Program, {On("b").string(), "1", "YES"});
  ProgramProcess past(Program, {On("b").string(), "2", "YES"});
  Role write("update", On("b"), 2);
  EXPECT_EQ(past.Wait(60s), 0) << past.Shown();
  const double pastAfter = Seconds(Clock::now() - start);
  EXPECT_EQ(locked.Wait(60s), 1) << locked.Shown();
  const double lockedAfter = Seconds(Clock::now() - start);
  EXPECT_EQ(write.Wait(60s), 0) << write.Shown();
  const double writtenAfter = Seconds(Clock::now() - start);
  writer.Kill();
  reader.Kill();

  std::printf(
      "a write lock held on a: a switch on b ended with status %d after %.2f s; past a "
      "reader's lock there a switch took %.2f s, a library write %.2f s\n",
      locked.ExitCode(), lockedAfter, pastAfter, writtenAfter);
  EXPECT_NE(locked.Shown().find("Error 70"), std::string::npos) << locked.Shown();
  EXPECT_NE(locked.Shown().find("record 1 of EVENTS.DAT locked for writing by another program"),
            std::string::npos)
      << locked.Shown();
  EXPECT_GE(lockedAfter, 10.0);
  EXPECT_LT(pastAfter, 3.0);
  // A write past a reader's lock waits the whole bound, then goes ahead.
  EXPECT_GE(writtenAfter, 10.0);
  EXPECT_LT(writtenAfter, 20.0);
  const std::string held = Held();
  EXPECT_EQ(held[FlagByte] & 1, 0);
  EXPECT_EQ(held[256 + FlagByte] & 1, 1);
  EXPECT_EQ(held.substr(256, 4), "ONCE");
}

TEST_F(GlusterNodeTest, BackupsFromBothMachinesAtOnceAreEachWhole) {
  constexpr int Records = 2048;  // 512 KiB: the copies overlap
  constexpr int Runs = 8;        // four on each machine, each on a record of its own
  const std::string before = testsupport::PatternRecords(Records, 0x00);
  MakeNode(before);
  auto recordOf = [](int run) { return run * (Records / Runs) + 1; };
  std::vector<std::unique_ptr<ProgramProcess>> runs;
  for (int run = 0; run < Runs; ++run) {
    runs.push_back(std::make_unique<ProgramProcess>(
        Program, std::vector<std::string>{On(run % 2 == 0 ? "a" : "b").string(),
                                          std::to_string(recordOf(run)), "YES"}));
  }
  int whole = 0;
  for (auto& run : runs) {
    EXPECT_EQ(run->Wait(60s), 0) << run->Shown();
    const bool madeItsBackup = run->Shown() == FullRunShown || run->Shown() == ChangingRunShown;
    EXPECT_TRUE(madeItsBackup) << run->Shown();
    whole += madeItsBackup ? 1 : 0;
  }
  std::string switched = before;
  for (int run = 0; run < Runs; ++run) {
    switched.replace(static_cast<std::size_t>(recordOf(run) - 1) * 256, 256,
                     testsupport::PatternRecord(recordOf(run), 0x01));
  }
  EXPECT_TRUE(Held() == switched);
  // The last rename wins, and whichever it was, it is a whole copy of a
  // state the file had: every record as before or as its run switched it.
  const std::string backup = Held("EVENTS.001");
  ASSERT_EQ(backup.size(), before.size());
  int records = 0;
  for (int number = 1; number <= Records; ++number) {
    const std::string record = backup.substr(static_cast<std::size_t>(number - 1) * 256, 256);
    records += record == testsupport::PatternRecord(number, 0x00) ||
                       record == testsupport::PatternRecord(number, 0x01)
                   ? 1
                   : 0;
  }
  EXPECT_EQ(records, Records);
  EXPECT_EQ(testsupport::SortedEntries(HeldWork()),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  std::printf(
      "%d switches at once, half on each machine: %d made their backup, EVENTS.001 whole "
      "(%d of %d records as a state of the file)\n",
      Runs, whole, records, Records);
}

TEST_F(GlusterNodeTest, ARunKilledOnOneMachineWhileItCopiesHoldsNothingBackOnTheOther) {
  constexpr std::size_t Size = std::size_t{32} << 20;
  const std::string events = testsupport::PatternRecords(static_cast<int>(Size / 256), 0x00);
  MakeNode(events);
  testsupport::WriteBytes(On("a") / "NWORK" / "EVENTS.001", "the former backup");

  // Killed at the flush of its finished copy, the instant before the
  // rename: the copy is as large as it gets, and still the run's own.
  testsupport::RunOptions traced;
  traced.traced = true;
  std::vector<std::string> left;
  {
    ProgramProcess killed(Program, {On("a").string(), "2", "YES"}, traced);
    killed.RunToCall({SYS_fdatasync});
    left = testsupport::SortedEntries(HeldWork());
    killed.Kill();
    EXPECT_EQ(killed.Shown().find(testsupport::BackupWritten), std::string::npos) << killed.Shown();
  }
  EXPECT_EQ(Held("EVENTS.001"), "the former backup");
  // The file system has no unnamed files: the copy lies under its unfinished name.
  ASSERT_EQ(left.size(), 3U);
  EXPECT_TRUE(left[1].starts_with("EVENTS.001.TMP.")) << left[1];

  const auto start = Clock::now();
  ProgramProcess run(Program, {On("b").string(), "3", "YES"});
  EXPECT_EQ(run.Wait(60s), 0) << run.Shown();
  const double took = Seconds(Clock::now() - start);
  EXPECT_EQ(run.Shown(), FullRunShown);
  EXPECT_TRUE(Held("EVENTS.001") == events);
  EXPECT_EQ(testsupport::SortedEntries(HeldWork()),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  std::string names;
  for (const std::string& name : left) names += " " + name;
  std::printf(
      "a run on a killed at the flush of its copy of %zu MiB left NWORK holding%s; a run "
      "on b then made its backup in %.2f s and removed the killed run's copy\n",
      Size >> 20, names.c_str(), took);
}

}  // namespace
