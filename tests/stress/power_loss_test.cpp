// The power cut at every operation of a full run. The built program runs
// on the test's FUSE node, with no terminal and its standard error a file
// on the node, so its lines are operations of the same record as its file
// operations. For each operation of the run, the states the disk may hold
// had the power gone just before it (every change not yet flushed kept or
// lost) are checked: EVENTS.DAT holds the record old or new, whole, and
// every other byte as it was; EVENTS.001 is the former backup (none where
// there was none) or a complete copy, and the complete copy once the
// backup's line had been written; the change is there once "Event
// changed!" had been written. What was written to standard error counts
// as seen, as on the user's terminal, whatever the disk kept of it. On
// each distinct state a next run with the same command ends with status 0,
// switches the record and leaves no unfinished copy.
//
// The node has no unnamed files, so the copy is built under a name of its
// own and renamed over EVENTS.001: the order of flushes and renames is all
// that keeps EVENTS.001 whole. Needs root (a FUSE mount).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/copy.hpp"
#include "stress/switch_process.hpp"
#include "support/detached_run.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"
#include "switch/backup.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuse = testsupport::fuse;
using testsupport::PatternRecords;

constexpr int Records = 4;
constexpr int Number = 2;
const std::string Events = "NWORK/EVENTS.DAT";
const std::string Backup = "NWORK/EVENTS.001";
const std::string Unfinished = "NWORK/" + std::string(platform::CopyNamePrefix);
const std::string Output = "output";
const std::string FormerBackup = "the former backup";

struct Start {
  const char* name;
  fuse::Tree tree;
  bool formerBackup;
};

std::vector<Start> Starts() {
  const std::string events = PatternRecords(Records, 0x00);
  const fuse::Tree fresh{{"", fuse::Directory()},
                         {"NWORK", fuse::Directory()},
                         {Events, fuse::File(events)},
                         {Output, fuse::File("")}};
  fuse::Tree former = fresh;
  former[Backup] = fuse::File(FormerBackup);
  // Killed runs' copies: a complete one and half of one, each under a name of its own.
  fuse::Tree left = former;
  left[Unfinished + "COMPLETEBUTNAMED"] = fuse::File(events);
  left[Unfinished + "LEFTBYAKILLEDRUN"] = fuse::File(events.substr(0, 512));
  return {{"a fresh node", fresh, false},
          {"a node with a former backup", former, true},
          {"a node with a killed run's unfinished copies", left, true}};
}

// What the program had written to standard error before operation sequence.
std::string WrittenBefore(const std::vector<fuse::Operation>& operations, std::uint64_t sequence) {
  std::string written;
  for (const fuse::Operation& operation : operations) {
    if (operation.sequence >= sequence) break;
    if (operation.kind != fuse::Kind::Write || operation.path != Output || operation.result != 0) {
      continue;
    }
    if (written.size() < operation.offset + operation.data.size()) {
      written.resize(operation.offset + operation.data.size());
    }
    written.replace(operation.offset, operation.data.size(), operation.data);
  }
  return written;
}

bool HasUnfinished(const fuse::Tree& state) {
  for (const auto& [path, entry] : state) {
    if (path.starts_with(Unfinished)) return true;
  }
  return false;
}

struct Figures {
  std::size_t cuts = 0;
  std::size_t combinations = 0;
  std::size_t states = 0;
  std::size_t distinct = 0;
  std::vector<std::string> violations;
};

// Cuts the run recorded by node at each of its operations and checks every state.
void CheckCuts(const fuse::FuseNode& node, const Start& start, const fs::path& again,
               Figures& figures) {
  const std::string before = start.tree.at(Events).bytes;
  std::string after = before;
  after[(Number - 1) * 256 + 21] = 0x01;
  const std::vector<fuse::Operation> operations = node.Operations();
  const std::uint64_t end = operations.back().sequence + 1;
  std::map<fuse::Tree, std::string> distinct;
  for (std::uint64_t cut = 0; cut <= end; ++cut) {
    const std::string written = WrittenBefore(operations, cut);
    const bool backupSaid = written.find(eventswitch::BackupWrittenText) != std::string::npos;
    const bool changeSaid = written.find(eventswitch::EventChangedText) != std::string::npos;
    const std::string at = cut < end
                               ? std::string("before ") + fuse::KindName(operations[cut].kind) +
                                     " " + operations[cut].path
                               : std::string("after the run");
    const fuse::CutStates states = node.StatesAfterCut(cut, {{Output}});
    ++figures.cuts;
    figures.combinations += states.combinations;
    figures.states += states.states.size();
    for (const fuse::Tree& state : states.states) {
      auto violation = [&](const std::string& what) {
        figures.violations.push_back(std::string(start.name) + ", cut at operation " +
                                     std::to_string(cut) + " (" + at + "): " + what);
      };
      const auto events = state.find(Events);
      if (events == state.end() ||
          (events->second.bytes != before && events->second.bytes != after)) {
        violation("EVENTS.DAT is neither the old nor the new one");
      } else if (changeSaid && events->second.bytes != after) {
        violation("\"Event changed!\" was shown but the change is not on disk");
      }
      const auto backup = state.find(Backup);
      if (backup == state.end()) {
        if (start.formerBackup || backupSaid) violation("EVENTS.001 is missing");
      } else if (backup->second.bytes != before &&
                 (backupSaid || !start.formerBackup || backup->second.bytes != FormerBackup)) {
        violation(backupSaid ? "the backup's line was shown but EVENTS.001 is not a complete copy"
                             : "EVENTS.001 is neither the former backup nor a complete copy");
      }
      distinct.emplace(state, at);
    }
  }
  figures.distinct += distinct.size();
  // A next run on each distinct state.
  for (const auto& [state, at] : distinct) {
    const fuse::FuseNode next(again, state);
    const int status =
        testsupport::RunDetached(stress::Program, {again.string(), std::to_string(Number), "YES"},
                                 (again / Output).string());
    const fuse::Tree afterRun = next.State();
    const std::string where =
        std::string(start.name) + ", the next run on a state cut " + at + ": ";
    if (status != 0) figures.violations.push_back(where + "status " + std::to_string(status));
    if (HasUnfinished(afterRun)) figures.violations.push_back(where + "an unfinished copy is left");
    if (!afterRun.contains(Events) || afterRun.at(Events).bytes != after) {
      figures.violations.push_back(where + "the record is not switched");
    }
  }
}

TEST(PowerLossTest, ACutAtAnyOperationOfARunLeavesWhatTheProgramSaid) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  Figures total;
  for (const Start& start : Starts()) {
    SCOPED_TRACE(start.name);
    const testsupport::TempDir dir;
    const fs::path mount = dir.Path() / "node";
    const fs::path again = dir.Path() / "again";
    fs::create_directories(mount);
    fs::create_directories(again);
    Figures figures;
    {
      fuse::FuseNode node(mount, start.tree);
      const int status =
          testsupport::RunDetached(stress::Program, {mount.string(), std::to_string(Number), "YES"},
                                   (mount / Output).string());
      ASSERT_EQ(status, 0) << node.Get(Output)->bytes;
      ASSERT_NE(node.Get(Output)->bytes.find(eventswitch::BackupWrittenText), std::string::npos)
          << node.Get(Output)->bytes;
      CheckCuts(node, start, again, figures);
    }
    std::cout << "[ power    ] " << start.name << ": " << figures.cuts << " cut points, "
              << figures.combinations << " combinations, " << figures.states << " states checked ("
              << figures.distinct << " distinct, each run again), " << figures.violations.size()
              << " violations\n";
    total.violations.insert(total.violations.end(), figures.violations.begin(),
                            figures.violations.end());
  }
  std::string shown;
  for (std::size_t i = 0; i < total.violations.size() && i < 12; ++i) {
    shown += total.violations[i] + "\n";
  }
  EXPECT_TRUE(total.violations.empty()) << total.violations.size() << " violations, the first:\n"
                                        << shown;
}

}  // namespace
