// What the program says names what really failed: the backup's line and the
// fatal report's log line give the real reason, for a name that is not a
// regular file what stands there, and for a write refused because the file
// could only be opened for reading, why it could not be opened for writing.
// eventlist gives the same reason where it meets the same refusal. A link or directory that a run
// as root does not pass is named with its owner, and the words say how to go on; the way out they
// name works.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "stress/switch_process.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecords;
using testsupport::UnprivilegedId;

const std::string List = EVENTLIST_PROGRAM;

// A user with no entry in the user database.
constexpr uid_t UserWithoutEntry = 12345;

// Who runs the programs in a case: Us is the test's own user, root or not, and TheUser makes
// CheckCases set options.unprivileged for both programs.
enum class Runner { Us, TheUser };

// One way to spoil a node and the words that must come of it. CheckCases calls make with a fresh
// temporary directory, runs eventswitch on the path it returns, and builds the whole expected
// standard error from the other fields.
struct Case {
  const char* what;
  // Compared with CheckCases' argument, so each case runs in just one of the two tests that call
  // it.
  bool needsRoot;
  Runner runner;
  // Makes the node under base; returns the node word.
  std::function<fs::path(const fs::path& base)> make;
  std::string refused;     ///< the name the line gives, under base; empty: the event file
  std::string backupLine;  ///< empty: the run ends before the backup
  // The fatal report's line, which stands just before the "eventswitch: PATH: reason" line.
  std::string report;
  std::string reason;   ///< the line's reason
  std::string listing;  ///< what eventlist says it could not do; empty: not asked
                        ///< (it names the node word where it cannot reach the node)
};

// The user's name as the user database gives it.
std::string NameOf(uid_t user) {
  // getpwuid may reuse its storage at the next call, so the name is copied into a string at once.
  // A user without an entry gives null, and 12345 then becomes "user 12345", the form the messages
  // are expected to use.
  const struct passwd* entry = ::getpwuid(user);
  return entry != nullptr ? entry->pw_name : "user " + std::to_string(user);
}

// Gives path to user, whose number also serves as the group. lchown changes a symbolic link itself
// and not its target, which the cases about a link's owner depend on. A failed ASSERT leaves only
// this function; the caller goes on, with the failure recorded.
void Own(const fs::path& path, uid_t user) {
  ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path << ": " << std::strerror(errno);
}

void OwnAll(const fs::path& directory, uid_t user) {
  // The iterator below yields what is under the directory but not the directory itself, so it is
  // changed here.
  Own(directory, user);
  // The iterator does not descend into links to directories, so a link met here changes its owner
  // while what it leads to is left alone, unless that lies under directory too.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    Own(entry.path(), user);
  }
}

// Makes node/NWORK and lets place put whatever it likes at EVENTS.DAT: a FIFO, a directory or a
// link. The name does not exist yet when place is called.
fs::path NodeWithEventFile(const fs::path& base,
                           const std::function<void(const fs::path&)>& place) {
  const fs::path work = base / "node" / "NWORK";
  fs::create_directories(work);
  place(work / "EVENTS.DAT");
  return base / "node";
}

// The user's node at base/home/nodes/node1, in the user's home directory
// base/home, and the user's own link to it, base/home/mynode.
fs::path UsersLinkToUsersNode(const fs::path& base) {
  testsupport::MakeNode(base / "home" / "nodes", PatternRecords(2, 0x00));
  fs::create_directory_symlink(base / "home" / "nodes" / "node1", base / "home" / "mynode");
  // Covers home, the node and mynode itself, so node and link have the same owner. As root the
  // link is then refused for its owner alone, while the same user may follow it.
  OwnAll(base / "home", UnprivilegedId);
  return base / "home" / "mynode";
}

// A node whose EVENTS.DAT is a link owned by owner, to base/file.
fs::path LinkOfAtEventFile(const fs::path& base, uid_t nodeOwner, uid_t linkOwner) {
  // The target lies outside the node, so OwnAll below does not reach it and it keeps the test's
  // own user as owner.
  testsupport::WriteBytes(base / "file", PatternRecords(2, 0x00));
  const fs::path node = NodeWithEventFile(
      base, [&](const fs::path& file) { fs::create_symlink(base / "file", file); });
  // OwnAll also changes the link at EVENTS.DAT, so the link's own owner has to be set after it.
  // The other way round, linkOwner would be overwritten by nodeOwner.
  OwnAll(node, nodeOwner);
  Own(node / "NWORK" / "EVENTS.DAT", linkOwner);
  return node;
}

// Runs the cases whose needsRoot equals needingRoot. For each it makes the node, runs eventswitch
// for record 2, compares its standard error in full, and asks eventlist about the same node where
// the case has a listing.
void CheckCases(bool needingRoot) {
  const std::string user = NameOf(UnprivilegedId);
  // Stands between two names: the link's owner before it, and after it the user to run as. For the
  // unknown user the reason reads "user 12345's symbolic link is in its place, ... run as user
  // 12345".
  const std::string rootOnly =
      "'s symbolic link is in its place, and a run as root follows only "
      "root's links: run as ";
  const std::string unsafe =
      ", and a run as root never steps from a user's directory or link to another owner's: run as ";
  const std::string Open = "cannot open";
  // Also a switch for the check at the end of the loop: with Reach, eventlist is expected to name
  // the node word, and with Open the event file.
  const std::string Reach = "cannot reach the node directory";
  const Case cases[] = {
      {"a FIFO in the event file's place", false, Runner::Us,
       [](const fs::path& base) {
         // The ASSERT stands in the inner lambda because it returns void; a function that returns
         // a path cannot hold one.
         return NodeWithEventFile(
             base, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); });
       },
       "", "", "Error 75 at pgm-ctr: 6", "a FIFO is in its place", Open},
      {"a directory in the event file's place", false, Runner::Us,
       [](const fs::path& base) {
         return NodeWithEventFile(base, [](const fs::path& file) { fs::create_directory(file); });
       },
       "", "", "Error 75 at pgm-ctr: 6", "a directory is in its place", Open},
      {"a link that leads nowhere", false, Runner::Us,
       [](const fs::path& base) {
         return NodeWithEventFile(
             base, [&](const fs::path& file) { fs::create_symlink(base / "nowhere", file); });
       },
       "", "", "Error 75 at pgm-ctr: 6", "a symbolic link that leads nowhere is in its place",
       Open},
      {"a link that leads to itself", false, Runner::Us,
       [](const fs::path& base) {
         // A relative target is looked up in the link's own directory, NWORK, so the link names
         // itself and following it never ends at a file.
         return NodeWithEventFile(
             base, [](const fs::path& file) { fs::create_symlink("EVENTS.DAT", file); });
       },
       "", "", "Error 75 at pgm-ctr: 6",
       "a symbolic link that leads through more than 40 symbolic links is in its place", Open},
      {"the user's own link to the user's node, in the node word, as root", true, Runner::Us,
       UsersLinkToUsersNode, "home/mynode", "", "Error 75 at pgm-ctr: 4",
       user + rootOnly + user + ", or give the node's real path", Reach},
      {"a user's link at EVENTS.DAT of root's node, as root", true, Runner::Us,
       [](const fs::path& base) { return LinkOfAtEventFile(base, 0, UnprivilegedId); }, "", "",
       "Error 75 at pgm-ctr: 6", user + rootOnly + user, Open},
      {"the link of a user the user database does not know, as root", true, Runner::Us,
       [](const fs::path& base) { return LinkOfAtEventFile(base, 0, UserWithoutEntry); }, "", "",
       "Error 75 at pgm-ctr: 6", "user 12345" + rootOnly + "user 12345", Open},
      {"a third user's link at EVENTS.DAT of the user's node, as the user", true, Runner::TheUser,
       [](const fs::path& base) {
         // The run's user owns the node but not the link, and the link is not root's either, so
         // neither of the two owners allowed here fits.
         return LinkOfAtEventFile(base, UnprivilegedId, UserWithoutEntry);
       },
       "", "", "Error 75 at pgm-ctr: 6",
       "user 12345's symbolic link is in its place, and only " + user +
           "'s and root's links are followed here",
       Open},
      {"a .. step from a user's directory to root's, as root", true, Runner::Us,
       [](const fs::path& base) {
         testsupport::MakeNode(base / "roots", PatternRecords(2, 0x00));
         fs::create_directory(base / "users");
         Own(base / "users", UnprivilegedId);
         // Joining paths does not shorten "users/..", so the run really steps into the user's
         // directory and back up into base, which is root's. The refused path is compared with the
         // ".." still in it.
         return base / "users" / ".." / "roots" / "node1";
       },
       "users/..", "", "Error 75 at pgm-ctr: 4",
       "unsafe transition: " + user + "'s directory leads to root's directory" + unsafe + user +
           ", or give the node's real path",
       Reach},
      {"a third user's node in a user's directory, as root", true, Runner::Us,
       [](const fs::path& base) {
         const fs::path node = testsupport::MakeNode(base / "users", PatternRecords(2, 0x00));
         OwnAll(node, UserWithoutEntry);
         // Changes only the users directory, not the node below it. The way then leads from one
         // user's directory into another's, and the refusal names users/node1, where the owner
         // changes.
         Own(base / "users", UnprivilegedId);
         return node;
       },
       "users/node1", "", "Error 75 at pgm-ctr: 4",
       "unsafe transition: " + user + "'s directory leads to user 12345's directory" + unsafe +
           "user 12345",
       Reach},
      {"a user's link at EVENTS.DAT of the user's node leading to root's, as root", true,
       Runner::Us,
       [](const fs::path& base) { return LinkOfAtEventFile(base, UnprivilegedId, UnprivilegedId); },
       "", "", "Error 75 at pgm-ctr: 6",
       "unsafe transition: " + user + "'s symbolic link leads to root's directory" + unsafe + user,
       Open},
      {"a file that its user may only read", false, Runner::TheUser,
       [](const fs::path& base) {
         const fs::path node = testsupport::MakeNode(base, PatternRecords(2, 0x00));
         fs::permissions(node / "NWORK" / "EVENTS.DAT", fs::perms::owner_read);
         // As root the node was made as root's, and the file's owner-only read mode would shut the
         // user out altogether. Otherwise the test's user already owns it. NWORK stays writable,
         // so the backup succeeds and only the write to the event file fails.
         if (testsupport::IsRoot()) OwnAll(node, UnprivilegedId);
         return node;
       },
       "", testsupport::BackupWritten, "Error 75 at pgm-ctr: 9", "Permission denied", ""},
      {"a read-only file system", true, Runner::Us,
       [](const fs::path& base) {
         testsupport::MakeNode(base / "writable", PatternRecords(2, 0x00));
         const fs::path node = base / "read-only";
         fs::create_directories(node);
         // Two calls are needed: a bind mount does not take MS_RDONLY when it is made, only in a
         // remount. The umount2 at the end of the loop undoes it before dir goes out of scope; in
         // the other cases nothing is mounted there and its failure is ignored.
         if (::mount((base / "writable").c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                 0) {
           ADD_FAILURE() << "cannot make a read-only bind mount: " << std::strerror(errno);
         }
         return node / "node1";
       },
       "", "Backup failed: cannot make a file in NWORK (Read-only file system)",
       "Error 75 at pgm-ctr: 9", "Read-only file system", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stands before make, so a case that needs root does not even build its node in the plain
    // test.
    if (c.needsRoot != needingRoot) continue;
    const testsupport::TempDir dir;
    const fs::path node = c.make(dir.Path());
    testsupport::RunOptions options;
    options.unprivileged = c.runner == Runner::TheUser;
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        options.unprivileged ? testsupport::ReachableByAnyone(stress::Program) : stress::Program,
        {node.string(), "2", "YES"}, options);
    EXPECT_EQ(run.status, 1);
    std::string expected;
    if (!c.backupLine.empty()) {
      expected = testsupport::ShownUpTo(c.backupLine) + "\n";
    }
    // An empty refused means the event file below the node word just as make returned it, not a
    // resolved path.
    const fs::path refused =
        c.refused.empty() ? node / "NWORK" / "EVENTS.DAT" : dir.Path() / c.refused;
    // Without a backup line the report is preceded by an empty line instead. The FIFO case expects
    // "\nError 75 at pgm-ctr: 6\neventswitch: NODE/NWORK/EVENTS.DAT: a FIFO is in its place\n".
    expected += (c.backupLine.empty() ? "\n" : "") + c.report +
                "\neventswitch: " + refused.string() + ": " + c.reason + "\n";
    // Equality, not a search, so any additional line on standard error fails the case.
    EXPECT_EQ(run.standardError, expected);
    if (!c.listing.empty()) {
      const testsupport::PlainRun listed = testsupport::RunWithoutTerminal(
          options.unprivileged ? testsupport::ReachableByAnyone(List) : List, {node.string()},
          options);
      EXPECT_EQ(listed.status, 1);
      // For the ".." case eventswitch names users/.. but eventlist names the whole node word,
      // users/../roots/node1; the reason after it is the same.
      EXPECT_EQ(listed.standardError,
                "eventlist: " + (c.listing == Reach ? node : refused).string() + ": " + c.listing +
                    ": " + c.reason + "\n");
    }
    ::umount2((dir.Path() / "read-only").c_str(), MNT_DETACH);
  }
}

TEST(WordsTest, EachMessageNamesWhatReallyFailed) { CheckCases(false); }

TEST(WordsTest, OnAMountAndForRootEachMessageNamesWhatReallyFailed) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: a read-only bind mount, links and directories of other users";
  }
  CheckCases(true);
}

// The way out the words name for the user's own link: the node's real path,
// or the run as the user.
TEST(WordsTest, TheWayOutNamedForAUsersLinkMetAsRootWorks) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: a link and a node of another user";
  const testsupport::TempDir dir;
  const fs::path link = UsersLinkToUsersNode(dir.Path());
  // Has to match the layout UsersLinkToUsersNode builds, as the event file is read and reset
  // through this path in both ways.
  const fs::path realPath = dir.Path() / "home" / "nodes" / "node1";
  testsupport::RunOptions asTheUser;
  asTheUser.unprivileged = true;
  const struct {
    const char* what;
    fs::path nodeWord;
    testsupport::RunOptions options;
  } ways[] = {
      {"the node's real path, as root", realPath, {}},
      {"the link, as the user", link, asTheUser},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    const testsupport::PlainRun run =
        testsupport::RunWithoutTerminal(testsupport::ReachableByAnyone(stress::Program),
                                        {way.nodeWord.string(), "2", "YES"}, way.options);
    EXPECT_EQ(run.status, 0) << run.standardError;
    // Proves that the switch reached the real file: record 1 is unchanged and only record 2 went
    // from 0x00 to 0x01.
    EXPECT_EQ(testsupport::ReadBytes(realPath / "NWORK" / "EVENTS.DAT"),
              testsupport::PatternRecord(1, 0x00) + testsupport::PatternRecord(2, 0x01));
    // Puts record 2 back to 0x00; otherwise the second way would find 0x01 already there and the
    // check above would pass without a write.
    testsupport::WriteBytes(realPath / "NWORK" / "EVENTS.DAT", PatternRecords(2, 0x00));
    // The test runs as root here, so the file is given back to the user, who must be able to write
    // it in the next way.
    Own(realPath / "NWORK" / "EVENTS.DAT", UnprivilegedId);
  }
}

// What a manual page's example shows after the command: its lines joined
// where the page wraps them, in plain text.
std::string PageExample(const std::string& page, const std::string& command) {
  const std::string manual =
      testsupport::ReadBytes(std::string(EVENTSWITCH_SOURCE_DIR) + "/man/" + page);
  // The newline after the command makes the match run to the end of the line, so a longer command
  // that begins the same way is not taken.
  const std::size_t start = manual.find("$ " + command + "\n");
  // The text returned here matches no program's output, so the caller's comparison fails and shows
  // which example was looked for.
  if (start == std::string::npos) return "(no example of " + command + " in " + page + ")";
  // The 3 is the "$ " before the command and the newline after it.
  std::string shown = manual.substr(start + command.size() + 3);
  // .EE ends an example in the page's source. Later commands of the same example and their output
  // stay in the result.
  shown = shown.substr(0, shown.find(".EE\n"));
  // A newline followed by two spaces marks a wrapped line and becomes one space, while other
  // newlines stay. The other two pairs turn the roff escapes for an apostrophe and a minus into
  // plain characters.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"\n  ", " "}, {"\\(aq", "'"}, {"\\-", "-"}}) {
    for (std::size_t at = shown.find(from); at != std::string::npos; at = shown.find(from, at)) {
      shown.replace(at, from.size(), to);
      // Goes on behind the inserted text, so a replacement is not searched again.
      at += to.size();
    }
  }
  return shown;
}

// Replaces each from in text, going left to right and skipping what it has just inserted, so to
// may contain from. An empty from is not allowed: it would be found at every position and the loop
// would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

TEST(WordsTest, TheManualPagesShowTheWordsForAUsersLinkMetAsRootAsTheProgramsSayThem) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: a link and a node of another user";
  const testsupport::TempDir dir;
  const fs::path link = UsersLinkToUsersNode(dir.Path());
  // Turns the page's example into this run's words. The path goes first, because it contains
  // "alice" itself: with the name replaced first, "/home/alice/mynode" would no longer be found.
  const auto asHere = [&](const std::string& shown) {
    return Replaced(Replaced(shown, "/home/alice/mynode", link.string()), "alice",
                    NameOf(UnprivilegedId));
  };
  // The node has only two records, but the link is refused before the record number matters, so
  // the page's 3 can be used as it is.
  const testsupport::PlainRun switched =
      testsupport::RunWithoutTerminal(stress::Program, {link.string(), "3", "YES"});
  // The page sends standard error to a log and shows it with cat, so the cat line is taken out of
  // the example. The empty line that opens the program's report is added here rather than looked
  // for in the page.
  EXPECT_EQ(switched.standardError,
            "\n" + asHere(Replaced(PageExample("eventswitch.1",
                                               "sudo eventswitch /home/alice/mynode 3 YES "
                                               "2>>eventswitch.log"),
                                   "$ cat eventswitch.log\n", "")));
  const testsupport::PlainRun listed = testsupport::RunWithoutTerminal(List, {link.string()});
  // eventlist's message has no empty line before it and the page shows it directly, so only the
  // path and the name are replaced.
  EXPECT_EQ(listed.standardError,
            asHere(PageExample("eventlist.1", "sudo eventlist /home/alice/mynode")));
}

}  // namespace
