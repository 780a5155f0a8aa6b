// NWORK's names as a run meets them, on the test's FUSE node, whose record
// shows every listing and look-up: one listing a run finds every name it
// needs by, the copies left included; and a copy left is removed only while
// its name still leads to the file the run locked, so a live run's copy
// given that name meanwhile is never taken away.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/copy.hpp"
#include "stress/switch_process.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fuse = testsupport::fuse;
using namespace std::chrono_literals;
using testsupport::PatternRecords;

TEST(CopiesLeftTest, NworkIsListedOnceARun) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const testsupport::TempDir dir;
  // Names in lower case, so that every name the run looks for is found by listing.
  fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                   {"nwork", fuse::Directory()},
                                   {"nwork/events.dat", fuse::File(PatternRecords(2, 0x00))},
                                   {"nwork/events.001", fuse::File("the former backup")}});
  stress::SwitchProcess run({dir.Path().string(), "2", "YES"});
  ASSERT_EQ(run.Wait(), 0) << run.Shown();
  EXPECT_EQ(run.Shown(), testsupport::ShownWith(testsupport::BackupWritten));
  const std::vector<fuse::Operation> operations = node.Operations();
  const auto listings =
      std::count_if(operations.begin(), operations.end(), [&](const fuse::Operation& operation) {
        return operation.kind == fuse::Kind::ReadDir && operation.path == "nwork" &&
               operation.offset == 0 && operation.pid == run.Pid();
      });
  EXPECT_EQ(listings, 1);
}

TEST(CopiesLeftTest, ACopyLeftIsNotRemovedOnceItsNameLeadsToAnotherFile) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const testsupport::TempDir dir;
  const std::string left = "NWORK/" + std::string(platform::CopyNamePrefix) + "LEFTBYAKILLEDRUN";
  fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                   {"NWORK", fuse::Directory()},
                                   {"NWORK/EVENTS.DAT", fuse::File(PatternRecords(2, 0x00))},
                                   {left, fuse::File("half a copy")}});
  // The run is held at its next look-up of the name once it has opened (and
  // locked) the copy left there: the name then leads to a live run's copy.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  const pid_t self = ::getpid();
  node.Before(
      [&left, self](const fuse::Operation& operation) {
        return operation.kind == fuse::Kind::Open && operation.path == left &&
               operation.pid != self;
      },
      [opened](const fuse::Operation&) {
        *opened = true;
        return 0;
      });
  const int hold = node.Hold([&left, self, opened](const fuse::Operation& operation) {
    return *opened && operation.kind == fuse::Kind::Lookup && operation.path == left &&
           operation.pid != self;
  });
  stress::SwitchProcess run({dir.Path().string(), "2", "YES"});
  ASSERT_TRUE(node.WaitHeld(hold, 1, 10s)) << "the run never looked at the copy left again";
  node.Put(left, fuse::File("a live run's copy"));
  node.Release(hold);
  ASSERT_EQ(run.Wait(), 0) << run.Shown();
  EXPECT_EQ(run.Shown(), testsupport::ShownWith(testsupport::BackupWritten));
  const std::optional<fuse::Entry> now = node.Get(left);
  ASSERT_TRUE(now.has_value()) << "the live run's copy was removed";
  EXPECT_EQ(now->bytes, "a live run's copy");
}

}  // namespace
