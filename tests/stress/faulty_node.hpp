// A node directory on a FUSE file system served by the test itself:
// NWORK/EVENTS.DAT with the bytes given, and one operation on it (opening,
// reading or writing) failing with an errno chosen by the test. The program
// meets the failure through the kernel exactly as it would meet a failing
// disk or a vanished medium. Creating files is refused, so a backup into it
// fails and the run goes on to the faulty operation. Needs root.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace stress {

enum class FaultAt { Open, Read, Write };

class FaultyNode {
 public:
  /// Mounts the file system on mountPoint, an empty directory; throws when it cannot.
  FaultyNode(const std::filesystem::path& mountPoint, std::string events, FaultAt at,
             int hostError);
  /// Unmounts it.
  ~FaultyNode();
  FaultyNode(const FaultyNode&) = delete;
  FaultyNode& operator=(const FaultyNode&) = delete;

  /// EVENTS.DAT as it is now.
  [[nodiscard]] std::string Events();
  /// How many times the faulty operation was asked for.
  [[nodiscard]] int Faults();

 private:
  void Serve();
  void Answer(const char* request);

  std::filesystem::path mountPoint_;
  int device_ = -1;
  FaultAt at_;
  int hostError_;
  std::mutex lock_;
  std::string events_;
  int faults_ = 0;
  std::thread server_;
};

}  // namespace stress
