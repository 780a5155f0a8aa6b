// The backup copy: a complete copy or nothing, never through a link, no
// unfinished files left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/copy.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Path() / "EVENTS.DAT";
    target_ = dir_.Path() / "EVENTS.001";
  }
  CopyOutcome Copy() const { return CopyAtomically(source_.string(), dir_.Path().string(), "EVENTS.001"); }
  std::vector<std::string> Entries() const { return testsupport::SortedEntries(dir_.Path()); }

  testsupport::TempDir dir_;
  fs::path source_;
  fs::path target_;
};

TEST_F(CopyTest, CopiesEveryByteWithTheSourcesPermissions) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  WriteBytes(source_, bytes);
  ASSERT_EQ(chmod(source_.c_str(), 0640), 0);
  WriteBytes(target_, "the former backup");
  ASSERT_TRUE(Copy().copied);
  EXPECT_EQ(ReadBytes(target_), bytes);
  struct stat status {};
  ASSERT_EQ(stat(target_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(CopyTest, ReplacesAPlantedSymbolicLinkInsteadOfWritingThroughIt) {
  WriteBytes(source_, "events");
  const fs::path victim = dir_.Path() / "victim";
  WriteBytes(victim, "must stay");
  fs::create_symlink(victim, target_);
  ASSERT_TRUE(Copy().copied);
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(ReadBytes(target_), "events");
  EXPECT_EQ(ReadBytes(victim), "must stay");
}

TEST_F(CopyTest, RemovesALeftoverUnfinishedCopy) {
  WriteBytes(source_, "events");
  WriteBytes(dir_.Path() / std::string(UnfinishedCopyName), "left by a killed run");
  ASSERT_TRUE(Copy().copied);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(CopyTest, AFailedCopyKeepsTheFormerBackupAndLeavesNothingBehind) {
  WriteBytes(source_, "new events");
  WriteBytes(target_, "the former backup");
  // No one but root may make a file in the directory: not its owner either,
  // so the refusal holds for a plain user running the tests too.
  fs::permissions(dir_.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const fs::path source = source_;
  const std::string directory = dir_.Path().string();
  const int status = testsupport::RunUnprivileged([&] {
    const CopyOutcome outcome = CopyAtomically(source.string(), directory, "EVENTS.001");
    return !outcome.copied && outcome.failedStep == CopyStep::CreateCopy && outcome.hostError == EACCES ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(target_), "the former backup");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(CopyTest, AMissingOrIrregularSourceIsReportedAsUnreadable) {
  EXPECT_EQ(Copy().failedStep, CopyStep::OpenSource);
  fs::create_directory(source_);
  const CopyOutcome outcome = Copy();
  EXPECT_FALSE(outcome.copied);
  EXPECT_EQ(outcome.failedStep, CopyStep::OpenSource);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(CopyTest, ATargetThatIsADirectoryIsNotReplaced) {
  WriteBytes(source_, "events");
  fs::create_directory(target_);
  WriteBytes(target_ / "inside", "kept");
  const CopyOutcome outcome = Copy();
  EXPECT_FALSE(outcome.copied);
  EXPECT_EQ(outcome.failedStep, CopyStep::Replace);
  EXPECT_EQ(ReadBytes(target_ / "inside"), "kept");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

}  // namespace
}  // namespace platform
