// EVENTS.DAT shared with another process that rewrites other records of it
// in a tight loop, as the live system may while an operator switches an
// event: every write of the other process survives whole, and the switched
// record holds exactly what was read with bit 0 switched. The switch runs
// in-process (the pause taken by a test clock) many times over, and as
// program processes whose pauses overlap.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/events.hpp"
#include "events/shared_state.hpp"
#include "stress/switch_process.hpp"
#include "support/fakes.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PatternRecord;

constexpr int Records = 64;

// The other process's version seq of record k: every byte tells k and seq apart.
std::string WriterRecord(int k, std::uint32_t seq) {
  std::string record(256, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(k) * 2654435761U ^ seq * 40503U;
  for (char& byte : record) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return record;
}

// What the other process has done, in memory it shares with the test.
struct WriterLog {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint32_t>
      last[Records + 1]{};  ///< seq of each record's last whole write, 0 for none
};

class Writer {
 public:
  // Rewrites the given records of file round and round, neighbours of the
  // switched records as often as the rest, until told to stop.
  Writer(const fs::path& file, std::vector<int> records) {
    void* shared = ::mmap(nullptr, sizeof(WriterLog), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    log_ = new (shared) WriterLog;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int descriptor = ::open(file.c_str(), O_RDWR);
      if (descriptor < 0) ::_exit(1);
      for (std::uint32_t seq = 1; !log_->stop.load(); ++seq) {
        for (const int k : records) {
          const std::string record = WriterRecord(k, seq);
          if (::pwrite(descriptor, record.data(), 256, static_cast<off_t>(k - 1) * 256) != 256)
            ::_exit(2);
          log_->last[k].store(seq);
          log_->writes.fetch_add(1);
        }
      }
      ::_exit(0);
    }
  }
  ~Writer() {
    if (pid_ > 0) Stop();
    ::munmap(log_, sizeof(WriterLog));
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Stops the writer; its exit status (0 when every write went through).
  int Stop() {
    log_->stop.store(true);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] const WriterLog& Log() const { return *log_; }

 private:
  WriterLog* log_ = nullptr;
  pid_t pid_ = -1;
};

std::string RecordAt(const fs::path& file, int k) {
  return testsupport::ReadBytes(file).substr(static_cast<std::size_t>(k - 1) * 256, 256);
}

class ConcurrentWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 1; k <= Records; ++k) original_ += PatternRecord(k, k % 2 == 0 ? 0x01 : 0xFE);
    node_ = testsupport::MakeNode(dir_.Path(), original_);
    file_ = node_ / "NWORK" / "EVENTS.DAT";
  }

  // Every record the writer owns holds its last whole write, or is as it was.
  int LostOrTornWrites(const WriterLog& log, const std::vector<int>& owned) const {
    const std::string bytes = testsupport::ReadBytes(file_);
    int bad = 0;
    for (const int k : owned) {
      const std::uint32_t seq = log.last[k].load();
      const std::string expected =
          seq == 0 ? PatternRecord(k, k % 2 == 0 ? 0x01 : 0xFE) : WriterRecord(k, seq);
      if (bytes.compare(static_cast<std::size_t>(k - 1) * 256, 256, expected) != 0) ++bad;
    }
    return bad;
  }

  // The original record k with bit 0 of its flag byte set or cleared.
  std::string Switched(int k, bool yes) const {
    std::string record = original_.substr(static_cast<std::size_t>(k - 1) * 256, 256);
    record[21] = static_cast<char>(yes ? record[21] | 1 : record[21] & ~1);
    return record;
  }

  testsupport::TempDir dir_;
  fs::path node_;
  fs::path file_;
  std::string original_;
};

TEST_F(ConcurrentWriterTest, ManySwitchesInProcessLoseNoneOfTheOtherWritersRecords) {
  constexpr int Target = 32;
  constexpr int Runs = 300;
  std::vector<int> owned;
  for (int k = 1; k <= Records; ++k) {
    if (k != Target) owned.push_back(k);
  }
  // The neighbours, whose bytes touch the switched record's, come round three times as often.
  for (int twice = 0; twice < 2; ++twice) {
    owned.push_back(Target - 1);
    owned.push_back(Target + 1);
  }
  Writer writer(file_, owned);
  while (writer.Log().writes.load() == 0) std::this_thread::yield();

  int wrong = 0;
  const std::uint64_t writesBefore = writer.Log().writes.load();
  for (int run = 0; run < Runs; ++run) {
    const bool yes = run % 2 == 0;
    events::ResetEvents();
    events::NodePath = node_.string();
    testsupport::RecordingScreen screen;
    testsupport::RecordingClock clock;
    eventswitch::RunSwitch(
        {node_.string(), Target, yes ? eventswitch::Direction::Set : eventswitch::Direction::Clear},
        screen, clock);
    if (RecordAt(file_, Target) != Switched(Target, yes)) ++wrong;
    ASSERT_NE(screen.Text().find(testsupport::EventChanged), std::string::npos) << screen.Text();
  }
  const std::uint64_t writesDuring = writer.Log().writes.load() - writesBefore;
  ASSERT_EQ(writer.Stop(), 0);
  events::ResetEvents();

  const int lost = LostOrTornWrites(writer.Log(), owned);
  std::printf(
      "%d switches of record %d while another process made %llu record writes: "
      "%d wrong switched records, %d other records lost or torn\n",
      Runs, Target, static_cast<unsigned long long>(writesDuring), wrong, lost);
  EXPECT_GT(writesDuring, static_cast<std::uint64_t>(Runs));
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(fs::file_size(file_), original_.size());
}

TEST_F(ConcurrentWriterTest, ProgramRunsBesideTheWriterLoseNothing) {
  // Sixteen programs switch the odd records 1 to 31; the writer owns every other record.
  std::vector<int> switched;
  std::vector<int> owned;
  for (int k = 1; k <= Records; ++k) (k % 2 == 1 && k < 32 ? switched : owned).push_back(k);
  Writer writer(file_, owned);
  while (writer.Log().writes.load() == 0) std::this_thread::yield();

  // Each starts once the one before has changed its record, so they share
  // the file with the writer and their pauses overlap, but not their backups.
  std::vector<std::unique_ptr<stress::SwitchProcess>> runs;
  for (const int k : switched) {
    runs.push_back(std::make_unique<stress::SwitchProcess>(
        std::vector<std::string>{node_.string(), std::to_string(k), k % 4 == 1 ? "YES" : "NO"}));
    ASSERT_TRUE(runs.back()->WaitForText(testsupport::EventChanged, 60s)) << runs.back()->Shown();
    EXPECT_NE(runs.back()->Shown().find(testsupport::BackupWritten), std::string::npos)
        << runs.back()->Shown();
  }
  ASSERT_EQ(writer.Stop(), 0);
  for (auto& run : runs) EXPECT_EQ(run->Wait(), 0) << run->Shown();

  int wrong = 0;
  for (const int k : switched) {
    if (RecordAt(file_, k) != Switched(k, k % 4 == 1)) ++wrong;
  }
  const int lost = LostOrTornWrites(writer.Log(), owned);
  std::printf(
      "%zu program runs beside %llu record writes of another process: %d wrong "
      "switched records, %d other records lost or torn\n",
      switched.size(), static_cast<unsigned long long>(writer.Log().writes.load()), wrong, lost);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(testsupport::SortedEntries(node_ / "NWORK"),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
}

}  // namespace
