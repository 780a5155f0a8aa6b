// A node directory on the test's FUSE node (support/fuse_node.hpp):
// NWORK/EVENTS.DAT with the bytes given, and one operation on it (opening,
// reading or writing) failing with an errno chosen by the test. The program
// meets the failure through the kernel exactly as it would meet a failing
// disk or a vanished medium. Creating files is refused, so a backup into it
// fails and the run goes on to the faulty operation. Needs root.
//
// With FaultAt::CloseCopy files may be made in NWORK, written, renamed and
// removed, so a backup goes ahead, and closing a file that was made there
// fails: the delayed write error that a network file system can report only
// when the file is closed.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fuse_node.hpp"

namespace stress {

enum class FaultAt { Open, Read, Write, CloseCopy };

class FaultyNode {
 public:
  /// Mounts the file system on mountPoint, an empty directory; throws when it cannot.
  FaultyNode(const std::filesystem::path& mountPoint, std::string events, FaultAt at,
             int hostError);

  /// EVENTS.DAT as it is now.
  [[nodiscard]] std::string Events();
  /// How many times the faulty operation was asked for.
  [[nodiscard]] int Faults() const { return *faults_; }
  /// Puts a file into NWORK beside EVENTS.DAT (with FaultAt::CloseCopy).
  void Place(const std::string& name, std::string bytes);

 private:
  testsupport::fuse::FuseNode node_;
  std::shared_ptr<std::atomic<int>> faults_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> placed_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace stress
