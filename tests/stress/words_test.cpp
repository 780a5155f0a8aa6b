// What the program says names what really failed: the backup's line and the
// fatal report's log line give the real reason, for a name that is not a
// regular file what stands there, and for a write refused because the file
// could only be opened for reading, why it could not be opened for writing.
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
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecords;

// Puts something unusable in the event file's place, runs the switch on it and compares all it
// shows with the expected text, character for character. Each case builds its node with make, and
// CheckCases runs the program on the directory that make returns. The two tests share one table
// and split it by needsRoot, so that the cases without root run under any user.
struct Case {
  const char* what;
  bool needsRoot;
  // Makes the node under base; returns the node directory.
  std::function<fs::path(const fs::path& base)> make;
  std::string backupLine;  ///< empty: the run ends before the backup
  std::string report;
  std::string reason;  ///< the log line's reason for base/node/NWORK/EVENTS.DAT
};

// The place callback gets the path of an EVENTS.DAT that does not exist yet, in a directory that
// does. It returns nothing, which is what lets callers use ASSERT in it; a failed ASSERT leaves
// only the callback, and the case still runs.
fs::path NodeWithEventFile(const fs::path& base,
                           const std::function<void(const fs::path&)>& place) {
  const fs::path work = base / "node" / "NWORK";
  fs::create_directories(work);
  place(work / "EVENTS.DAT");
  return base / "node";
}

void CheckCases(bool needingRoot) {
  const Case cases[] = {
      {"a FIFO in the event file's place", false,
       [](const fs::path& base) {
         return NodeWithEventFile(
             base, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); });
       },
       "", "Error 75 at pgm-ctr: 6", "a FIFO is in its place"},
      {"a directory in the event file's place", false,
       [](const fs::path& base) {
         return NodeWithEventFile(base, [](const fs::path& file) { fs::create_directory(file); });
       },
       "", "Error 75 at pgm-ctr: 6", "a directory is in its place"},
      {"a link that leads nowhere", false,
       [](const fs::path& base) {
         return NodeWithEventFile(
             base, [&](const fs::path& file) { fs::create_symlink(base / "nowhere", file); });
       },
       "", "Error 75 at pgm-ctr: 6", "a symbolic link that leads nowhere is in its place"},
      {"another user's link, as root", true,
       [](const fs::path& base) {
         testsupport::WriteBytes(base / "root's", PatternRecords(2, 0x00));
         return NodeWithEventFile(base, [&](const fs::path& file) {
           fs::create_symlink(base / "root's", file);
           // lchown changes the owner of the link itself; chown would follow it and change the
           // target instead.
           ASSERT_EQ(
               ::lchown(file.c_str(), testsupport::UnprivilegedId, testsupport::UnprivilegedId), 0);
         });
       },
       "", "Error 75 at pgm-ctr: 6", "another user's symbolic link is in its place"},
      {"a read-only file system", true,
       [](const fs::path& base) {
         testsupport::MakeNode(base / "writable", PatternRecords(2, 0x00));
         const fs::path node = base / "read-only";
         fs::create_directories(node);
         // Two mounts are needed: the first call only binds, and a bind mount becomes read-only by
         // the remount that follows. The node is written through base/writable beforehand, since
         // nothing can be created under base/read-only afterwards.
         if (::mount((base / "writable").c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                 0) {
           // This lambda returns a path, so ASSERT, which returns nothing, cannot be used in it.
           ADD_FAILURE() << "cannot make a read-only bind mount: " << std::strerror(errno);
         }
         return node / "node1";
       },
       "Backup failed: cannot make a file in NWORK (Read-only file system)",
       "Error 75 at pgm-ctr: 9", "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot != needingRoot) continue;
    // Made anew in each turn, and destroyed only after the umount2 at the turn's end, so the mount
    // is detached before the directory goes. The checks are EXPECT, which does not return, so a
    // failed one still reaches the unmount. For cases without a mount umount2 fails, and its
    // result is ignored.
    const testsupport::TempDir dir;
    const fs::path node = c.make(dir.Path());
    stress::SwitchProcess run({node.string(), "2", "YES"});
    EXPECT_EQ(run.Wait(), 1);
    std::string expected;
    if (!c.backupLine.empty()) {
      expected = testsupport::ShownUpTo(c.backupLine) + "\n";
    }
    // One newline stands before the report either way: it ends the backup line, or stands alone
    // when there is none. The FIFO case expects an empty line, "Error 75 at pgm-ctr: 6", then
    // "eventswitch: ", the file's path and ": a FIFO is in its place".
    expected += (c.backupLine.empty() ? "\n" : "") + c.report +
                "\neventswitch: " + (node / "NWORK" / "EVENTS.DAT").string() + ": " + c.reason +
                "\n";
    EXPECT_EQ(run.Shown(), expected);
    ::umount2((dir.Path() / "read-only").c_str(), MNT_DETACH);
  }
}

TEST(WordsTest, EachMessageNamesWhatReallyFailed) { CheckCases(false); }

TEST(WordsTest, OnAMountAndForRootEachMessageNamesWhatReallyFailed) {
  // GTEST_SKIP returns from the test, so no root case is tried without root.
  if (!testsupport::IsRoot())
    GTEST_SKIP() << "needs root: a read-only bind mount, another user's link";
  CheckCases(true);
}

}  // namespace
