// The start directory of the built program: one that the user may not enter,
// or whose path is longer than the host accepts, is made current again all
// the same, and the run reports success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "program/program_test.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace programtest;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::RunOptions;

TEST_F(ProgramTest, AStartDirectoryTheUserMayNotEnterIsRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a second user, started inside root's directory";
  const fs::path node = MakeNode(PatternRecords(2, 0x00));
  fs::permissions(node / "NWORK", fs::perms::all);
  fs::permissions(node / "NWORK" / "EVENTS.DAT", fs::perms(0666));
  // As sudo -u does: the directory is entered as root, then the user changes.
  const fs::path locked = dir_.Path() / "locked";
  fs::create_directories(locked / "open");
  fs::permissions(locked, fs::perms::owner_all);
  std::uint8_t flags = 0x00;
  for (const fs::path& start : {locked, locked / "open"}) {
    SCOPED_TRACE(start);
    RunOptions options;
    options.unprivileged = true;
    options.workingDirectory = start.string();
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        Program, {node.string(), "2", flags == 0 ? "YES" : "NO"}, options);
    flags ^= 0x01;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.standardError, PlainFullRun);
    EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"),
              PatternRecord(1, 0x00) + PatternRecord(2, flags));
  }
}

// A chain of directories whose path is longer than PATH_MAX; removed with
// everything in it by rm, which does not need the whole path.
class DeepDirectory {
 public:
  static constexpr int Depth = 25;
  explicit DeepDirectory(const fs::path& top) : top_(top) {
    fs::create_directory(top_);
    int directory = ::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < Depth && directory >= 0; ++level) {
      const int parent = directory;
      directory = ::mkdirat(parent, Name().c_str(), 0755) == 0
                      ? ::openat(parent, Name().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                      : -1;
      ::close(parent);
    }
    made_ = directory >= 0;
    if (made_) ::close(directory);
  }
  ~DeepDirectory() { testsupport::RunWithoutTerminal("/bin/rm", {"-rf", top_.string()}); }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  [[nodiscard]] bool Made() const { return made_; }
  static std::string Name() { return std::string(200, 'd'); }

 private:
  fs::path top_;
  bool made_ = false;
};

TEST_F(ProgramTest, AStartDirectoryLongerThanTheHostAcceptsIsRestored) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  const DeepDirectory deep(dir_.Path() / "deep");
  ASSERT_TRUE(deep.Made());
  static_assert(DeepDirectory::Depth * 201 > PATH_MAX);
  // The shell goes down one short step at a time, then runs the program there.
  const std::string script = "cd \"$0\" || exit 90; i=0; while [ $i -lt " +
                             std::to_string(DeepDirectory::Depth) +
                             " ]; do cd -P \"$1\" || exit 91; i=$((i+1)); done; shift; exec \"$@\"";
  const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
      "/bin/sh", {"-c", script, (dir_.Path() / "deep").string(), DeepDirectory::Name(), Program,
                  node.string(), "1", "YES"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardError, PlainFullRun);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

}  // namespace
