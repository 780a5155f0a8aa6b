// Symbolic links in the place of NWORK and EVENTS.DAT, and the owner of an
// EVENTS.DAT that a run as root creates, through the built program run
// without a terminal. A link planted by another user must never let a run as
// root read or change a file of root's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/node_files.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::SortedEntries;
using testsupport::UnprivilegedId;

const std::string Program = EVENTSWITCH_PROGRAM;

bool IsRoot() { return ::geteuid() == 0; }

// Where a test puts its link: the node's NWORK directory, or its EVENTS.DAT.
enum class LinkAt { Nwork, EventFile };

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Node()); }

  fs::path Node() const { return dir_.Path() / "node1"; }
  fs::path Nwork() const { return Node() / "NWORK"; }
  // A directory outside the node with an EVENTS.DAT of three records.
  fs::path Elsewhere() const { return dir_.Path() / "elsewhere"; }

  // Makes the elsewhere EVENTS.DAT and a link to it (or to its directory) in
  // the node, owned by owner; returns the file the link leads to.
  fs::path LinkOwnedBy(LinkAt at, uid_t owner) {
    fs::create_directories(Elsewhere());
    const fs::path target = Elsewhere() / "EVENTS.DAT";
    testsupport::WriteBytes(target, PatternRecords(3, 0x00));
    fs::path link = Nwork();
    if (at == LinkAt::Nwork) {
      fs::create_directory_symlink(Elsewhere(), link);
    } else {
      fs::create_directories(Nwork());
      link /= "EVENTS.DAT";
      fs::create_symlink(target, link);
    }
    if (owner != ::geteuid()) {
      EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
    }
    return target;
  }

  testsupport::PlainRun Run(const std::string& number, bool unprivileged = false) {
    testsupport::RunOptions options;
    options.unprivileged = unprivileged;
    return testsupport::RunWithoutTerminal(Program, {Node().string(), number, "YES"}, options);
  }

  testsupport::TempDir dir_;
};

TEST_F(LinksTest, ALinkPlantedByAnotherUserIsRefusedToRootAndNothingIsReadOrWritten) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: a link owned by another user is made with lchown";
  const struct {
    LinkAt at;
    std::string report;
  } cases[] = {{LinkAt::EventFile, "Error 75 at pgm-ctr: 6\n"},
               {LinkAt::Nwork, "Error 75 at pgm-ctr: 4\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    fs::remove_all(Nwork());
    fs::remove_all(Elsewhere());
    const fs::path target = LinkOwnedBy(c.at, UnprivilegedId);
    const testsupport::PlainRun run = Run("2");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardError.find(c.report), std::string::npos) << run.standardError;
    EXPECT_EQ(ReadBytes(target), PatternRecords(3, 0x00));
    EXPECT_EQ(SortedEntries(Elsewhere()), std::vector<std::string>{"EVENTS.DAT"});
    if (c.at == LinkAt::EventFile) {
      EXPECT_EQ(SortedEntries(Nwork()), std::vector<std::string>{"EVENTS.DAT"});
    }
  }
}

// The record file the link leads to, with record 2 switched on.
std::string SwitchedOn() {
  std::string bytes = PatternRecords(3, 0x00);
  bytes[256 + 21] = 0x01;
  return bytes;
}

TEST_F(LinksTest, TheRunningUsersOwnLinksAreFollowed) {
  for (const LinkAt at : {LinkAt::EventFile, LinkAt::Nwork}) {
    SCOPED_TRACE(at == LinkAt::Nwork ? "NWORK" : "EVENTS.DAT");
    fs::remove_all(Nwork());
    fs::remove_all(Elsewhere());
    const fs::path target = LinkOwnedBy(at, ::geteuid());
    const testsupport::PlainRun run = Run("2");
    EXPECT_EQ(run.status, 0) << run.standardError;
    EXPECT_EQ(ReadBytes(target), SwitchedOn());
  }
}

TEST_F(LinksTest, LinksOfRootAndOfTheUserRunningAreFollowedForAnotherUser) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root: links of root and of another user are made with lchown";
  const struct {
    const char* what;
    LinkAt at;
    uid_t owner;
  } cases[] = {
      {"the running user's link at EVENTS.DAT", LinkAt::EventFile, UnprivilegedId},
      {"root's link at EVENTS.DAT", LinkAt::EventFile, 0},
      {"root's link at NWORK", LinkAt::Nwork, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Nwork());
    fs::remove_all(Elsewhere());
    const fs::path target = LinkOwnedBy(c.at, c.owner);
    ASSERT_EQ(::chown(target.c_str(), UnprivilegedId, UnprivilegedId), 0);
    const testsupport::PlainRun run = Run("2", true);
    EXPECT_EQ(run.status, 0) << run.standardError;
    EXPECT_EQ(ReadBytes(target), SwitchedOn());
  }
}

TEST_F(LinksTest, ALinkThatLeadsNowhereIsRefusedAndNothingIsCreatedThroughIt) {
  const struct {
    const char* what;
    fs::path leadsTo;
  } cases[] = {
      {"to a missing file", dir_.Path() / "missing"},
      {"into a missing directory", dir_.Path() / "gone" / "EVENTS.DAT"},
      {"to itself", Nwork() / "EVENTS.DAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Nwork());
    fs::create_directories(Nwork());
    fs::create_symlink(c.leadsTo, Nwork() / "EVENTS.DAT");
    const testsupport::PlainRun run = Run("1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: 6\n"), std::string::npos)
        << run.standardError;
    EXPECT_EQ(SortedEntries(dir_.Path()), (std::vector<std::string>{"node1"}));
    EXPECT_EQ(SortedEntries(Nwork()), std::vector<std::string>{"EVENTS.DAT"});
  }
}

TEST_F(LinksTest, AnEventFileCreatedByRootTakesTheOwnerAndGroupOfNwork) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: NWORK is given to another user and group with chown";
  constexpr gid_t nodeGroup = 12345;
  fs::create_directories(Nwork());
  ASSERT_EQ(::chown(Nwork().c_str(), UnprivilegedId, nodeGroup), 0);
  const testsupport::PlainRun run = Run("1");
  EXPECT_NE(run.status, 1) << run.standardError;  // no fatal error; the new file holds no record 1
  struct stat created {};
  ASSERT_EQ(::lstat((Nwork() / "EVENTS.DAT").c_str(), &created), 0);
  EXPECT_TRUE(S_ISREG(created.st_mode));
  EXPECT_EQ(created.st_size, 0);
  EXPECT_EQ(created.st_uid, UnprivilegedId);
  EXPECT_EQ(created.st_gid, nodeGroup);
}

}  // namespace
