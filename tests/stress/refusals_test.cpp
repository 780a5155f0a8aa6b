// What both programs refuse, and the words they refuse it with: without the
// kernel's /proc (nothing mounted there, or something else) no file can be
// opened safely, so the node is refused as such, never reported missing and
// never given an event file first; and a directory that may not be searched
// is named itself, not the node directory above it nor the file below it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/node_files.hpp"
#include "support/private_mounts.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::SortedEntries;

const std::string Switch = EVENTSWITCH_PROGRAM;
const std::string List = EVENTLIST_PROGRAM;

TEST(RefusalsTest, WithoutTheKernelsProcANodeIsRefusedAsSuchAndNothingIsCreated) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: unshare --mount and a tmpfs mounted over /proc";
  }
  // Each run's namespace comes from one whose / is a mount, also in a chroot.
  const testsupport::PrivateMounts namespaced;
  if (!namespaced.Unavailable().empty()) GTEST_SKIP() << namespaced.Unavailable();
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(2, 0x00));
  const fs::path bare = dir.Path() / "bare";
  fs::create_directories(bare / "NWORK");
  const fs::path table = dir.Path() / "mountinfo";
  fs::copy_file("/proc/self/mountinfo", table);
  const std::string none = "mount -t tmpfs none /proc";
  // A tmpfs that looks like /proc to a reader of paths.
  const std::string fake =
      none + " && mkdir -p /proc/self/fd && cp '" + table.string() + "' /proc/self/mountinfo";
  const std::string switchWords = "eventswitch: /proc/self/mountinfo: /proc is not mounted\n";
  const struct {
    const char* what;
    std::string before;
    std::string program;
    fs::path node;
    std::string words;
  } cases[] = {
      {"eventswitch, /proc empty", none, Switch, node, switchWords},
      {"eventswitch, no event file yet", none, Switch, bare, switchWords},
      {"eventswitch, a made-up /proc", fake, Switch, node, switchWords},
      {"eventlist, /proc empty", none, List, node,
       "eventlist: " + node.string() + ": cannot reach the node directory: /proc is not mounted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments{
        "--mount", "sh", "-c", c.before + " && exec \"$@\"", "sh", c.program, c.node.string()};
    if (c.program == Switch) arguments.insert(arguments.end(), {"2", "YES"});
    // The sanitizers' leak check reads /proc too: without it, it would fail the run.
    testsupport::RunOptions options;
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const testsupport::PlainRun run =
        testsupport::RunWithoutTerminal("unshare", arguments, options);
    EXPECT_EQ(run.status, 1) << run.standardError;
    if (c.program == Switch) {
      EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: 4\n"), std::string::npos)
          << run.standardError;
    }
    EXPECT_NE(run.standardError.find(c.words), std::string::npos) << run.standardError;
  }
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(2, 0x00));
  EXPECT_EQ(SortedEntries(node / "NWORK"), std::vector<std::string>{"EVENTS.DAT"});
  EXPECT_TRUE(SortedEntries(bare / "NWORK").empty());
}

TEST(RefusalsTest, AnNworkThatMayNotBeSearchedIsTheDirectoryNamed) {
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(2, 0x00));
  const fs::path nwork = node / "NWORK";
  // Closed to its owner too, so a run as a plain user meets it as user 65534 does.
  fs::permissions(nwork, fs::perms::none);
  testsupport::RunOptions options;
  options.unprivileged = true;
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    std::string words;
  } cases[] = {
      {Switch,
       {node.string(), "2", "YES"},
       "eventswitch: " + nwork.string() + ": Permission denied\n"},
      {List,
       {node.string()},
       "eventlist: " + nwork.string() +
           ": cannot reach the event file's directory: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        testsupport::ReachableByAnyone(c.program), c.arguments, options);
    EXPECT_EQ(run.status, 1) << run.standardError;
    EXPECT_TRUE(run.standardError.ends_with(c.words)) << run.standardError;
  }
  fs::permissions(nwork, fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(nwork / "EVENTS.DAT"), PatternRecords(2, 0x00));
}

}  // namespace
