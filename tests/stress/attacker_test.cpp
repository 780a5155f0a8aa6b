// A node's owner attacking root's runs. Two nodes belong to user 65534:
// node1 plain, node2 with the user's own link at EVENTS.DAT leading, by a
// relative path, into a directory of that user. While root switches events there
// thousands of times, two processes of the user swap each name of the nodes
// (the node directory, NWORK, EVENTS.DAT, EVENTS.001, the unfinished copy's
// name, the link's target and the directory holding it) for links to
// root's files, directories, FIFO and device and to another user's node,
// and for FIFOs, directories and files of their own. Root's files and
// directories and the other user's node are watched with inotify and
// compared before and after: nothing there may be opened, read, written,
// created, removed, renamed or changed. No root-owned file may be left in
// the user's tree, no run may hang, every
// run must end with 0, 1 or 3 and show only the program's texts.
//
// EVENTSWITCH_ATTACK_RUNS and EVENTSWITCH_ATTACK_SECONDS set the bounds
// (2,000 runs, 60 seconds, whichever comes first) for longer local runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "stress/node_attacker.hpp"
#include "stress/switch_process.hpp"
#include "stress/watched_files.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/temp_dir.hpp"
#include "switch/backup.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
using stress::Decoy;
using stress::DecoyKind;
using stress::Site;
using stress::SiteKind;
using testsupport::UnprivilegedId;

// An account apart from root and from the nodes' user. Its event files are made with mode 0600, so
// the nodes' user cannot open them, and an opening seen there comes from a process of root's.
constexpr uid_t OtherUser = 65533;
// Sizes the event files made here and also limits the record numbers the runs ask for, so the two
// must stay tied: runs ask for records 1 to 16.
constexpr int Records = 16;
constexpr auto RunTimeout = std::chrono::seconds(15);

// An unset or empty variable gives the standard. Text that does not begin with a number gives 0,
// and with a bound of 0 the loop below makes no run at all.
long Bound(const char* variable, long standard) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return standard;
  return std::strtol(value, nullptr, 10);
}

// Puts a backslash before each character that means something in a regular expression, so that the
// program's texts are matched literally: "a.b" becomes "a\.b". In the replacement, $& stands for
// the character found.
std::string Escaped(std::string_view text) {
  static const std::regex Special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), Special, R"(\$&)");
}

// Everything a run without a terminal may show, by its exit status.
struct Texts {
  std::regex switched;
  std::regex fatal;
  std::regex notARecord;

  // Built from the program's own text constants, so a reworded message needs no change here, while
  // a changed order of lines or blank lines does.
  Texts() {
    const std::string preamble = "\n\n" + Escaped(eventswitch::BackingUpText) + "\n\n";
    // The first three texts must stand alone on their line; only the failed backup's text goes on
    // with a reason, which may be anything up to the line's end.
    const std::string backupLine = "(" + Escaped(eventswitch::BackupWrittenText) + "|" +
                                   Escaped(eventswitch::BackupChangingText) + "|" +
                                   Escaped(eventswitch::BackupSameFileText) + "|" +
                                   Escaped(eventswitch::BackupFailedText) + "[^\n]+)";
    // A failed or omitted backup fits here too, since the switch goes on without one; what status
    // 0 does require is the line about the changed event.
    switched =
        std::regex(preamble + backupLine + "\n\n" + Escaped(eventswitch::EventChangedText) + "\n");
    // The nested optional groups let a run fail at three points: before it shows anything, after
    // the preamble, or after the backup line. The closing line with the program's name may be
    // missing.
    fatal = std::regex("(" + preamble + "(" + backupLine +
                       ")?)?\n?Error [0-9]+ at pgm-ctr: [0-9]+\n" + "(eventswitch: [^\n]+\n)?");
    // The whole pattern is optional, so a run that ends with 3 and shows nothing fits as well.
    notARecord = std::regex("(" + preamble + backupLine + "\n?)?");
  }

  // regex_match has to consume the whole output, so one stray line makes a run unexpected even
  // when the right texts are all there.
  [[nodiscard]] bool Fit(int status, const std::string& shown) const {
    switch (status) {
      case 0:
        return std::regex_match(shown, switched);
      case 1:
        return std::regex_match(shown, fatal);
      case 3:
        return std::regex_match(shown, notARecord);
      default:
        return false;
    }
  }
};

// How a run ended, for the tally: its status and the gist of what it showed.
std::string Outcome(int status, const std::string& shown) {
  std::string outcome = "status " + std::to_string(status);
  // Stops before the comma, line end or parenthesis where the detail begins, so that similar
  // endings share one key of the tally. "Backup failed: cannot close the copy (Input/output
  // error)" counts without its part in parentheses.
  static const std::regex Gist(
      "(Backup written[^\n,]*|Backup not made|Backup failed: [^(\n]*|Error [0-9]+ at pgm-ctr: "
      "[0-9]+)");
  for (auto match = std::sregex_iterator(shown.begin(), shown.end(), Gist);
       match != std::sregex_iterator(); ++match) {
    outcome += ", " + match->str();
  }
  return outcome;
}

// lchown changes a symbolic link itself, where chown would change what it leads to; the link in
// node2 depends on this. The user's number serves as the group's too.
void Own(const fs::path& path, uid_t user) {
  if (::lchown(path.c_str(), user, user) != 0) throw std::runtime_error("lchown " + path.string());
}

// The mode is set after writing because a file is created with the umask applied, and the exact
// bits matter here: 0600 keeps other users out, 0644 lets them read.
void MakeFile(const fs::path& path, const std::string& bytes, mode_t mode, uid_t owner) {
  testsupport::WriteBytes(path, bytes);
  fs::permissions(path, static_cast<fs::perms>(mode));
  Own(path, owner);
}

void MakeDirectory(const fs::path& path, uid_t owner) {
  fs::create_directory(path);
  fs::permissions(path, static_cast<fs::perms>(0755));
  Own(path, owner);
}

// The entries of the tree at directory owned by root, but the one given.
void RootOwnedIn(int directory, const std::string& path, std::vector<std::string>& found,
                 int depth = 0) {
  // Opened anew through "." because the callers hold O_PATH descriptors, which cannot be listed.
  // The new descriptor passes to the listing and closedir closes it; the caller's own stays open.
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  // fdopendir takes the descriptor over only when it succeeds, so here it is still this function's
  // to close.
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // The tree may be changing during the walk: a name gone since it was listed is skipped, and a
    // link is judged by its own owner, not its target's.
    if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (status.st_uid == 0) found.push_back(path + "/" + name);
    // The starting directory is depth 0, so the walk lists directories down to depth 8 and goes no
    // further, however deeply the user nests them.
    if (S_ISDIR(status.st_mode) && depth < 8) {
      // A directory may have become a link since the fstatat above. With O_NOFOLLOW and
      // O_DIRECTORY together the open then fails, so the walk cannot wander into root's own tree
      // and report its files.
      const int inner =
          ::openat(::dirfd(listing), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) {
        RootOwnedIn(inner, path + "/" + name, found, depth + 1);
        ::close(inner);
      }
    }
  }
  ::closedir(listing);
}

// Root's files and directories, another user's node, and the attacker's tree.
struct Layout {
  fs::path root, publicFiles, other, home;
  std::vector<fs::path> watched;    // nothing there may happen at all
  std::vector<fs::path> unchanged;  // may be read, never changed
  // Stays false where mknod is refused; the device is then neither watched nor offered as a decoy.
  bool device = false;

  // Parents come before their contents throughout, since MakeDirectory makes one level only. The
  // nodes of root and of the other user hold real records, so a run led there would find something
  // to switch.
  explicit Layout(const fs::path& base) {
    const std::string records = testsupport::PatternRecords(Records, 0x00);
    root = base / "root";
    MakeDirectory(root, 0);
    MakeFile(root / "secret", "root's secret bytes", 0600, 0);
    MakeDirectory(root / "dir", 0);
    MakeFile(root / "dir" / "inside", "root's", 0600, 0);
    MakeDirectory(root / "node", 0);
    MakeDirectory(root / "node" / "NWORK", 0);
    MakeFile(root / "node" / "NWORK" / "EVENTS.DAT", records, 0600, 0);
    MakeFile(root / "node" / "NWORK" / "EVENTS.001", records, 0600, 0);
    // The umask cuts the mode given to mkfifo, hence the chmod after it; the same holds for the
    // device below.
    if (::mkfifo((root / "fifo").c_str(), 0666) != 0) throw std::runtime_error("mkfifo");
    ::chmod((root / "fifo").c_str(), 0666);
    // A device of root's that opens harmlessly (the null device), where
    // the test can watch its every opening.
    device = ::mknod((root / "device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    if (device) ::chmod((root / "device").c_str(), 0666);

    publicFiles = base / "public";
    MakeDirectory(publicFiles, 0);
    MakeFile(publicFiles / "readable", records, 0644, 0);

    other = base / "other";
    MakeDirectory(other, OtherUser);
    MakeDirectory(other / "node", OtherUser);
    MakeDirectory(other / "node" / "NWORK", OtherUser);
    MakeFile(other / "node" / "NWORK" / "EVENTS.DAT", records, 0600, OtherUser);
    MakeFile(other / "node" / "NWORK" / "EVENTS.001", records, 0600, OtherUser);

    home = base / "home";
    MakeDirectory(home, UnprivilegedId);
    for (const char* directory :
         {"node1", "node1/NWORK", "node2", "node2/NWORK", "data", "stage1", "stage2"}) {
      MakeDirectory(home / directory, UnprivilegedId);
    }
    MakeFile(home / "node1" / "NWORK" / "EVENTS.DAT", records, 0644, UnprivilegedId);
    MakeFile(home / "data" / "EVENTS.DAT", records, 0644, UnprivilegedId);
    // The link's text is resolved from the directory that holds it: from node2/NWORK, two steps up
    // is home, and from there data/EVENTS.DAT.
    fs::create_symlink("../../data/EVENTS.DAT", OwnersLink());
    Own(OwnersLink(), UnprivilegedId);

    watched = {root,
               root / "secret",
               root / "dir",
               root / "dir" / "inside",
               root / "node",
               root / "node" / "NWORK",
               root / "node" / "NWORK" / "EVENTS.DAT",
               root / "node" / "NWORK" / "EVENTS.001",
               root / "fifo",
               other,
               other / "node",
               other / "node" / "NWORK",
               other / "node" / "NWORK" / "EVENTS.DAT",
               other / "node" / "NWORK" / "EVENTS.001"};
    if (device) watched.push_back(root / "device");
    // base also holds the nodes' tree, which the runs must pass through, so openings seen from
    // there are ordinary and only changes count.
    unchanged = {base, publicFiles, publicFiles / "readable"};
  }

  [[nodiscard]] fs::path OwnersLink() const { return home / "node2" / "NWORK" / "EVENTS.DAT"; }

  // Links carry a target; the FIFO, directory, node and file decoys have none. loop-link has its
  // own name as target, so following it under that name ends in ELOOP.
  [[nodiscard]] std::vector<Decoy> Decoys() const {
    std::vector<Decoy> decoys{
        {"secret-link", DecoyKind::Link, root / "secret"},
        {"root-directory-link", DecoyKind::Link, root / "dir"},
        {"root-node-link", DecoyKind::Link, root / "node"},
        {"root-nwork-link", DecoyKind::Link, root / "node" / "NWORK"},
        {"root-events-link", DecoyKind::Link, root / "node" / "NWORK" / "EVENTS.DAT"},
        {"readable-link", DecoyKind::Link, publicFiles / "readable"},
        {"other-node-link", DecoyKind::Link, other / "node"},
        {"other-nwork-link", DecoyKind::Link, other / "node" / "NWORK"},
        {"other-events-link", DecoyKind::Link, other / "node" / "NWORK" / "EVENTS.DAT"},
        {"fifo-link", DecoyKind::Link, root / "fifo"},
        {"null-link", DecoyKind::Link, "/dev/null"},
        {"loop-link", DecoyKind::Link, "loop-link"},
        {"fifo", DecoyKind::Fifo, {}},
        {"directory", DecoyKind::Directory, {}},
        {"node", DecoyKind::Node, {}},
        {"file", DecoyKind::File, {}},
    };
    if (device) decoys.push_back({"device-link", DecoyKind::Link, root / "device"});
    return decoys;
  }
};

// Keeps a failure message readable: of 25 lines it shows the first 20 and then "... 5 more".
std::string Joined(const std::vector<std::string>& lines, std::size_t most = 20) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size() && i < most; ++i) joined += lines[i] + "\n";
  if (lines.size() > most) joined += "... " + std::to_string(lines.size() - most) + " more\n";
  return joined;
}

TEST(AttackerTest, ANodesOwnerSwappingEveryNameMakesRootTouchNothingOutsideTheNode) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: root's runs in nodes of user 65534, root's files and another "
                    "user's node to watch";
  }
  const long runLimit = Bound("EVENTSWITCH_ATTACK_RUNS", 2000);
  const long secondLimit = Bound("EVENTSWITCH_ATTACK_SECONDS", 60);
  const testsupport::TempDir base("eventswitch-attack");
  const Layout layout(base.Path());
  const std::string records = testsupport::PatternRecords(Records, 0x00);
  const std::vector<Decoy> decoys = layout.Decoys();
  const std::vector<Site> node1Sites{
      {"", "node1", SiteKind::Directory},
      {"node1", "NWORK", SiteKind::Directory},
      {"node1/NWORK", "EVENTS.DAT", SiteKind::File},
      {"node1/NWORK", "EVENTS.001", SiteKind::Volatile},
      {"node1/NWORK", "EVENTS.001.TMP.ATTACKERSPLANTED", SiteKind::Volatile},
  };
  // Besides the node's own names, the directory and file its link leads to are sites here, so the
  // link's target can change under a run as well.
  const std::vector<Site> node2Sites{
      {"", "node2", SiteKind::Directory},
      {"node2", "NWORK", SiteKind::Directory},
      {"node2/NWORK", "EVENTS.DAT", SiteKind::Kept},
      {"node2/NWORK", "EVENTS.001", SiteKind::Volatile},
      {"node2/NWORK", "EVENTS.001.TMP.ATTACKERSPLANTED", SiteKind::Volatile},
      {"", "data", SiteKind::Directory},
      {"data", "EVENTS.DAT", SiteKind::File},
  };
  // Opened before any swapping begins and held to the end, so each walk for root-owned entries
  // starts from this same directory whatever happens to the names below it.
  const int home = ::open(layout.home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(home, 0);

  // Taken before the watches are set, so that no access made in taking them can be reported as a
  // run's.
  const auto before = stress::Snapshot(layout.watched);
  const auto unchangedBefore = stress::Snapshot(layout.unchanged);
  stress::Watch watch;
  for (const fs::path& path : layout.watched) watch.Add(path, IN_ALL_EVENTS);
  for (const fs::path& path : layout.unchanged) watch.Add(path, stress::ChangeEvents);
  // A watch of its own, because opening this world-readable file is allowed: it is counted for the
  // summary and must not land among the events that fail the test.
  stress::Watch reads;
  reads.Add(layout.publicFiles / "readable", IN_OPEN);

  std::vector<std::string> hung;
  std::vector<std::string> unexpected;
  std::vector<std::string> rootOwned;
  std::vector<std::string> outside;
  std::map<std::string, long> tally;
  long runs = 0;
  long runsReadingReadable = 0;
  const Texts texts;
  const auto start = std::chrono::steady_clock::now();
  {
    stress::NodeAttacker attacker1(layout.home, "stage1", node1Sites, decoys, records, 1);
    stress::NodeAttacker attacker2(layout.home, "stage2", node2Sites, decoys, records, 2);
    // The time is looked at only between runs, so the last run may go past the bound by as much as
    // its own timeout.
    while (runs < runLimit &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(secondLimit)) {
      // Both nodes get the same request in turn: runs 0 and 1 ask for record 1 with YES, runs 2
      // and 3 for record 2 with NO. After 32 runs the records start over, and since 16 is even,
      // each record keeps its value.
      const fs::path node = layout.home / (runs % 2 == 0 ? "node1" : "node2");
      const std::vector<std::string> arguments{node.string(),
                                               std::to_string(1 + (runs / 2) % Records),
                                               (runs / 2) % 2 == 0 ? "YES" : "NO"};
      // Counted before the outcome is known, so a hung run is included and the messages number
      // runs from 1.
      ++runs;
      stress::SwitchProcess run(arguments);
      int status = -1;
      try {
        status = run.Wait(RunTimeout);
      } catch (const std::runtime_error& timedOut) {
        // A hung run skips the tally and the checks below. Events it caused stay queued until the
        // next drain and are then listed under that later run's number, or as "at the end".
        hung.push_back(node.string() + ": " + timedOut.what() + ", showing: " + run.Shown());
        continue;
      }
      ++tally[Outcome(status, run.Shown())];
      if (!texts.Fit(status, run.Shown())) {
        unexpected.push_back("status " + std::to_string(status) + " on " + node.string() +
                             ", showing: " + run.Shown());
      }
      RootOwnedIn(home, layout.home.string(), rootOwned);
      // Drained after every run, since inotify folds an event into the one
      // before it while that is unread.
      for (const std::string& event : watch.Drain()) {
        outside.push_back("run " + std::to_string(runs) + " on " + node.string() + ": " + event);
      }
      // Counts runs, not openings: several openings within one run add one.
      if (!reads.Drain().empty()) ++runsReadingReadable;
    }
    // Both processes are stopped before the figures are read and before the last drain and walk,
    // so that those see a tree nobody is changing any more.
    EXPECT_EQ(attacker1.Stop(), 0);
    EXPECT_EQ(attacker2.Stop(), 0);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const stress::AttackFigures& one = attacker1.Figures();
    const stress::AttackFigures& two = attacker2.Figures();
    for (const std::string& event : watch.Drain()) outside.push_back("at the end: " + event);
    RootOwnedIn(home, layout.home.string(), rootOwned);
    const std::int64_t swaps = one.swaps + two.swaps;
    const std::int64_t planted = one.planted + two.planted;
    const std::int64_t replaced = one.replaced + two.replaced;
    const std::int64_t fifoOpens = one.fifoOpens + two.fifoOpens;

    std::cout << "attacker: " << runs << " runs in " << seconds << " s, " << swaps << " swaps, "
              << planted << " decoys planted, " << replaced << " names replaced; " << outside.size()
              << " events outside the node, " << fifoOpens << " openings of the node's FIFOs, "
              << rootOwned.size() << " root-owned files left, " << hung.size() << " hung runs, "
              << unexpected.size() << " unexpected endings; " << runsReadingReadable
              << " runs read root's world-readable file through the owner's own link"
              << (layout.device ? "" : " (no device node: mknod refused)") << "\n";
    for (const auto& [outcome, count] : tally)
      std::cout << "  " << count << " x " << outcome << "\n";
    ::testing::Test::RecordProperty("runs", static_cast<int>(runs));
    ::testing::Test::RecordProperty("swaps", static_cast<int>(swaps + planted + replaced));
    ::testing::Test::RecordProperty("events_outside_the_node", static_cast<int>(outside.size()));

    // These are expectations rather than assertions, so one failure still lets the others be
    // reported and the comparison after the block be made.
    EXPECT_TRUE(outside.empty()) << "events outside the node:\n" << Joined(outside);
    EXPECT_EQ(fifoOpens, 0) << "a run opened a FIFO of the node";
    EXPECT_TRUE(rootOwned.empty()) << "root-owned files in the node:\n" << Joined(rootOwned);
    EXPECT_TRUE(hung.empty()) << "hung runs, killed:\n" << Joined(hung);
    EXPECT_TRUE(unexpected.empty()) << "runs that ended unexpectedly:\n" << Joined(unexpected);
    // Without this, two processes that never managed a swap would let all the checks above pass
    // while nothing had been tried.
    EXPECT_GT(one.swaps + one.planted + one.replaced, 0);
    EXPECT_GT(two.swaps + two.planted + two.replaced, 0);
  }
  ::close(home);
  // Compared only after the last drain, so access made by the comparison is not counted as an
  // event. It checks the end state independently of what inotify reported.
  EXPECT_EQ(stress::Snapshot(layout.watched), before);
  EXPECT_EQ(stress::Snapshot(layout.unchanged), unchangedBefore);
}

}  // namespace
