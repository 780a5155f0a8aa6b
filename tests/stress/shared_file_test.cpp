// EVENTS.DAT shared by the switch with programs of the live system built on
// the event file library (tests/stress/record_user.cpp, one program per
// role), all real processes on one real file. Library programs changing
// different fields of the same records while many switches run lose no
// change and read no torn record, and every switch writes its bit; against
// a writer that takes no lock, no switch writes any byte but the flag byte.
// And the bounded waits: a stopped holder of a record's write lock makes a
// switch of that record fail with 70 after 10 s while another record
// switches at once, and a reader's lock held for ever fails no write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress/record_user_role.hpp"
#include "stress/switch_process.hpp"
#include "support/node_files.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Role = stress::RecordUserRole;
using stress::Field;
using stress::Stopped;
constexpr int Records = 8;
constexpr int Switched = 4;   // records 1 to 4
constexpr int Parallel = 16;  // switch runs at once, four on each record
constexpr int Epochs = 40;

std::map<int, std::string> Lines(const std::string& text) {
  std::map<int, std::string> lines;
  std::istringstream in(text);
  int n = 0;
  std::string value;
  while (in >> n >> value) lines[n] = value;
  return lines;
}

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testsupport::MakeNode(dir_.Path(), std::string(Records * 256, '\0'));
    file_ = node_ / "NWORK" / "EVENTS.DAT";
  }

  std::string Bytes() const { return testsupport::ReadBytes(file_); }

  // Epochs of switch runs on records 1 to 4, all of an epoch asking for one
  // answer; after each, every switched record's bit 0 is that answer. The
  // number of runs that failed or left another bit.
  int SwitchEpochs(bool checkBits, int& runs) {
    int wrong = 0;
    for (int epoch = 0; epoch < Epochs; ++epoch) {
      const bool yes = epoch % 2 == 0;
      std::vector<std::unique_ptr<stress::SwitchProcess>> started;
      for (int k = 0; k < Parallel; ++k) {
        started.push_back(std::make_unique<stress::SwitchProcess>(std::vector<std::string>{
            node_.string(), std::to_string(k % Switched + 1), yes ? "YES" : "NO"}));
      }
      for (auto& run : started) {
        if (run->Wait(60s) != 0) {
          ++wrong;
          ADD_FAILURE() << run->Shown();
        }
        ++runs;
      }
      if (!checkBits) continue;
      const std::string bytes = Bytes();
      for (int n = 1; n <= Switched; ++n) {
        if (((bytes[static_cast<std::size_t>(n - 1) * 256 + 21] & 1) != 0) != yes) ++wrong;
      }
    }
    return wrong;
  }

  testsupport::TempDir dir_;
  fs::path node_;
  fs::path file_;
};

TEST_F(SharedFileTest, LibraryProgramsAndSwitchesLoseNoChangeAndReadNoTornRecord) {
  Role text("text", node_, Records);
  ASSERT_TRUE(text.WaitForText("ready", 30s)) << text.Shown();
  Role bits("bits", node_, Records);
  Role reader("read", node_, Records);
  int runs = 0;
  const int wrongSwitches = SwitchEpochs(true, runs);
  const std::map<int, std::string> texts = Lines(text.Finish());
  const std::map<int, std::string> masks = Lines(bits.Finish());
  const std::string read = reader.Finish();

  const std::string bytes = Bytes();
  int lostTexts = 0;
  int lostBits = 0;
  for (int n = 1; n <= Records; ++n) {
    const std::string record = bytes.substr(static_cast<std::size_t>(n - 1) * 256, 256);
    const std::string text5 = record.substr(0, record.find('\0'));
    if (text5 != texts.at(n)) ++lostTexts;
    if ((static_cast<unsigned char>(record[21]) & 0xFE) != std::stoul(masks.at(n))) ++lostBits;
  }
  std::printf(
      "%d switch runs, reads %llu: torn %llu; wrong switches %d, lost texts %d, lost bits %d\n",
      runs, static_cast<unsigned long long>(Field(read, "reads")),
      static_cast<unsigned long long>(Field(read, "torn")), wrongSwitches, lostTexts, lostBits);
  EXPECT_EQ(wrongSwitches, 0);
  EXPECT_EQ(lostTexts, 0);
  EXPECT_EQ(lostBits, 0);
  EXPECT_EQ(Field(read, "torn"), 0U);
  EXPECT_GT(Field(read, "reads"), 1000U);
  EXPECT_EQ(fs::file_size(file_), std::uintmax_t{Records} * 256);
}

TEST_F(SharedFileTest, AgainstAWriterWithoutLocksASwitchWritesOnlyTheFlagByte) {
  Role raw("raw", node_, Switched);
  int runs = 0;
  EXPECT_EQ(SwitchEpochs(false, runs), 0);
  const std::string done = raw.Finish();
  std::printf("%d switch runs beside %llu writes without locks: %llu with another's bytes\n", runs,
              static_cast<unsigned long long>(Field(done, "writes")),
              static_cast<unsigned long long>(Field(done, "foreign")));
  EXPECT_GT(Field(done, "writes"), 1000U);
  EXPECT_EQ(Field(done, "foreign"), 0U);
}

// The bounded waits, with the real 10 seconds: what holds record 1's lock,
// and what a switch and a library write of record 1 then end with, and how
// soon; record 2 switches at once all the while.
struct HeldLock {
  std::string name;
  std::string role;       // of record_user, holding record 1's lock
  std::string readyText;  // what it says once it holds it; empty: it stops
  int switchStatus;       // of a switch of record 1
  bool switchWaits;       // whether that switch takes the 10 s
  int writeStatus;        // of a library Update of record 1 (its error number)
};

void PrintTo(const HeldLock& held, std::ostream* out) { *out << held.name; }

const HeldLock HeldLocks[] = {
    {"StoppedWriter", "stopped", "", 1, true, 70},
    {"ReaderForEver", "shared", "locked", 0, false, 0},
};

class BoundedWaitTest : public SharedFileTest, public ::testing::WithParamInterface<HeldLock> {};

TEST_P(BoundedWaitTest, AHeldLockHoldsBackOnlyWhatItMay) {
  const HeldLock& held = GetParam();
  const std::string before = Bytes();
  Role holder(held.role, node_, 1);
  if (held.readyText.empty()) {
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!Stopped(holder.Pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(Stopped(holder.Pid()));
  } else {
    ASSERT_TRUE(holder.WaitForText(held.readyText, 10s)) << holder.Shown();
  }

  const Clock::time_point start = Clock::now();
  stress::SwitchProcess first({node_.string(), "1", "YES"});
  Role write("update", node_, 1);
  stress::SwitchProcess other({node_.string(), "2", "YES"});
  EXPECT_EQ(other.Wait(60s), 0) << other.Shown();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(first.Wait(60s), held.switchStatus) << first.Shown();
  const Clock::duration switched = Clock::now() - start;
  EXPECT_EQ(write.Wait(60s), held.writeStatus) << write.Shown();
  const Clock::duration written = Clock::now() - start;
  if (held.switchWaits) {
    EXPECT_GE(switched, 10s);
    EXPECT_NE(first.Shown().find("Error 70"), std::string::npos) << first.Shown();
    EXPECT_NE(first.Shown().find("record 1 of EVENTS.DAT locked for writing by another program"),
              std::string::npos)
        << first.Shown();
  } else {
    EXPECT_LT(switched, 3s);
  }
  // A write past a reader's lock, or failing on a writer's, takes the whole bound.
  EXPECT_GE(written, 10s);
  EXPECT_LT(written, 20s);
  holder.Kill();

  const std::string after = Bytes();
  EXPECT_EQ(after[256 + 21] & 1, 1);  // record 2 switched
  EXPECT_EQ(after[21] & 1, held.switchStatus == 0 ? 1 : 0);
  EXPECT_EQ(after.substr(0, 4) == "ONCE", held.writeStatus == 0);
}

INSTANTIATE_TEST_SUITE_P(Locks, BoundedWaitTest, ::testing::ValuesIn(HeldLocks),
                         [](const auto& test) { return test.param.name; });

}  // namespace
