// Name mapping: which entry a name reaches when several spellings exist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/names.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

class NamesTest : public ::testing::Test {
 protected:
  void Make(const fs::path& relative) { fs::create_directories(dir_.Path() / relative); }
  std::string Base() const { return dir_.Path().string(); }
  testsupport::TempDir dir_;
};

TEST_F(NamesTest, TheNodeDirectoryAsTypedWinsOverOtherSpellings) {
  Make("Node1/NWORK");
  Make("node1/nwork");
  Make("NODE1/NWORK");
  EXPECT_EQ(MapName(Base() + "/node1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/node1/nwork");
  EXPECT_EQ(MapName(Base() + "/Node1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/Node1/NWORK");
  // No exact spelling: the first match in byte order.
  EXPECT_EQ(MapName(Base() + "/nODE1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/NODE1/NWORK");
}

TEST_F(NamesTest, FixedComponentsAreFoundIgnoringCaseFirstInByteOrder) {
  Make("n/nwork");
  Make("n/NWork");
  testsupport::WriteBytes(dir_.Path() / "n/NWork/events.dat", "a");
  testsupport::WriteBytes(dir_.Path() / "n/NWork/Events.Dat", "b");
  const MappedName upper = MapName(Base() + "/n", "\\NWORK\\EVENTS.DAT");
  const MappedName lower = MapName(Base() + "/n", "\\nwork\\events.dat");
  EXPECT_EQ(upper.Path(), Base() + "/n/NWork/Events.Dat");
  EXPECT_EQ(lower.Path(), upper.Path());
  EXPECT_TRUE(upper.exists);
}

TEST_F(NamesTest, AMissingLastComponentIsGivenItsUpperCaseName) {
  Make("n/nwork");
  const MappedName name = MapName(Base() + "/n", "\\nwork\\events.001");
  EXPECT_TRUE(name.Mapped());
  EXPECT_FALSE(name.exists);
  EXPECT_EQ(name.Path(), Base() + "/n/nwork/EVENTS.001");
}

TEST_F(NamesTest, RelativeDotAndDotDotAndRepeatedSeparatorsWorkAsOnTheHost) {
  Make("a/n/NWORK");
  Make("b");
  ASSERT_EQ(chdir((dir_.Path() / "b").c_str()), 0);
  EXPECT_EQ(MapName("../a/./n", "\\NWORK\\EVENTS.DAT").Path(), "../a/./n/NWORK/EVENTS.DAT");
  EXPECT_EQ(MapName("..\\A\\N\\", "\\NWORK\\EVENTS.DAT").Path(), "../a/n/NWORK/EVENTS.DAT");
  EXPECT_EQ(MapName(Base() + "//a///n", "\\NWORK\\EVENTS.DAT").Path(), Base() + "/a/n/NWORK/EVENTS.DAT");
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NamesTest, AnEmptyNodeDirectoryLeavesTheNameStartingAtTheRoot) {
  const MappedName name = MapName("", "\\NWORK\\EVENTS.DAT");
  EXPECT_EQ(name.errorNumber, 76);  // no /NWORK here, and nothing relative is tried
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  Make("NWORK");
  EXPECT_EQ(MapName("", "\\NWORK\\EVENTS.DAT").errorNumber, 76);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NamesTest, APathThroughAFileIsAMissingDirectory) {
  Make("n");
  testsupport::WriteBytes(dir_.Path() / "n/NWORK", "not a directory");
  const MappedName name = MapName(Base() + "/n", "\\NWORK\\EVENTS.DAT");
  EXPECT_EQ(name.errorNumber, 76);
}

TEST_F(NamesTest, AnUnlistableDirectoryStillYieldsItsExactSpelling) {
  Make("n/NWORK");
  testsupport::WriteBytes(dir_.Path() / "n/NWORK/EVENTS.DAT", "");
  fs::permissions(dir_.Path() / "n", fs::perms::owner_all | fs::perms::others_exec);
  const std::string base = Base();
  const int status = testsupport::RunUnprivileged([&base] {
    const MappedName name = MapName(base + "/n", "\\nwork\\events.dat");
    return name.Mapped() && name.exists && name.Path() == base + "/n/NWORK/EVENTS.DAT" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace platform
