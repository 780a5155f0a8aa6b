// Sixteen runs of the built program started at once on one node, each on a
// record of its own. Every run must make its backup: none may fail because
// another is copying at the same moment. Afterwards every record is switched
// and EVENTS.001 is a complete copy of one state the file went through, each
// of the sixteen records either as before or switched.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stress/program_process.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;

constexpr int Runs = 16;
// Large enough that the copies overlap: 512 KiB.
constexpr int Records = 2048;
constexpr int Spacing = Records / Runs;

const std::string ShownByARun =
    "\n\nBacking up EVENTS.DAT in the Node's NWORK directory to EVENTS.001...\n\n"
    "Backup written: EVENTS.001 is a copy of EVENTS.DAT\n\nEvent changed!\n";
// The other runs' changes may keep the file changing through every copy:
// the backup is still whole, and its line says so.
const std::string ShownByARunCopyingAChangingFile =
    "\n\nBacking up EVENTS.DAT in the Node's NWORK directory to EVENTS.001...\n\n"
    "Backup written: EVENTS.001 is a copy of EVENTS.DAT, but EVENTS.DAT changed while it was "
    "copied\n\nEvent changed!\n";

int RecordOfRun(int run) { return 1 + run * Spacing; }

TEST(ConcurrentBackupsTest, SixteenRunsAtOnceEachMakeTheirBackup) {
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(Records, 0x00));
  const fs::path work = node / "NWORK";

  std::vector<std::unique_ptr<stress::ProgramProcess>> runs;
  for (int run = 0; run < Runs; ++run) {
    runs.push_back(std::make_unique<stress::ProgramProcess>(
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

}  // namespace
