// Name mapping: which entry a name reaches when several spellings exist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "events/host_access.hpp"
#include "platform/names.hpp"
#include "platform/node_directory.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A name as the node directory finds it: NWORK's path, and the entry in it.
struct MappedName {
  std::string directory;
  std::string entry;
  bool exists = false;

  [[nodiscard]] std::string Path() const { return directory + "/" + entry; }
};

// Finds nodeWord + fixedTail ("\NWORK\EVENTS.DAT" in any spelling) as a run
// does: the node's directory, then the entry in it; directory "?" when it fails.
HostResult<MappedName> MapName(std::string_view nodeWord, std::string_view fixedTail) {
  const std::vector<std::string_view> parts = ComponentsOf(fixedTail);
  PLATFORM_ASSIGN(const NodeDirectory node, NodeDirectory::Find(nodeWord, parts.at(0)));
  PLATFORM_ASSIGN(const Entry entry, node.FindEntry(parts.at(1)));
  return MappedName{node.Path(), entry.name, entry.exists};
}

MappedName Map(std::string_view nodeWord, std::string_view fixedTail) {
  HostResult<MappedName> mapped = MapName(nodeWord, fixedTail);
  if (!mapped.Succeeded()) return {"?", "", false};
  return mapped.Value();
}

// The error number of a mapping that fails; 0 when it succeeds.
std::int16_t ErrorOf(std::string_view nodeWord, std::string_view fixedTail) {
  const HostResult<MappedName> mapped = MapName(nodeWord, fixedTail);
  return mapped.Succeeded() ? std::int16_t{0} : events::ErrorNumberOf(mapped.Failure());
}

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
  EXPECT_EQ(Map(Base() + "/node1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/node1/nwork");
  EXPECT_EQ(Map(Base() + "/Node1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/Node1/NWORK");
  // No exact spelling: the first match in byte order.
  EXPECT_EQ(Map(Base() + "/nODE1", "\\NWORK\\EVENTS.DAT").directory, Base() + "/NODE1/NWORK");
}

TEST_F(NamesTest, FixedComponentsAreFoundIgnoringCaseFirstInByteOrder) {
  Make("n/nwork");
  Make("n/NWork");
  testsupport::WriteBytes(dir_.Path() / "n/NWork/events.dat", "a");
  testsupport::WriteBytes(dir_.Path() / "n/NWork/Events.Dat", "b");
  const MappedName upper = Map(Base() + "/n", "\\NWORK\\EVENTS.DAT");
  const MappedName lower = Map(Base() + "/n", "\\nwork\\events.dat");
  EXPECT_EQ(upper.Path(), Base() + "/n/NWork/Events.Dat");
  EXPECT_EQ(lower.Path(), upper.Path());
  EXPECT_TRUE(upper.exists);
}

// An existing upper-case spelling is taken without reading the directory:
// whatever stands beside it, the answer must stay the first match in byte
// order, and a link that leads nowhere is an entry like any other.
TEST_F(NamesTest, TheFirstMatchInByteOrderWinsBesideEverySpellingAndKindOfEntry) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> danglingLinks;
    std::string expected;
  };
  const Case cases[] = {
      {"upper case beside lower and mixed",
       {"events.dat", "Events.Dat", "EVENTS.DAT", "eVENTS.DAT"},
       {},
       "EVENTS.DAT"},
      {"upper case a link to nowhere beside a file",
       {"events.dat", "Events.dat"},
       {"EVENTS.DAT"},
       "EVENTS.DAT"},
      {"no upper case", {"events.DAT", "EVENTS.dat", "Events.dat"}, {}, "EVENTS.dat"},
      {"spellings differing in one letter only", {"eVENTS.DAT", "EvENTS.DAT"}, {}, "EvENTS.DAT"},
      {"only a lower-case link to nowhere", {}, {"events.dat"}, "events.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::TempDir dir;
    const fs::path nwork = dir.Path() / "n" / "NWORK";
    fs::create_directories(nwork);
    for (const std::string& file : c.files) testsupport::WriteBytes(nwork / file, file);
    for (const std::string& link : c.danglingLinks)
      fs::create_symlink(dir.Path() / "nowhere", nwork / link);
    for (const std::string_view tail :
         {"\\NWORK\\EVENTS.DAT", "\\nwork\\events.dat", "\\nWoRk\\EvEnTs.DaT"}) {
      const MappedName name = Map((dir.Path() / "n").string(), tail);
      EXPECT_EQ(name.Path(), (nwork / c.expected).string()) << tail;
      EXPECT_TRUE(name.exists) << tail;
    }
  }
}

// A node word is first tried as typed in one look-up of its whole path, and
// walked component by component only when that fails: both ways must give
// the same directory, and the same error. A link that leads nowhere at the
// spelling typed is refused, never passed over for another spelling.
TEST_F(NamesTest, TheNodeWordGivesTheSameDirectoryWhetherOrNotItExistsAsTyped) {
  Make("a/b/c/NWORK");
  Make("a/DANGLING/NWORK");
  Make("target/NWORK");
  testsupport::WriteBytes(dir_.Path() / "a/f", "a file");
  fs::create_symlink(dir_.Path() / "target", dir_.Path() / "a/link");
  fs::create_symlink(dir_.Path() / "nowhere", dir_.Path() / "a/dangling");
  struct Case {
    std::string nodeWord;
    std::string directory;  ///< expected, relative to the base; empty: the error
    std::int16_t error = 76;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c/NWORK"},
      {"a/b/c/", "a/b/c/NWORK"},
      {"a//b\\c", "a/b/c/NWORK"},
      {"A\\B\\C", "a/b/c/NWORK"},
      {"a/B/c", "a/b/c/NWORK"},
      {"a/b/c/../c", "a/b/c/../c/NWORK"},
      {"a/link", "a/link/NWORK"},
      {"A/LINK", "a/link/NWORK"},
      {"a/f", ""},
      {"a/f/..", ""},
      {"a/dangling", "", 75},
      {"A/DANGLING", "a/DANGLING/NWORK"},
      {"a/missing/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeWord);
    const std::string nodeWord = Base() + "/" + c.nodeWord;
    if (c.directory.empty()) {
      EXPECT_EQ(ErrorOf(nodeWord, "\\NWORK\\EVENTS.DAT"), c.error);
    } else {
      EXPECT_EQ(Map(nodeWord, "\\NWORK\\EVENTS.DAT").directory, Base() + "/" + c.directory);
    }
  }
}

// The case rule's edges: a-z and A-Z fold into each other, the bytes just
// outside them (@ [ ` {) do not, in node components and in the fixed names.
TEST_F(NamesTest, OnlyTheLettersAToZFoldIntoEachOther) {
  struct Case {
    std::string onDisk;
    std::string typed;
    bool found;
  };
  const Case cases[] = {
      {"A", "a", true},  {"Z", "z", true},  {"a", "A", true},  {"z", "Z", true},
      {"@", "`", false}, {"[", "{", false}, {"`", "@", false}, {"{", "[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.onDisk + " typed as " + c.typed);
    const testsupport::TempDir dir;
    const std::string node = "zone" + c.onDisk;
    fs::create_directories(dir.Path() / node / "NWORK");
    testsupport::WriteBytes(dir.Path() / node / "NWORK" / ("EVENTS." + c.onDisk), "e");
    const std::string typedNode = (dir.Path() / ("zone" + c.typed)).string();
    EXPECT_EQ(ErrorOf(typedNode, "\\NWORK\\EVENTS.DAT") == 0, c.found);
    const HostResult<NodeDirectory> work =
        NodeDirectory::Find((dir.Path() / node).string(), "NWORK");
    ASSERT_TRUE(work.Succeeded());
    const HostResult<Entry> entry = work.Value().FindEntry("EVENTS." + c.typed);
    ASSERT_TRUE(entry.Succeeded());
    EXPECT_EQ(entry.Value().exists, c.found);
  }
}

TEST_F(NamesTest, AnUpperCaseLinkToNowhereIsTheFirstMatchOfANodeComponent) {
  Make("base/node1/NWORK");
  fs::create_symlink(dir_.Path() / "nowhere", dir_.Path() / "base/NODE1");
  // "node1" as typed wins; "Node1" is not there, and NODE1 sorts before
  // node1: the link found leads nowhere.
  EXPECT_EQ(Map(Base() + "/base/node1", "\\NWORK\\EVENTS.DAT").directory,
            Base() + "/base/node1/NWORK");
  EXPECT_EQ(ErrorOf(Base() + "/base/Node1", "\\NWORK\\EVENTS.DAT"), 75);
}

TEST_F(NamesTest, AMissingLastComponentIsGivenItsUpperCaseName) {
  Make("n/nwork");
  EXPECT_EQ(ErrorOf(Base() + "/n", "\\nwork\\events.001"), 0);
  const MappedName name = Map(Base() + "/n", "\\nwork\\events.001");
  EXPECT_FALSE(name.exists);
  EXPECT_EQ(name.Path(), Base() + "/n/nwork/EVENTS.001");
}

TEST_F(NamesTest, RelativeDotAndDotDotAndRepeatedSeparatorsWorkAsOnTheHost) {
  Make("a/n/NWORK");
  Make("b");
  ASSERT_EQ(chdir((dir_.Path() / "b").c_str()), 0);
  EXPECT_EQ(Map("../a/./n", "\\NWORK\\EVENTS.DAT").Path(), "../a/./n/NWORK/EVENTS.DAT");
  EXPECT_EQ(Map("..\\A\\N\\", "\\NWORK\\EVENTS.DAT").Path(), "../a/n/NWORK/EVENTS.DAT");
  EXPECT_EQ(Map(Base() + "//a///n", "\\NWORK\\EVENTS.DAT").Path(),
            Base() + "/a/n/NWORK/EVENTS.DAT");
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NamesTest, AnEmptyNodeDirectoryLeavesTheNameStartingAtTheRoot) {
  EXPECT_EQ(ErrorOf("", "\\NWORK\\EVENTS.DAT"),
            76);  // no /NWORK here, and nothing relative is tried
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  Make("NWORK");
  EXPECT_EQ(ErrorOf("", "\\NWORK\\EVENTS.DAT"), 76);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NamesTest, APathThroughAFileIsAMissingDirectory) {
  Make("n");
  testsupport::WriteBytes(dir_.Path() / "n/NWORK", "not a directory");
  EXPECT_EQ(ErrorOf(Base() + "/n", "\\NWORK\\EVENTS.DAT"), 76);
}

TEST_F(NamesTest, AnUnlistableDirectoryStillYieldsItsExactSpelling) {
  Make("n/NWORK");
  testsupport::WriteBytes(dir_.Path() / "n/NWORK/EVENTS.DAT", "");
  fs::permissions(dir_.Path() / "n", fs::perms::owner_all | fs::perms::others_exec);
  const std::string base = Base();
  const int status = testsupport::RunUnprivileged([&base] {
    const MappedName name = Map(base + "/n", "\\nwork\\events.dat");
    return name.exists && name.Path() == base + "/n/NWORK/EVENTS.DAT" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace platform
