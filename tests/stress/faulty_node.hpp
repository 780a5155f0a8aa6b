// A node directory on a FUSE file system served by the test itself:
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

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace stress {

enum class FaultAt { Open, Read, Write, CloseCopy };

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
  /// Puts a file into NWORK beside EVENTS.DAT (with FaultAt::CloseCopy).
  void Place(const std::string& name, std::string bytes);

 private:
  void Serve();
  void Answer(const char* request);

  // A file in NWORK other than EVENTS.DAT: placed by the test or made by the program.
  struct Made {
    std::string name;
    std::uint64_t node;
    std::string bytes;
    std::uint32_t mode;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    bool byProgram = false;
  };
  Made* FindMade(std::uint64_t node);
  Made* FindMade(std::string_view name);

  std::filesystem::path mountPoint_;
  int device_ = -1;
  FaultAt at_;
  int hostError_;
  std::mutex lock_;
  std::string events_;
  int faults_ = 0;
  std::vector<Made> made_;
  std::uint64_t nextNode_ = 100;
  std::thread server_;
};

}  // namespace stress
