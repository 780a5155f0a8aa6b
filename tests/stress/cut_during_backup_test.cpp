// A record is changed only while it is still a record of the file. Another
// program cuts EVENTS.DAT to one record while a run for event 4 is making
// its backup (the run held at the flush of its copy on the test's FUSE
// node): the run writes nothing, says nothing of a change, and ends with
// status 3, and the file holds its one record byte for byte.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "stress/switch_process.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuse = testsupport::fuse;
using namespace std::chrono_literals;
using testsupport::PatternRecords;

TEST(CutDuringBackupTest, ARecordCutAwayDuringTheBackupIsNotMadeUpAgain) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const testsupport::TempDir dir;
  const std::string events = PatternRecords(4, 0x00);
  fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                   {"NWORK", fuse::Directory()},
                                   {"NWORK/EVENTS.DAT", fuse::File(events)}});
  const int hold = node.Hold([](const fuse::Operation& operation) {
    return operation.kind == fuse::Kind::Fsync &&
           operation.path.starts_with("NWORK/EVENTS.001.TMP");
  });
  stress::SwitchProcess run({dir.Path().string(), "4", "YES"});
  ASSERT_TRUE(node.WaitHeld(hold, 1, 10s)) << "the run never flushed its copy";
  ASSERT_EQ(::truncate((dir.Path() / "NWORK" / "EVENTS.DAT").c_str(), 256), 0);
  node.Release(hold);

  EXPECT_EQ(run.Wait(), 3);
  EXPECT_EQ(run.Shown(), testsupport::ShownUpTo(testsupport::BackupWritten));
  EXPECT_EQ(node.Get("NWORK/EVENTS.DAT")->bytes, events.substr(0, 256));
  const std::vector<fuse::Operation> operations = node.Operations();
  EXPECT_TRUE(std::none_of(operations.begin(), operations.end(), [&](const fuse::Operation& o) {
    return o.kind == fuse::Kind::Write && o.path == "NWORK/EVENTS.DAT" && o.pid == run.Pid();
  })) << "the run wrote to EVENTS.DAT";
}

}  // namespace
