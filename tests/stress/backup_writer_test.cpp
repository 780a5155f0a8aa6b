// A backup is a state the file really had. Another program keeps writing a
// counter into records 10, 30000 and 60000 of a 16 MiB event file, always in
// that order, while runs of the built program make their backups. Any state
// the file passes through has the three counters equal, or the first ones
// one ahead of the later ones; a backup that mixes older and newer records
// holds a combination the file never had. Each backup that says it is a
// copy of EVENTS.DAT must hold a real state; one that was copied while the
// file kept changing must say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "stress/switch_process.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int Records = 65536;
constexpr int Runs = 60;
constexpr std::int64_t CounterRecords[] = {10, 30000, 60000};
// The counter's place in a record: past the fields, in bytes the records carry through.
constexpr std::size_t CounterOffset = 64;

std::uint64_t CounterIn(const std::string& file, std::int64_t record) {
  std::uint64_t counter = 0;
  std::memcpy(&counter, file.data() + static_cast<std::size_t>(record - 1) * 256 + CounterOffset,
              sizeof counter);
  return counter;
}

TEST(BackupUnderWriterTest, EveryBackupIsAStateTheFileHadOrSaysItChanged) {
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), std::string(Records * 256, '\0'));
  const fs::path events = node / "NWORK" / "EVENTS.DAT";
  const int file = ::open(events.c_str(), O_WRONLY);
  ASSERT_GE(file, 0);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t counter = 1; !stop; ++counter) {
      for (const std::int64_t record : CounterRecords) {
        if (::pwrite(file, &counter, sizeof counter,
                     static_cast<off_t>((record - 1) * 256) + static_cast<off_t>(CounterOffset)) !=
            static_cast<ssize_t>(sizeof counter)) {
          return;
        }
      }
      // Bursts, so that some copies meet a still file and some a changing one.
      std::this_thread::sleep_for(std::chrono::microseconds(counter % 8 == 0 ? 40000 : 300));
    }
  });

  int real = 0;
  int changing = 0;
  const std::string written = testsupport::BackupWritten + "\n";
  const std::string changed = testsupport::BackupChanging + "\n";
  for (int run = 0; run < Runs; ++run) {
    stress::SwitchProcess program({node.string(), "1", run % 2 == 0 ? "YES" : "NO"});
    ASSERT_EQ(program.Wait(), 0) << program.Shown();
    const std::string backup = testsupport::ReadBytes(node / "NWORK" / "EVENTS.001");
    ASSERT_EQ(backup.size(), std::size_t{Records} * 256);
    const std::uint64_t first = CounterIn(backup, CounterRecords[0]);
    const std::uint64_t second = CounterIn(backup, CounterRecords[1]);
    const std::uint64_t third = CounterIn(backup, CounterRecords[2]);
    const bool aState =
        (first == third || first == third + 1) && (second == first || second == third);
    if (program.Shown().find(changed) != std::string::npos) {
      ++changing;
    } else {
      ASSERT_NE(program.Shown().find(written), std::string::npos) << program.Shown();
      EXPECT_TRUE(aState) << "counters " << first << ", " << second << ", " << third;
      ++real;
    }
  }
  stop = true;
  writer.join();
  ::close(file);
  EXPECT_GT(real, 0) << "no copy met a still file";
  RecordProperty("backups_of_a_real_state", real);
  RecordProperty("backups_told_changing", changing);
  std::cout << "backups under a writer: " << real << " of a real state, " << changing
            << " told that the file changed\n";
}

}  // namespace
