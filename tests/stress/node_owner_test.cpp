// A run as root acts inside a node with the rights of the node's owner. In
// a node of user 65534 the files it makes belong to that user and the
// user's group, and it can do nothing there that the user could not: a
// root-private EVENTS.DAT is not read, an NWORK the user may not write gets
// no backup; root's own groups are not kept, and an owner the user
// database does not know gets no group at all. In a node whose NWORK is
// root's own it works with root's rights, following only root's links.
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "stress/switch_process.hpp"
#include "support/detached_run.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"
#include "switch/backup.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::SortedEntries;
using testsupport::UnprivilegedId;
using testsupport::WriteBytes;

const std::string Switched = PatternRecord(1, 0x00) + PatternRecord(2, 0x01);

std::string ShownWith(std::string_view backupLine) {
  return "\n\n" + std::string(eventswitch::BackingUpText) + "\n\n" + std::string(backupLine) +
         "\n\n" + std::string(eventswitch::EventChangedText) + "\n";
}

// The group of user 65534 in the user database.
gid_t UsersGroup() {
  const passwd* entry = ::getpwuid(UnprivilegedId);
  return entry != nullptr ? entry->pw_gid : UnprivilegedId;
}

struct stat StatusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

class NodeOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) {
      GTEST_SKIP() << "needs root: runs as root in nodes of user 65534 and of root";
    }
    fs::create_directories(work_);
  }

  // Gives the node's directories to owner and the user's group, NWORK with mode.
  void GiveNode(uid_t owner, mode_t workMode = 0755) {
    for (const fs::path& directory : {node_, work_}) {
      ASSERT_EQ(::chown(directory.c_str(), owner, owner == 0 ? 0 : UsersGroup()), 0);
    }
    ASSERT_EQ(::chmod(work_.c_str(), workMode), 0);
  }

  void MakeEventFile(uid_t owner, gid_t group, mode_t mode) {
    WriteBytes(work_ / "EVENTS.DAT", PatternRecords(2, 0x00));
    ASSERT_EQ(::chown((work_ / "EVENTS.DAT").c_str(), owner, group), 0);
    ASSERT_EQ(::chmod((work_ / "EVENTS.DAT").c_str(), mode), 0);
  }

  int Switch(const std::string& number, std::string& shown) {
    stress::SwitchProcess run({node_.string(), number, "YES"});
    const int status = run.Wait(std::chrono::seconds(30));
    shown = run.Shown();
    return status;
  }

  testsupport::TempDir dir_{"eventswitch-owner"};
  fs::path node_ = dir_.Path() / "node1";
  fs::path work_ = node_ / "NWORK";
};

TEST_F(NodeOwnerTest, TheFilesARunMakesInAUsersNodeBelongToTheUserAndTheUsersGroup) {
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId));
  std::string shown;
  EXPECT_EQ(Switch("1", shown), 3) << shown;  // a new event file holds no record
  const struct stat created = StatusOf(work_ / "EVENTS.DAT");
  EXPECT_TRUE(S_ISREG(created.st_mode));
  EXPECT_EQ(created.st_size, 0);
  EXPECT_EQ(created.st_uid, UnprivilegedId);
  EXPECT_EQ(created.st_gid, UsersGroup());

  WriteBytes(work_ / "EVENTS.DAT", PatternRecords(2, 0x00));
  EXPECT_EQ(Switch("2", shown), 0);
  EXPECT_EQ(shown, ShownWith(eventswitch::BackupWrittenText));
  const struct stat backup = StatusOf(work_ / "EVENTS.001");
  EXPECT_EQ(backup.st_uid, UnprivilegedId);
  EXPECT_EQ(backup.st_gid, UsersGroup());
  EXPECT_EQ(backup.st_mode & 07777, created.st_mode & 07777);
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.001"), PatternRecords(2, 0x00));
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), Switched);
}

TEST_F(NodeOwnerTest, InAUsersNodeARunDoesNothingTheUserCouldNot) {
  // Root's private event file in the user's NWORK: not read, nothing written.
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId));
  ASSERT_NO_FATAL_FAILURE(MakeEventFile(0, 0, 0600));
  std::string shown;
  EXPECT_EQ(Switch("2", shown), 1);
  EXPECT_NE(shown.find("Error 75 at pgm-ctr: 6\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(eventswitch::BackingUpText), std::string::npos) << shown;
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), PatternRecords(2, 0x00));
  EXPECT_EQ(SortedEntries(work_), std::vector<std::string>{"EVENTS.DAT"});

  // An NWORK its owner may not write: the event is switched, no backup made.
  ASSERT_NO_FATAL_FAILURE(MakeEventFile(UnprivilegedId, UsersGroup(), 0644));
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId, 0555));
  EXPECT_EQ(Switch("2", shown), 0);
  EXPECT_EQ(shown, ShownWith(std::string(eventswitch::BackupFailedText) +
                             "cannot make a file in NWORK (Permission denied)"));
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), Switched);
  EXPECT_EQ(SortedEntries(work_), std::vector<std::string>{"EVENTS.DAT"});
}

// An event file of root's that the node's owner may write through its group:
// switched, and backed up as a file of the node's owner, never of root's.
TEST_F(NodeOwnerTest, ABackupOfAnotherOwnersEventFileBelongsToTheNodesOwner) {
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId));
  ASSERT_NO_FATAL_FAILURE(MakeEventFile(0, UsersGroup(), 0664));
  std::string shown;
  EXPECT_EQ(Switch("2", shown), 0);
  EXPECT_EQ(shown, ShownWith(eventswitch::BackupWrittenText));
  const struct stat backup = StatusOf(work_ / "EVENTS.001");
  EXPECT_EQ(backup.st_uid, UnprivilegedId);
  EXPECT_EQ(backup.st_mode & 07777, 0664U);
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.001"), PatternRecords(2, 0x00));
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), Switched);
}

// The node owner's identity replaces root's user and every group root
// holds, or the run ends before it touches anything: root's groups 0 and 4
// do not open a root:root 0660 event file the owner cannot, and a root that
// may not set groups (no CAP_SETGID) is stopped, not left to act with root's
// group, even when its group is already the owner's, so that only the groups
// fail; so is a root that may not take the owner's file user (no CAP_SETUID),
// not left to act as root.
TEST_F(NodeOwnerTest, ARunAsRootWithGroupsOfItsOwnTakesOnlyTheOwnersGroups) {
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId));
  const std::string ownersGroup = "--regid=" + std::to_string(UsersGroup());
  const struct {
    const char* what;
    std::vector<std::string> privileges;
    int status;
  } cases[] = {
      {"root in groups 0 and 4", {"--groups=0,4"}, 1},
      {"root without the right to set groups", {"--bounding-set=-setgid"}, 128 + SIGABRT},
      {"root without the right to set its file user", {"--bounding-set=-setuid"}, 128 + SIGABRT},
      {"root in groups 0 and 4 with the owner's group, without the right to set groups",
       {ownersGroup, "--groups=0,4", "--bounding-set=-setgid"},
       128 + SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeEventFile(0, 0, 0660));
    testsupport::RunOptions options;
    options.limits = {{RLIMIT_CORE, 0}};
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        "setpriv",
        [&] {
          std::vector<std::string> arguments = c.privileges;
          arguments.insert(arguments.end(), {"--", stress::Program, node_.string(), "2", "YES"});
          return arguments;
        }(),
        options);
    const int status = run.signal != 0 ? 128 + run.signal : run.status;
    EXPECT_EQ(status, c.status) << run.standardError;
    if (c.status == 1) {
      EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: 6\n"), std::string::npos)
          << run.standardError;
    }
    EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), PatternRecords(2, 0x00));
    EXPECT_EQ(SortedEntries(work_), std::vector<std::string>{"EVENTS.DAT"});
  }
}

// A node owner the user database does not know has no groups and the
// overflow group: neither the group NWORK got from a set-group-ID parent nor
// root's group opens anything for it, its own file does.
TEST_F(NodeOwnerTest, AnOwnerWithoutAnEntryActsWithTheOverflowGroupAlone) {
  constexpr uid_t Stranger = 47111;
  constexpr gid_t ForeignGroup = 47112;
  ASSERT_EQ(::getpwuid(Stranger), nullptr) << "user " << Stranger << " has an entry here";
  ASSERT_EQ(::chown(node_.c_str(), 0, ForeignGroup), 0);
  ASSERT_EQ(::chmod(node_.c_str(), 02755), 0);
  fs::remove(work_);
  fs::create_directory(work_);
  ASSERT_EQ(StatusOf(work_).st_gid, ForeignGroup);
  ASSERT_EQ(::chown(work_.c_str(), Stranger, static_cast<gid_t>(-1)), 0);
  const struct {
    const char* what;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t mode;
    int status;
  } cases[] = {{"root's file of NWORK's group", 0, ForeignGroup, 0660, 1},
               {"root's file of root's group", 0, 0, 0660, 1},
               {"the owner's own file", Stranger, ForeignGroup, 0600, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(work_ / "EVENTS.001");
    ASSERT_NO_FATAL_FAILURE(MakeEventFile(c.fileOwner, c.fileGroup, c.mode));
    std::string shown;
    EXPECT_EQ(Switch("2", shown), c.status) << shown;
    if (c.status == 0) {
      EXPECT_EQ(shown, ShownWith(eventswitch::BackupWrittenText));
      EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), Switched);
      EXPECT_EQ(StatusOf(work_ / "EVENTS.001").st_uid, Stranger);
    } else {
      EXPECT_NE(shown.find("Error 75 at pgm-ctr: 6\n"), std::string::npos) << shown;
      EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), PatternRecords(2, 0x00));
      EXPECT_EQ(SortedEntries(work_), std::vector<std::string>{"EVENTS.DAT"});
    }
  }
}

// A run as root in a user's node takes the user's identity twice, however
// many file calls it makes: for opening NWORK for reading once it is found,
// and for the node's whole phase, from the count to the change on disk. Each
// time the thread's groups are read and set and its file group and user set
// and checked, then all given back.
TEST_F(NodeOwnerTest, ARunAsRootTakesTheOwnersIdentityOnceForTheNodesPhase) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "needs strace (scripts/install-deps installs it)";
  ASSERT_NO_FATAL_FAILURE(GiveNode(UnprivilegedId));
  ASSERT_NO_FATAL_FAILURE(MakeEventFile(UnprivilegedId, UsersGroup(), 0644));
  const fs::path trace = dir_.Path() / "trace";
  const fs::path shown = dir_.Path() / "shown";
  WriteBytes(shown, "");
  const int status = testsupport::RunDetached(
      strace,
      {"-f", "-o", trace.string(), "-e", "trace=setfsuid,setfsgid,setgroups,getgroups",
       // The sanitizers' leak check cannot run under a tracer.
       "-E", "ASAN_OPTIONS=detect_leaks=0", stress::Program, node_.string(), "2", "YES"},
      shown.string());
  ASSERT_EQ(status, 0) << ReadBytes(shown);
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.DAT"), Switched);
  std::map<std::string, int> made;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t call = line.find_first_not_of("0123456789 ");
    const std::size_t open = line.find('(', call);
    if (call != std::string::npos && open != std::string::npos) {
      ++made[line.substr(call, open - call)];
    }
  }
  const std::map<std::string, int> expected{
      {"getgroups", 2}, {"setgroups", 4}, {"setfsgid", 8}, {"setfsuid", 8}};
  EXPECT_EQ(made, expected) << ReadBytes(trace);
}

TEST_F(NodeOwnerTest, InRootsOwnNodeARunWorksAsRootFollowingOnlyRootsLinks) {
  ASSERT_NO_FATAL_FAILURE(GiveNode(0));
  const fs::path target = dir_.Path() / "private" / "EVENTS.DAT";
  fs::create_directory(target.parent_path());
  const struct {
    const char* what;
    uid_t linkOwner;
    int status;
  } cases[] = {{"root's link", 0, 0}, {"the user's link", UnprivilegedId, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "EVENTS.001");
    fs::remove(work_ / "EVENTS.DAT");
    WriteBytes(target, PatternRecords(2, 0x00));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink(target, work_ / "EVENTS.DAT");
    ASSERT_EQ(::lchown((work_ / "EVENTS.DAT").c_str(), c.linkOwner, c.linkOwner), 0);
    std::string shown;
    EXPECT_EQ(Switch("2", shown), c.status) << shown;
    if (c.status == 0) {
      EXPECT_EQ(shown, ShownWith(eventswitch::BackupWrittenText));
      EXPECT_EQ(ReadBytes(target), Switched);
      const struct stat backup = StatusOf(work_ / "EVENTS.001");
      EXPECT_EQ(backup.st_uid, 0U);
      EXPECT_EQ(backup.st_mode & 07777, 0600U);
      EXPECT_EQ(ReadBytes(work_ / "EVENTS.001"), PatternRecords(2, 0x00));
    } else {
      EXPECT_NE(shown.find("Error 75 at pgm-ctr: 6\n"), std::string::npos) << shown;
      EXPECT_EQ(ReadBytes(target), PatternRecords(2, 0x00));
      EXPECT_EQ(SortedEntries(work_), std::vector<std::string>{"EVENTS.DAT"});
    }
  }
}

}  // namespace
