// The switch run driven in-process on real files, with a screen that records
// what is shown and a clock that records the pause.
#include "switch/switch_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "events/error.hpp"
#include "events/events.hpp"
#include "events/shared_state.hpp"
#include "support/fakes.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace eventswitch {
namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::RecordingClock;
using testsupport::RecordingScreen;

// Drives the switch run against real files in a temporary directory and compares the bytes of the
// event file and its backup with expected patterns. A test lays out a node, calls Run or RunSwitch
// for an event number and direction, then checks the outcome, the recorded screen lines, the
// recorded sleeps and the files. The node has to be in place before the run, because the request
// and both file paths are taken from node_. The screen and clock stand in for the real ones, so
// order and pause can be checked without waiting.
class SwitchRunTest : public ::testing::Test {
 protected:
  // A run leaves its node in the global events::NodePath, so the state is reset on both sides of a
  // test to keep the result independent of test order.
  void SetUp() override { events::ResetEvents(); }
  void TearDown() override { events::ResetEvents(); }

  // Points node_ at the node just made, so after a second call the paths and Run refer to the
  // newer one. A test that needs the earlier node must copy node_ first.
  void MakeNode(const std::string& bytes, const std::string& name = "node1") {
    node_ = testsupport::MakeNode(dir_.Path(), bytes, name);
  }
  fs::path EventFile() const { return node_ / "NWORK" / "EVENTS.DAT"; }
  fs::path Backup() const { return node_ / "NWORK" / "EVENTS.001"; }
  // Keeps just the outcome of the report. Tests that need the other fields or the callback call
  // RunSwitch directly.
  SwitchOutcome Run(std::int16_t number, Direction direction) {
    return RunSwitch({node_.string(), number, direction}, screen_, clock_).Outcome;
  }

  testsupport::TempDir dir_;
  fs::path node_;
  // Both recorders gather entries across the runs of one test, so a test that looks at a later run
  // alone has to clear them first.
  RecordingScreen screen_;
  RecordingClock clock_;
};

// The full sequence of a run that succeeds, with the backup's line at index 6. A run that stops
// right after the backup has therefore shown seven entries.
std::vector<std::string> ShownForARun(const std::string& backupLine) {
  return {"clear",
          "newline",
          "newline",
          "write " + std::string(BackingUpText),
          "newline",
          "newline",
          "aside " + backupLine,
          "newline",
          "newline",
          "write " + std::string(EventChangedText),
          "newline",
          "clear"};
}

TEST_F(SwitchRunTest, SwitchesBitZeroOfTheRecordAfterBackingUpTheFile) {
  const std::string before = PatternRecords(3, 0xFE);
  MakeNode(before);
  EXPECT_EQ(Run(3, Direction::Set), SwitchOutcome::Switched);
  EXPECT_EQ(screen_.shown, ShownForARun(std::string(BackupWrittenText)));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::int64_t>{1000 + 91}));
  EXPECT_EQ(ReadBytes(Backup()), before);
  // Only bit 0 of record 3 may change: 0xFE becomes 0xFF, while records 1 and 2 keep their bytes.
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(2, 0xFE) + PatternRecord(3, 0xFF));

  screen_.shown.clear();
  Run(3, Direction::Clear);
  // The second run replaces the backup with the file as the first run left it, so the backup is
  // one change behind: 0xFF there, 0xFE again in the event file.
  EXPECT_EQ(ReadBytes(Backup()), PatternRecords(2, 0xFE) + PatternRecord(3, 0xFF));
  EXPECT_EQ(ReadBytes(EventFile()), before);
}

TEST_F(SwitchRunTest, ItsReportIsToldOnceTheChangeIsWrittenBeforeItIsShown) {
  std::string record = PatternRecord(2, 0x00);
  // Overwrites the first six bytes of the record with two blanks and NEWS. The report is expected
  // to give the text without the blanks.
  record.replace(0, 6, std::string("  NEWS\0", 7).substr(0, 6));
  MakeNode(PatternRecord(1, 0x00) + record);
  std::vector<SwitchReport> told;
  std::vector<std::string> shownWhenTold;
  std::string fileWhenTold;
  const SwitchReport report =
      RunSwitch({node_.string(), 2, Direction::Set}, screen_, clock_, [&](const SwitchReport& r) {
        told.push_back(r);
        // The screen and file are copied inside the callback, since afterwards they would show the
        // finished run and say nothing about the order.
        shownWhenTold = screen_.shown;
        fileWhenTold = ReadBytes(EventFile());
      });
  EXPECT_EQ(report.Outcome, SwitchOutcome::Switched);
  EXPECT_EQ(report.Text5, "NEWS");
  EXPECT_EQ(report.Flag0Before, 0);
  EXPECT_EQ(report.Flag0After, 1);
  EXPECT_EQ(report.BackupLine, BackupWrittenText);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told.front().Text5, report.Text5);
  EXPECT_EQ(told.front().Flag0After, report.Flag0After);
  // Told with the change on the file and the backup's line shown, before
  // "Event changed!" and the pause.
  EXPECT_EQ(fileWhenTold, ReadBytes(EventFile()));
  EXPECT_EQ(shownWhenTold.back(), "aside " + std::string(BackupWrittenText));
  // Event 3 is past the two records, so the callback is not called and told keeps its single
  // entry.
  EXPECT_EQ(RunSwitch({node_.string(), 3, Direction::Set}, screen_, clock_,
                      [&](const SwitchReport& r) { told.push_back(r); })
                .Outcome,
            SwitchOutcome::NotARecord);
  EXPECT_EQ(told.size(), 1U);
}

// Bit 0 is already set, so the event file has the same bytes before and after. The shown lines and
// the replaced "old" backup tell that the run did not stop early.
TEST_F(SwitchRunTest, SwitchingToTheStateItHasStillBacksUpWritesAndTells) {
  MakeNode(PatternRecords(2, 0x01));
  testsupport::WriteBytes(Backup(), "old");
  Run(1, Direction::Set);
  EXPECT_EQ(screen_.shown, ShownForARun(std::string(BackupWrittenText)));
  EXPECT_EQ(ReadBytes(Backup()), PatternRecords(2, 0x01));
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(2, 0x01));
}

TEST_F(SwitchRunTest, AnEventOutsideTheFileEndsSilentlyWithNothingCopiedOrWritten) {
  const std::string before = PatternRecords(3, 0x00);
  MakeNode(before);
  // With three records the valid numbers are 1 to 3. The list takes both neighbours, 0 and 4, and
  // the limits of the 16-bit number.
  for (const std::int16_t number : std::initializer_list<std::int16_t>{0, -1, 4, 32767, -32768}) {
    EXPECT_EQ(Run(number, Direction::Set), SwitchOutcome::NotARecord) << number;
    EXPECT_TRUE(screen_.shown.empty()) << number;
    EXPECT_TRUE(clock_.sleeps.empty()) << number;
  }
  EXPECT_EQ(ReadBytes(EventFile()), before);
  EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(SwitchRunTest, TheNodeOfTheRequestIsTheOneBackedUpAndChanged) {
  MakeNode(PatternRecords(1, 0x00), "other");
  const fs::path other = node_;
  MakeNode(PatternRecords(1, 0x00));
  // The global starts out naming the other node, so a run that relied on it instead of the request
  // would change the wrong files.
  events::NodePath = other.string();
  Run(1, Direction::Set);
  EXPECT_EQ(events::NodePath, node_.string());
  EXPECT_EQ(ReadBytes(Backup()), PatternRecords(1, 0x00));
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(1, 0x01));
  EXPECT_EQ(testsupport::SortedEntries(other / "NWORK"), (std::vector<std::string>{"EVENTS.DAT"}));
  EXPECT_EQ(ReadBytes(other / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x00));
}

TEST_F(SwitchRunTest, PlainLinesAreNotHeldByThePause) {
  MakeNode(PatternRecords(1, 0x00));
  screen_.plain = true;
  EXPECT_EQ(Run(1, Direction::Set), SwitchOutcome::Switched);
  EXPECT_EQ(screen_.shown, ShownForARun(std::string(BackupWrittenText)));
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(1, 0x01));
}

// The directory exists without EVENTS.DAT. The run creates the file, finds no record 1 in it and
// ends before any backup or screen line.
TEST_F(SwitchRunTest, AMissingEventFileIsLeftBehindEmpty) {
  fs::create_directories(dir_.Path() / "node1" / "NWORK");
  node_ = dir_.Path() / "node1";
  Run(1, Direction::Set);
  EXPECT_TRUE(screen_.shown.empty());
  EXPECT_EQ(ReadBytes(EventFile()), "");
  EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(SwitchRunTest, TheBytesOfAnIncompleteLastRecordStayAsTheyWere) {
  const std::string tail(44, '\x7F');
  MakeNode(PatternRecord(1, 0x00) + tail);
  Run(1, Direction::Set);
  // Event 1 is rewritten in place without cutting off the tail. Event 2 would start in the tail,
  // which is not a whole record, so the second run leaves the file alone.
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0x01) + tail);
  Run(2, Direction::Set);
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0x01) + tail);
}

// A shell would split this name at the ampersand, semicolon and pipe and run the touch commands.
// The backup arriving at its exact path shows the name was used whole.
TEST_F(SwitchRunTest, ANodePathWithShellCharactersIsOnlyAPath) {
  const std::string name = "a&b;c|d$(touch x)`touch y`>z";
  MakeNode(PatternRecords(1, 0x00), name);
  Run(1, Direction::Set);
  EXPECT_EQ(ReadBytes(Backup()), PatternRecords(1, 0x00));
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(1, 0x01));
  EXPECT_EQ(testsupport::SortedEntries(dir_.Path()), (std::vector<std::string>{name}));
}

TEST_F(SwitchRunTest, AFailedBackupIsToldAndTheChangeStillHappens) {
  const std::string before = PatternRecords(2, 0x00);
  MakeNode(before);
  testsupport::WriteBytes(Backup(), "the former backup");
  // The unprivileged user may write EVENTS.DAT but not create files in NWORK;
  // nor may NWORK's owner, so this holds for a plain user running the tests.
  fs::permissions(EventFile(), fs::perms::all);
  fs::permissions(node_ / "NWORK", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // The lambda compares the screen itself and passes the result out as a number, 0 for a match.
  const int status = testsupport::RunUnprivileged([this] {
    Run(2, Direction::Set);
    return screen_.shown ==
                   ShownForARun("Backup failed: cannot make a file in NWORK (Permission denied)")
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(Backup()), "the former backup");
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
  // The failed backup leaves no partial file beside the two that were there.
  EXPECT_EQ(testsupport::SortedEntries(node_ / "NWORK"),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(SwitchRunTest, AReadOnlyEventFileIsBackedUpAndItsWriteIsFatal) {
  const std::string before = PatternRecords(2, 0x00);
  MakeNode(before);
  fs::permissions(node_ / "NWORK", fs::perms::all);
  // NWORK is open to all, so the backup can be made, while EVENTS.DAT can be read but not written.
  // That places the failure at the write.
  fs::permissions(EventFile(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int status = testsupport::RunUnprivileged([this] {
    try {
      Run(2, Direction::Set);
    } catch (const events::EventError& error) {
      // Seven entries ending in the backup's line mean the error came after the backup and before
      // the change was announced.
      const bool shownSoFar = screen_.shown.size() == 7 &&
                              screen_.shown[6] == "aside " + std::string(BackupWrittenText);
      return error.Where() == events::Place::WriteEvent && shownSoFar ? error.Number() : 1;
    }
    return 2;
  });
  // 75 is the error's own number, returned when place and screen both match. 1 would mean a
  // mismatch in either, and 2 that no EventError was thrown.
  EXPECT_EQ(status, 75);
  EXPECT_EQ(ReadBytes(EventFile()), before);
  EXPECT_EQ(ReadBytes(Backup()), before);
}

}  // namespace
}  // namespace eventswitch
