// The opens of the event file and of the backup's source honour the link rule
// on their own, whatever the name mapping found before: a link at the file or
// at the directory holding it that another user owns is refused, and nothing
// is created through one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/copy.hpp"
#include "platform/file.hpp"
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
  const struct {
    fs::path path;
    bool create;
  } cases[] = {
      {dir.Path() / "NWORK" / "EVENTS.DAT", false},
      {dir.Path() / "real" / "LINK.DAT", false},
      {dir.Path() / "NWORK" / "EVENTS.001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int error = c.create ? CreateEmptyFile(c.path).Error()
                               : OpenRegularFile(c.path, Access::ReadWrite).Error();
    EXPECT_EQ(error, EACCES);
  }
  // The backup's source is opened the same way: no copy of root's file is made.
  EXPECT_EQ(CopyAtomically((real / "LINK.DAT").string(), real.string(), "EVENTS.001").Error(),
            EACCES);
  EXPECT_EQ(testsupport::SortedEntries(real), (std::vector<std::string>{"EVENTS.DAT", "LINK.DAT"}));
  EXPECT_EQ(testsupport::ReadBytes(real / "EVENTS.DAT"), "root's");
}

TEST(LinkRuleTest, NothingIsCreatedThroughALinkThatLeadsNowhere) {
  const testsupport::TempDir dir;
  fs::create_directories(dir.Path() / "NWORK");
  fs::create_symlink(dir.Path() / "missing", dir.Path() / "NWORK" / "EVENTS.DAT");
  const std::string path = (dir.Path() / "NWORK" / "EVENTS.DAT").string();
  EXPECT_EQ(CreateEmptyFile(path).Error(), EEXIST);
  EXPECT_EQ(OpenRegularFile(path, Access::ReadWrite).Error(), EACCES);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "missing")));
}

}  // namespace
}  // namespace platform
