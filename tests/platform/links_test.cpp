// The node directory honours the link rule at every step: a link at NWORK or
// at the event file that another user owns is refused, the backup's source
// is opened the same way, and nothing is created through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/copy.hpp"
#include "platform/node_directory.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(LinkRuleTest, OpeningOrCreatingThroughAnotherUsersLinkIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: a link owned by another user is made with lchown";
  const testsupport::TempDir dir;
  const fs::path real = dir.Path() / "real";
  fs::create_directories(real);
  testsupport::WriteBytes(real / "EVENTS.DAT", "root's");
  fs::create_directory_symlink(real, dir.Path() / "NWORK");
  fs::create_symlink(real / "EVENTS.DAT", real / "LINK.DAT");
  for (const char* link : {"NWORK", "real/LINK.DAT"}) {
    ASSERT_EQ(::lchown((dir.Path() / link).c_str(), testsupport::UnprivilegedId,
                       testsupport::UnprivilegedId),
              0);
  }
  // Another user's link at NWORK: the directory is not reached at all.
  EXPECT_EQ(NodeDirectory::Find(dir.Path().string()).Error(), EACCES);
  // Another user's link at the event file: not opened, and not copied.
  const HostResult<NodeDirectory> node = NodeDirectory::Find(dir.Path().string(), "real");
  ASSERT_TRUE(node.Succeeded());
  EXPECT_EQ(node.Value().OpenFile("LINK.DAT", OpenMode::ReadWrite).Error(), EACCES);
  CopyStep step = CopyStep::OpenSource;
  EXPECT_EQ(CopyAtomically(node.Value(), "LINK.DAT", "EVENTS.001", step).Error(), EACCES);
  EXPECT_EQ(testsupport::SortedEntries(real), (std::vector<std::string>{"EVENTS.DAT", "LINK.DAT"}));
  EXPECT_EQ(testsupport::ReadBytes(real / "EVENTS.DAT"), "root's");
}

TEST(LinkRuleTest, NothingIsCreatedThroughALinkThatLeadsNowhere) {
  const testsupport::TempDir dir;
  fs::create_directories(dir.Path() / "NWORK");
  fs::create_symlink(dir.Path() / "missing", dir.Path() / "NWORK" / "EVENTS.DAT");
  const HostResult<NodeDirectory> node = NodeDirectory::Find(dir.Path().string());
  ASSERT_TRUE(node.Succeeded());
  EXPECT_EQ(node.Value().CreateEmptyFile("EVENTS.DAT").Error(), EEXIST);
  const HostResult<File> opened = node.Value().OpenFile("EVENTS.DAT", OpenMode::ReadWrite);
  EXPECT_EQ(opened.Error(), EACCES);
  EXPECT_EQ(opened.Failure().Reason(), "a symbolic link that leads nowhere is in its place");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "missing")));
}

}  // namespace
}  // namespace platform
