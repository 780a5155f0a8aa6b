// The backup as the user meets it, through the built program without a
// terminal: the one line it writes, and what EVENTS.001 holds afterwards.
// EVENTS.DAT that is EVENTS.001 under another name is not copied over
// itself; an entry in the way is named, one beside it left; as root the backup belongs to the
// node's account; a sparse event file keeps its holes; and a copy whose
// close fails is a failed backup that leaves the former EVENTS.001 (on a
// FUSE file system served by the test, which has no unnamed files, so the
// copy is built under a name of the run's own); and on a file system that
// clones, the backup is a clone.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "stress/faulty_node.hpp"
#include "stress/switch_process.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::SortedEntries;
using testsupport::WriteBytes;

const std::string FormerBackup = "the former backup";
const std::vector<std::string> BothFiles{"EVENTS.001", "EVENTS.DAT"};

using testsupport::ShownWith;

// Runs the program on record 2 of node, setting its Flag0; its exit status.
int SwitchRecord2(const fs::path& node, std::string& shown) {
  stress::SwitchProcess run({node.string(), "2", "YES"});
  const int status = run.Wait();
  shown = run.Shown();
  return status;
}

struct stat StatusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

class BackupTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  fs::path node_ = testsupport::MakeNode(dir_.Path(), PatternRecords(2, 0x00));
  fs::path work_ = node_ / "NWORK";
  const std::string switched_ = PatternRecord(1, 0x00) + PatternRecord(2, 0x01);
};

TEST_F(BackupTest, AnEventFileThatIsTheBackupItselfIsNotCopiedOver) {
  struct Case {
    const char* name;
    void (*link)(const fs::path& backup, const fs::path& events);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path&, const fs::path& events) { fs::create_symlink("EVENTS.001", events); }},
      {"hard link", [](const fs::path& backup,
                       const fs::path& events) { fs::create_hard_link(backup, events); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir dir;
    const fs::path work = dir.Path() / "node1" / "NWORK";
    fs::create_directories(work);
    WriteBytes(work / "EVENTS.001", PatternRecords(2, 0x00));
    c.link(work / "EVENTS.001", work / "EVENTS.DAT");
    const ino_t backupFile = StatusOf(work / "EVENTS.001").st_ino;

    std::string shown;
    EXPECT_EQ(SwitchRecord2(dir.Path() / "node1", shown), 0);
    EXPECT_EQ(shown, ShownWith("Backup not made: EVENTS.001 is the same file as EVENTS.DAT"));
    // No copy replaced EVENTS.001: both names still reach the one, switched file.
    EXPECT_EQ(StatusOf(work / "EVENTS.001").st_ino, backupFile);
    EXPECT_TRUE(fs::equivalent(work / "EVENTS.DAT", work / "EVENTS.001"));
    EXPECT_EQ(ReadBytes(work / "EVENTS.DAT"), switched_);
    EXPECT_EQ(SortedEntries(work), BothFiles);
  }
}

TEST_F(BackupTest, AnEntryInTheWayIsNamedAndOneBesideIsLeft) {
  struct Case {
    const char* directory;
    const char* line;
  };
  const Case cases[] = {
      // A directory of the copies' form is no copy: it is left, and in nobody's way.
      {"EVENTS.001.TMP.ADIRECTORYOFTHAT", "Backup written: EVENTS.001 is a copy of EVENTS.DAT"},
      {"EVENTS.001",
       "Backup failed: cannot replace EVENTS.001: EVENTS.001 in NWORK is in the way (Is a "
       "directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const testsupport::TempDir dir;
    const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(2, 0x00));
    fs::create_directory(node / "NWORK" / c.directory);
    WriteBytes(node / "NWORK" / c.directory / "inside", "kept");

    std::string shown;
    EXPECT_EQ(SwitchRecord2(node, shown), 0);
    EXPECT_EQ(shown, ShownWith(c.line));
    EXPECT_EQ(ReadBytes(node / "NWORK" / c.directory / "inside"), "kept");
    EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), switched_);
    std::vector<std::string> entries = BothFiles;
    if (std::find(entries.begin(), entries.end(), c.directory) == entries.end()) {
      entries.push_back(c.directory);
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(SortedEntries(node / "NWORK"), entries);
  }
}

TEST_F(BackupTest, AsRootTheBackupTakesTheOwnerAndGroupOfTheEventFile) {
  if (!testsupport::IsRoot())
    GTEST_SKIP() << "needs root: only root can give a file to another user";
  constexpr uid_t Owner = 4321;
  constexpr gid_t Group = 8765;
  ASSERT_EQ(::chown(work_.c_str(), Owner, Group), 0);
  ASSERT_EQ(::chown((work_ / "EVENTS.DAT").c_str(), Owner, Group), 0);
  ASSERT_EQ(::chmod((work_ / "EVENTS.DAT").c_str(), 0660), 0);

  std::string shown;
  EXPECT_EQ(SwitchRecord2(node_, shown), 0);
  EXPECT_EQ(shown, ShownWith(testsupport::BackupWritten));
  const struct stat backup = StatusOf(work_ / "EVENTS.001");
  EXPECT_EQ(backup.st_uid, Owner);
  EXPECT_EQ(backup.st_gid, Group);
  EXPECT_EQ(backup.st_mode & 07777, 0660U);
  EXPECT_EQ(ReadBytes(work_ / "EVENTS.001"), PatternRecords(2, 0x00));
}

// Whether the file holds exactly head followed by zeros up to length, read
// a mebibyte at a time.
bool HoldsHeadThenZeros(const fs::path& path, const std::string& head, std::size_t length) {
  std::ifstream in(path, std::ios::binary);
  std::string expected(std::size_t{1} << 20, '\0');
  expected.replace(0, head.size(), head);
  std::string chunk(expected.size(), '\0');
  std::size_t offset = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    if (chunk.compare(0, got, expected, 0, got) != 0) return false;
    if (offset == 0) expected.replace(0, head.size(), head.size(), '\0');
    offset += got;
  }
  return offset == length;
}

TEST_F(BackupTest, ASparseEventFileKeepsItsHolesInTheBackup) {
  // A GiB of which the first 4 KiB, sixteen records, hold data.
  constexpr std::size_t Length = std::size_t{1} << 30;
  const std::string records = PatternRecords(16, 0x00);
  const fs::path events = work_ / "EVENTS.DAT";
  WriteBytes(events, records);
  fs::resize_file(events, Length);

  std::string shown;
  EXPECT_EQ(SwitchRecord2(node_, shown), 0);
  EXPECT_EQ(shown, ShownWith(testsupport::BackupWritten));
  const fs::path backup = work_ / "EVENTS.001";
  EXPECT_LE(StatusOf(backup).st_blocks, StatusOf(events).st_blocks);
  EXPECT_TRUE(HoldsHeadThenZeros(backup, records, Length));
}

TEST(BackupWithoutUnnamedFilesTest, TheCopyIsBuiltUnderANameOfItsOwnAndAFailedCloseKeepsTheFormer) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: mounts a FUSE file system";
  // The FUSE node has no O_TMPFILE, so the copy is built under a name; one
  // that a killed run left there is removed.
  struct Case {
    int closeError;
    std::string_view line;
    bool replaced;
  };
  const Case cases[] = {
      {0, eventswitch::BackupWrittenText, true},
      {EIO, "Backup failed: cannot close the copy (Input/output error)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const testsupport::TempDir dir;
    const fs::path node = dir.Path() / "node1";
    fs::create_directory(node);
    stress::FaultyNode faulty(node, PatternRecords(2, 0x00), stress::FaultAt::CloseCopy,
                              c.closeError);
    faulty.Place("EVENTS.001", FormerBackup);
    faulty.Place("EVENTS.001.TMP.LEFTBYAKILLEDRUN", "half a copy");

    std::string shown;
    EXPECT_EQ(SwitchRecord2(node, shown), 0);
    EXPECT_EQ(shown, ShownWith(c.line));
    EXPECT_GE(faulty.Faults(), 1);
    EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.001"),
              c.replaced ? PatternRecords(2, 0x00) : FormerBackup);
    EXPECT_EQ(SortedEntries(node / "NWORK"), BothFiles);
    EXPECT_EQ(faulty.Events(), PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
  }
}

// Where the file system can clone a file, the backup is a clone: a state the
// file had at one instant, sharing every block with it. On a btrfs file
// system made for the test in a loop-mounted image.
TEST(CloneBackupTest, OnAFileSystemThatClonesTheBackupSharesEveryBlock) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: mounting a btrfs image";
  if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs mkfs.btrfs (btrfs-progs, which scripts/install-deps installs)";
  }
  const testsupport::TempDir dir;
  const fs::path image = dir.Path() / "btrfs.img";
  const fs::path mount = dir.Path() / "mount";
  fs::create_directory(mount);
  { std::ofstream(image).close(); }
  fs::resize_file(image, std::uintmax_t{200} << 20);
  ASSERT_EQ(std::system(("mkfs.btrfs -q '" + image.string() + "' >/dev/null 2>&1").c_str()), 0);
  if (std::system(("mount -o loop '" + image.string() + "' '" + mount.string() + "' 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "needs a loop device to mount the btrfs image";
  }
  struct Unmount {
    fs::path mount;
    ~Unmount() { ::umount2(mount.c_str(), MNT_DETACH); }
  } unmount{mount};

  std::string events;
  for (int i = 0; i < 8 * 4096; ++i) events += PatternRecord(i % 300 + 1, 0x00);
  const fs::path node = testsupport::MakeNode(mount, events);
  std::string shown;
  ASSERT_EQ(SwitchRecord2(node, shown), 0) << shown;
  ASSERT_EQ(shown, ShownWith(testsupport::BackupWritten));
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.001"), events);

  // Every extent of the backup is shared with the event file.
  const int backup = ::open((node / "NWORK" / "EVENTS.001").c_str(), O_RDONLY);
  ASSERT_GE(backup, 0);
  constexpr unsigned Extents = 64;
  std::vector<char> buffer(sizeof(fiemap) + Extents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());  // NOLINT
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = Extents;
  ASSERT_EQ(::ioctl(backup, FS_IOC_FIEMAP, map), 0);
  ::close(backup);
  ASSERT_GT(map->fm_mapped_extents, 0U);
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    EXPECT_TRUE(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) << "extent " << i;
  }
}

}  // namespace
