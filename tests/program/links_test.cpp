// Symbolic links in the place of NWORK and EVENTS.DAT, and the owner of an
// EVENTS.DAT that a run as root creates, through the built program run
// without a terminal. A link planted by another user must never let a run as
// root read or change a file of root's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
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

// Inside a link's target the link rule holds as at the link itself, and a
// run as root never steps from a user's directory or link to one of root's
// or a third user's. Each row leaves the file outside unchanged, but the run
// of the node's own user through the user's own link.
TEST_F(LinksTest, InsideALinksTargetAndOnTheWayDownNoOwnerIsTrustedMoreThanAtTheStart) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: directories and links of three users, with lchown";
  constexpr uid_t ThirdUser = 12345;
  const fs::path base = dir_.Path();
  const fs::path outside = base / "outside" / "EVENTS.DAT";
  auto make = [](const fs::path& directory, uid_t owner) {
    fs::create_directories(directory);
    ASSERT_EQ(::chown(directory.c_str(), owner, owner), 0) << directory;
  };
  auto link = [](const std::string& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
  };
  make(outside.parent_path(), UnprivilegedId);
  testsupport::WriteBytes(outside, PatternRecords(3, 0x00));
  ASSERT_EQ(::chown(outside.c_str(), UnprivilegedId, UnprivilegedId), 0);
  // Root's node and a node of the user, each with root's link at EVENTS.DAT
  // to data/EVENTS.DAT, a third user's link to the file outside.
  for (const auto& [node, owner] : {std::pair{"r", uid_t{0}}, std::pair{"u", UnprivilegedId}}) {
    make(base / node / "NWORK", owner);
    make(base / node / "data", owner);
    ASSERT_EQ(::chown((base / node).c_str(), owner, owner), 0);
    link("../data/EVENTS.DAT", base / node / "NWORK" / "EVENTS.DAT", 0);
    link("../../outside/EVENTS.DAT", base / node / "data" / "EVENTS.DAT", ThirdUser);
  }
  // The user's own link, to the file outside by its absolute path.
  make(base / "abs" / "NWORK", UnprivilegedId);
  link(outside.string(), base / "abs" / "NWORK" / "EVENTS.DAT", UnprivilegedId);
  // A directory of the user's beside root's node.
  make(base / "a", UnprivilegedId);
  const fs::path rootsNode = testsupport::MakeNode(base / "b", PatternRecords(3, 0x00));

  const struct {
    const char* what;
    std::string nodeWord;
    bool asUser;
    int status;
    std::string reason;
  } cases[] = {
      {"a third user's link inside root's link's target, as root", "r", false, 1,
       "user 12345's symbolic link is in its place"},
      {"a third user's link inside root's link's target, as the node's user", "u", true, 1,
       "user 12345's symbolic link is in its place"},
      {"the user's link leading to the root, as root", "abs", false, 1, "unsafe transition"},
      {"the user's link leading to the root, as the user", "abs", true, 0, ""},
      {"a .. step from the user's directory to root's, as root", "a/../b/node1", false, 1,
       "unsafe transition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RunOptions options;
    options.unprivileged = c.asUser;
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        Program, {(base / c.nodeWord).string(), "2", "YES"}, options);
    EXPECT_EQ(run.status, c.status) << run.standardError;
    EXPECT_NE(run.standardError.find(c.reason), std::string::npos) << run.standardError;
    EXPECT_EQ(ReadBytes(outside), c.status == 0 ? SwitchedOn() : PatternRecords(3, 0x00));
    testsupport::WriteBytes(outside, PatternRecords(3, 0x00));
  }
  EXPECT_EQ(ReadBytes(rootsNode / "NWORK" / "EVENTS.DAT"), PatternRecords(3, 0x00));
  EXPECT_EQ(SortedEntries(rootsNode / "NWORK"), std::vector<std::string>{"EVENTS.DAT"});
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
