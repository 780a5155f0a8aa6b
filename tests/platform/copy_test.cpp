// The backup copy: a complete copy or nothing, never through a link, no
// unfinished files left behind, holes kept, each failure naming its step and
// the entry concerned.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/copy.hpp"
#include "support/node_files.hpp"
#include "support/open_watch.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Work());
    source_ = Work() / "EVENTS.DAT";
    target_ = Work() / "EVENTS.001";
  }
  [[nodiscard]] fs::path Work() const { return dir_.Path() / "NWORK"; }
  // The copy as a run makes it, in the node's directory found anew; step_ is the step reached.
  HostResult<CopyMade> Copy() {
    HostResult<NodeDirectory> node = NodeDirectory::Find(dir_.Path().string());
    if (!node.Succeeded()) return node.Failure();
    return CopyAtomically(node.Value(), "EVENTS.DAT", "EVENTS.001", step_);
  }
  std::vector<std::string> Entries() const { return testsupport::SortedEntries(Work()); }

  testsupport::TempDir dir_;
  fs::path source_;
  fs::path target_;
  CopyStep step_ = CopyStep::OpenSource;
};

TEST_F(CopyTest, CopiesEveryByteWithTheSourcesPermissions) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const struct {
    mode_t source;
    mode_t copy;
  } cases[] = {
      {0666, 0666},   // bits that the usual umask would take away if the copy did not set them
      {06755, 0755},  // set-user-ID and set-group-ID are never given to a copy
      {01644, 0644},  // nor is the sticky bit, which no write of a plain user's takes away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    WriteBytes(source_, bytes);
    const mode_t umaskBefore = umask(022);
    ASSERT_EQ(chmod(source_.c_str(), c.source), 0);
    WriteBytes(target_, "the former backup");
    const HostResult<CopyMade> copied = Copy();
    umask(umaskBefore);
    ASSERT_TRUE(copied.Succeeded());
    EXPECT_EQ(copied.Value(), CopyMade::Copied);
    EXPECT_EQ(ReadBytes(target_), bytes);
    struct stat status {};
    ASSERT_EQ(stat(target_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.copy);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  }
}

TEST_F(CopyTest, ReplacesAPlantedSymbolicLinkInsteadOfWritingThroughIt) {
  WriteBytes(source_, "events");
  const fs::path victim = dir_.Path() / "victim";
  WriteBytes(victim, "must stay");
  fs::create_symlink(victim, target_);
  ASSERT_TRUE(Copy().Succeeded());
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(ReadBytes(target_), "events");
  EXPECT_EQ(ReadBytes(victim), "must stay");
}

// Copies that killed runs left under a name of the copies' form are removed,
// also where a reader holds a lock on one; a copy whose write lock a live
// run holds is left, and so is every name of another form.
TEST_F(CopyTest, RemovesTheCopiesKilledRunsLeftButNoLiveRunsCopy) {
  struct Case {
    std::string name;
    short lock;  // what another opening of it holds over the whole file
    bool removed;
  };
  const std::string prefix(CopyNamePrefix);
  const Case cases[] = {
      {prefix + "LEFTBYAKILLEDRUN", F_UNLCK, true},  {prefix + "READERHOLDSALOCK", F_RDLCK, true},
      {prefix + "ALIVERUNSCOPYXYZ", F_WRLCK, false}, {prefix + "FIFTEENLETTERSX", F_UNLCK, false},
      {prefix + "lowercaseletters", F_UNLCK, false}, {"EVENTS.001.TMP", F_UNLCK, false},
  };
  WriteBytes(source_, "events");
  std::vector<int> holders;
  std::vector<std::string> kept{"EVENTS.001", "EVENTS.DAT"};
  for (const Case& c : cases) {
    WriteBytes(Work() / c.name, "a copy");
    if (!c.removed) kept.push_back(c.name);
    if (c.lock == F_UNLCK) continue;
    const int holder = open((Work() / c.name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = c.lock;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0) << c.name;
    holders.push_back(holder);
  }
  ASSERT_TRUE(Copy().Succeeded());
  for (const int holder : holders) close(holder);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Entries(), kept);
  EXPECT_EQ(ReadBytes(target_), "events");
}

// Only a regular file of a copy's name is looked at: a link, a directory or
// a FIFO of that name is left as it is, and nothing a link leads to is opened.
TEST_F(CopyTest, ACopysNameOnAnythingButARegularFileIsNeitherFollowedNorOpened) {
  const std::string prefix(CopyNamePrefix);
  const fs::path outside = dir_.Path() / "outside";
  fs::create_directory(outside);
  WriteBytes(outside / "LEFT", "a copy");
  WriteBytes(source_, "events");
  fs::create_symlink(outside / "LEFT", Work() / (prefix + "ALINKTOAFILEXYZW"));
  fs::create_symlink(outside, Work() / (prefix + "ALINKTOADIRECTRY"));
  fs::create_symlink("EVENTS.DAT", Work() / (prefix + "ALINKTOTHEEVENTS"));
  fs::create_directory(Work() / (prefix + "ADIRECTORYOFTHAT"));
  ASSERT_EQ(mkfifo((Work() / (prefix + "AFIFOOFTHATNAMEX")).c_str(), 0600), 0);
  WriteBytes(Work() / (prefix + "LEFTBYAKILLEDRUN"), "a copy");
  testsupport::OpenWatch watch({outside});
  ASSERT_TRUE(Copy().Succeeded());
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{});
  EXPECT_EQ(Entries(), (std::vector<std::string>{
                           "EVENTS.001", prefix + "ADIRECTORYOFTHAT", prefix + "AFIFOOFTHATNAMEX",
                           prefix + "ALINKTOADIRECTRY", prefix + "ALINKTOAFILEXYZW",
                           prefix + "ALINKTOTHEEVENTS", "EVENTS.DAT"}));
  EXPECT_EQ(ReadBytes(outside / "LEFT"), "a copy");
  EXPECT_EQ(ReadBytes(target_), "events");
}

TEST_F(CopyTest, AFailedCopyKeepsTheFormerBackupAndLeavesNothingBehind) {
  WriteBytes(source_, "new events");
  WriteBytes(target_, "the former backup");
  // No one but root may make a file in the directory: not its owner either,
  // so the refusal holds for a plain user running the tests too.
  fs::permissions(Work(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const std::string directory = Work().string();
  const int status = testsupport::RunUnprivileged([&] {
    const HostResult<CopyMade> copied = Copy();
    const HostFailure& failure = copied.Failure();
    return step_ == CopyStep::CreateCopy && failure.hostError == EACCES && failure.path == directory
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(target_), "the former backup");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(CopyTest, AMissingOrIrregularSourceIsReportedAsUnreadable) {
  EXPECT_FALSE(Copy().Succeeded());
  EXPECT_EQ(step_, CopyStep::OpenSource);
  fs::create_directory(source_);
  const HostResult<CopyMade> copied = Copy();
  EXPECT_EQ(step_, CopyStep::OpenSource);
  EXPECT_EQ(copied.Failure().path, source_.string());
  EXPECT_FALSE(fs::exists(target_));
  // A failed result has no value to give: asking it for one ends the program.
  EXPECT_DEATH((void)copied.Value(), "");
}

TEST_F(CopyTest, ATargetThatIsADirectoryIsNotReplaced) {
  WriteBytes(source_, "events");
  fs::create_directory(target_);
  WriteBytes(target_ / "inside", "kept");
  const HostResult<CopyMade> copied = Copy();
  EXPECT_EQ(step_, CopyStep::Replace);
  EXPECT_EQ(copied.Failure().path, target_.string());
  EXPECT_EQ(ReadBytes(target_ / "inside"), "kept");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

TEST_F(CopyTest, HolesStayHolesAndTheLengthIsKept) {
  // Data, a hole, data, and a hole up to the end.
  constexpr off_t Mebibyte = 1 << 20;
  const int file = open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const std::string data(8192, 'd');
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 0), 8192);
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 4 * Mebibyte), 8192);
  ASSERT_EQ(ftruncate(file, 16 * Mebibyte), 0);
  ASSERT_EQ(close(file), 0);
  ASSERT_TRUE(Copy().Succeeded());
  EXPECT_EQ(ReadBytes(target_), ReadBytes(source_));
  struct stat source {};
  struct stat target {};
  ASSERT_EQ(stat(source_.c_str(), &source), 0);
  ASSERT_EQ(stat(target_.c_str(), &target), 0);
  EXPECT_EQ(target.st_size, 16 * Mebibyte);
  EXPECT_LE(target.st_blocks, source.st_blocks);
}

TEST_F(CopyTest, ATargetThatIsTheSourceIsLeftAlone) {
  WriteBytes(source_, "events");
  fs::create_hard_link(source_, target_);
  const HostResult<CopyMade> copied = Copy();
  ASSERT_TRUE(copied.Succeeded());
  EXPECT_EQ(copied.Value(), CopyMade::SameFile);
  EXPECT_EQ(fs::hard_link_count(target_), 2U);
}

}  // namespace
}  // namespace platform
