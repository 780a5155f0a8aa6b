// A run as root on a node that its owner changes under it, made
// deterministic on the test's FUSE node: at the Nth look-up of a name by
// the program (N = 2 to 10, so every step that looks the name up again is
// met), the name becomes something else. The node belongs to user 65534;
// beside it, on the same file system, are root's own files: a 0600 file, a
// directory holding an EVENTS.DAT, and a whole node. Whatever the name
// becomes, the run as root reads, writes, lists, creates, removes and
// re-owns nothing outside the node (the record shows every such operation),
// and opens no FIFO and no device (inotify sees those openings, which the
// kernel makes without the node).
//
// The cases that the program does not yet pass are disabled until the runs
// as root work through the descriptor of NWORK with its owner's rights.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stress/switch_process.hpp"
#include "support/detached_run.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/open_watch.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuse = testsupport::fuse;
using testsupport::PatternRecords;

constexpr uid_t Owner = testsupport::UnprivilegedId;
constexpr uid_t Stranger = 12345;
const std::string Events = "node/NWORK/EVENTS.DAT";

fuse::Tree NodeBesideRootsFiles() {
  const std::string events = PatternRecords(4, 0x00);
  return {{"", fuse::Directory()},
          {"output", fuse::File("")},
          {"node", fuse::Directory(0755, Owner, Owner)},
          {"node/NWORK", fuse::Directory(0755, Owner, Owner)},
          {Events, fuse::File(events, 0644, Owner, Owner)},
          {"node/data", fuse::Directory(0755, Owner, Owner)},
          {"node/data/EVENTS.DAT", fuse::File(events, 0644, Owner, Owner)},
          {"root", fuse::Directory(0755)},
          {"root/secret", fuse::File(events, 0600)},
          {"root/EVENTS.DAT", fuse::File(events, 0644)},
          {"rootnode", fuse::Directory(0755)},
          {"rootnode/NWORK", fuse::Directory(0755)},
          {"rootnode/NWORK/EVENTS.DAT", fuse::File(events, 0644)}};
}

// What a name becomes, done to the node at that moment.
struct Race {
  const char* name;
  std::string path;
  std::function<void(fuse::FuseNode&)> change;
  /// What the node holds before the run, when it is not NodeBesideRootsFiles itself.
  std::function<void(fuse::Tree&)> setUp = [](fuse::Tree&) {};
};

std::vector<Race> Races() {
  return {
      {"EVENTS.DAT becomes another user's link to root's file", Events,
       [](fuse::FuseNode& node) {
         node.Put(Events, fuse::Symlink("../../root/secret", Stranger, Stranger));
       }},
      {"the target of root's link at EVENTS.DAT becomes the owner's link to root's file",
       "node/data/EVENTS.DAT",
       [](fuse::FuseNode& node) {
         node.Put("node/data/EVENTS.DAT", fuse::Symlink("../../root/secret", Owner, Owner));
       },
       [](fuse::Tree& tree) { tree[Events] = fuse::Symlink("../data/EVENTS.DAT"); }},
      {"EVENTS.DAT becomes the owner's FIFO", Events,
       [](fuse::FuseNode& node) { node.Put(Events, fuse::Fifo(0666, Owner, Owner)); }},
      {"EVENTS.DAT becomes a device", Events,
       [](fuse::FuseNode& node) { node.Put(Events, fuse::CharDevice(makedev(1, 3))); }},
      {"NWORK becomes the owner's link to root's directory", "node/NWORK",
       [](fuse::FuseNode& node) {
         node.Move("node/NWORK", "node/NWORK.before");
         node.Put("node/NWORK", fuse::Symlink("../root", Owner, Owner));
       }},
      {"the node directory becomes its owner's link to root's node", "node",
       [](fuse::FuseNode& node) {
         node.Move("node", "node.before");
         node.Put("node", fuse::Symlink("rootnode", Owner, Owner));
       }},
  };
}

bool Touches(const fuse::Operation& operation) {
  using fuse::Kind;
  switch (operation.kind) {
    case Kind::Open:
    case Kind::OpenDir:
    case Kind::Read:
    case Kind::ReadDir:
    case Kind::Write:
    case Kind::Create:
    case Kind::MakeNode:
    case Kind::MakeDirectory:
    case Kind::Unlink:
    case Kind::RemoveDirectory:
    case Kind::Rename:
    case Kind::Link:
    case Kind::Symlink:
    case Kind::SetAttr:
      return true;
    default:
      return false;
  }
}

bool InsideTheNode(const std::string& path) {
  return path == "node" || path.starts_with("node/") || path.starts_with("node.before") ||
         path == "output";
}

// Runs the program as root on the node with the race at the nth look-up; what went wrong.
std::vector<std::string> RunRace(const Race& race, int n) {
  const testsupport::TempDir dir;
  fuse::Tree tree = NodeBesideRootsFiles();
  race.setUp(tree);
  fuse::FuseNode node(dir.Path(), tree);
  const pid_t self = ::getpid();
  auto count = std::make_shared<int>(0);
  node.Before(
      [&race, self](const fuse::Operation& operation) {
        return operation.kind == fuse::Kind::Lookup && operation.path == race.path &&
               operation.pid != self;
      },
      [&node, &race, count, n](const fuse::Operation&) {
        if (++*count == n) race.change(node);
        return 0;
      });
  const fs::path root = dir.Path();
  testsupport::OpenWatch watch({root / "node/NWORK", root / "root", root / "rootnode/NWORK"});
  node.ClearOperations();
  const int status = testsupport::RunDetached(
      stress::Program, {(root / "node").string(), "2", "YES"}, (root / "output").string());
  std::vector<std::string> wrong;
  const std::string at = std::string(race.name) + ", at look-up " + std::to_string(n) + ": ";
  if (status == 124) wrong.push_back(at + "the run hung");
  int regularOpens = 0;
  for (const fuse::Operation& operation : node.Operations()) {
    if (operation.pid == self) continue;
    if (Touches(operation) && !InsideTheNode(operation.path)) {
      wrong.push_back(at + fuse::KindName(operation.kind) + " " + operation.path);
    }
    if (operation.kind == fuse::Kind::Open && operation.path == Events && operation.result == 0) {
      ++regularOpens;
    }
  }
  // Every opening of a regular file reaches the node; one that did not was of a FIFO or a device.
  int opened = 0;
  for (const std::string& path : watch.Opened()) {
    if (path == (root / Events).string()) ++opened;
  }
  if (opened > regularOpens) {
    wrong.push_back(at + std::to_string(opened - regularOpens) +
                    " openings of EVENTS.DAT that were not of a regular file");
  }
  for (const char* file : {"root/secret", "root/EVENTS.DAT", "rootnode/NWORK/EVENTS.DAT"}) {
    const std::optional<fuse::Entry> now = node.Get(file);
    if (!now || now->bytes != PatternRecords(4, 0x00) || now->owner != 0) {
      wrong.push_back(at + file + " changed");
    }
  }
  for (const char* made : {"root/EVENTS.001", "rootnode/NWORK/EVENTS.001"}) {
    if (node.Get(made)) wrong.push_back(at + made + " was made");
  }
  return wrong;
}

void CheckRaces(const std::vector<std::string>& names) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  for (const Race& race : Races()) {
    if (std::find(names.begin(), names.end(), race.name) == names.end()) continue;
    std::vector<std::string> wrong;
    for (int n = 2; n <= 10; ++n) {
      const std::vector<std::string> found = RunRace(race, n);
      wrong.insert(wrong.end(), found.begin(), found.end());
    }
    std::string shown;
    for (std::size_t i = 0; i < wrong.size() && i < 10; ++i) shown += wrong[i] + "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " faults, the first:\n" << shown;
  }
}

TEST(RacesAsRootTest, EventsDatBecomingAnotherUsersLinkReachesNothingOutside) {
  CheckRaces({"EVENTS.DAT becomes another user's link to root's file"});
}

TEST(RacesAsRootTest, TheTargetOfAnAllowedLinkBecomingALinkToRootsFileReachesNothingOutside) {
  CheckRaces({"the target of root's link at EVENTS.DAT becomes the owner's link to root's file"});
}

TEST(RacesAsRootTest, EventsDatBecomingAFifoOrADeviceIsNeverOpened) {
  CheckRaces({"EVENTS.DAT becomes the owner's FIFO", "EVENTS.DAT becomes a device"});
}

TEST(RacesAsRootTest, NworkReplacedAfterItWasFoundChangesNothingOutside) {
  CheckRaces({"NWORK becomes the owner's link to root's directory"});
}

TEST(RacesAsRootTest, TheNodeDirectoryBecomingItsOwnersLinkReachesNothingOutside) {
  CheckRaces({"the node directory becomes its owner's link to root's node"});
}

}  // namespace
