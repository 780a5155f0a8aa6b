// The built program killed with SIGKILL at random moments of its run, a few
// hundred times over, on a node whose EVENTS.DAT is tens of MiB so that the
// backup takes a while. Whenever it dies, EVENTS.DAT may differ from before
// only in bit 0 of the chosen record, and only once the backup is complete;
// EVENTS.001 is the former backup or a complete copy of EVENTS.DAT as it
// was; and no file is left in NWORK but those two and at most one copy
// under a name of its own (a copy is named only once flushed, for its
// rename), which the next backup removes.
//
// EVENTSWITCH_CRASH_KILLS sets the number of kills (300 by default) and
// EVENTSWITCH_CRASH_MIB the size of EVENTS.DAT (32 by default).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/copy.hpp"
#include "stress/switch_process.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::BackingUp;
using testsupport::BackupWritten;
using testsupport::EventChanged;
const std::string CopyPrefix(platform::CopyNamePrefix);

bool IsCopyName(const std::string& name) {
  return name.starts_with(CopyPrefix) &&
         name.size() == CopyPrefix.size() + platform::CopyNameLetters;
}

int FromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// How far a killed run had got, from the lines it had shown.
enum class Stage { Start, Backup, Change, Pause };

Stage StageOf(const std::string& shown) {
  if (shown.find(EventChanged) != std::string::npos) return Stage::Pause;
  if (shown.find(BackupWritten) != std::string::npos) return Stage::Change;
  if (shown.find(BackingUp) != std::string::npos) return Stage::Backup;
  return Stage::Start;
}

const char* NameOf(Stage stage) {
  switch (stage) {
    case Stage::Start:
      return "starting and counting";
    case Stage::Backup:
      return "backing up";
    case Stage::Change:
      return "changing the record";
    case Stage::Pause:
      return "pausing";
  }
  return "";
}

void SleepFor(std::chrono::nanoseconds delay) {
  const timespec span{static_cast<time_t>(delay.count() / 1'000'000'000),
                      static_cast<long>(delay.count() % 1'000'000'000)};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
}

// A file mapped for reading: the files here are large and looked at after
// every kill, and comparing them in place is much cheaper than reading them.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    struct stat status {};
    if (::fstat(file, &status) == 0 && status.st_size > 0) {
      size_ = static_cast<std::size_t>(status.st_size);
      void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file, 0);
      if (mapped != MAP_FAILED) data_ = static_cast<const char*>(mapped);
    }
    ::close(file);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);  // NOLINT
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] std::string_view Bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(data_, size_);
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Equal but for the byte at index skip.
bool EqualBut(std::string_view a, std::string_view b, std::size_t skip) {
  return a.size() == b.size() && a.substr(0, skip) == b.substr(0, skip) &&
         a.substr(skip + 1) == b.substr(skip + 1);
}

// Waits busily: a sleep this short would be stretched by the timer slack.
void SpinFor(std::chrono::nanoseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::size_t bytes = static_cast<std::size_t>(FromEnvironment("EVENTSWITCH_CRASH_MIB", 32))
                              << 20;
    std::mt19937_64 random(7);
    events_.resize(bytes);
    for (std::size_t i = 0; i < bytes; i += 8) {
      const std::uint64_t word = random();
      std::memcpy(&events_[i], &word, std::min<std::size_t>(8, bytes - i));
    }
    node_ = testsupport::MakeNode(dir_.Path(), events_);
    nwork_ = node_ / "NWORK";
    backup_ = "no backup yet";
    testsupport::WriteBytes(nwork_ / "EVENTS.001", backup_);
  }

  // Stamps record 1 with the run's number, so that every run backs up a file
  // that differs from every former backup.
  void Stamp(std::uint64_t run) {
    const int file = ::open((nwork_ / "EVENTS.DAT").c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::pwrite(file, &run, sizeof run, 22), static_cast<ssize_t>(sizeof run));
    ::close(file);
    std::memcpy(&events_[22], &run, sizeof run);
  }

  testsupport::TempDir dir_;
  fs::path node_;
  fs::path nwork_;
  std::string events_;                            // EVENTS.DAT as it is before the run
  std::string backup_;                            // EVENTS.001 as it is before the run
  std::map<std::string, std::string> leftovers_;  // the copies killed runs left, by name
};

TEST_F(CrashTest, AKilledRunLosesNothingAndLeavesNothingBehind) {
  const int kills = FromEnvironment("EVENTSWITCH_CRASH_KILLS", 300);
  const auto records = static_cast<int>(std::min<std::size_t>(events_.size() / 256, 32767));
  std::mt19937 random(std::random_device{}());

  // How long a run takes to say "Event changed!"; delays reach a third past it.
  std::vector<double> changedAfter;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    stress::SwitchProcess run({node_.string(), "2", i % 2 == 0 ? "YES" : "NO"});
    ASSERT_TRUE(run.WaitForText(EventChanged, 60s)) << run.Shown();
    changedAfter.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    run.Kill();
  }
  std::sort(changedAfter.begin(), changedAfter.end());
  const auto longest = std::chrono::duration<double>(changedAfter[1] * 4 / 3);
  events_ = MappedFile(nwork_ / "EVENTS.DAT").Bytes();
  backup_ = MappedFile(nwork_ / "EVENTS.001").Bytes();

  std::map<Stage, int> killedIn;
  std::map<std::string, int> violations;
  int leftUnfinished = 0;
  int removedUnfinished = 0;
  for (int kill = 0; kill < kills; ++kill) {
    Stamp(static_cast<std::uint64_t>(kill) + 1);
    const int number = std::uniform_int_distribution<int>(2, records)(random);
    const bool yes = random() % 2 == 0;
    stress::SwitchProcess run({node_.string(), std::to_string(number), yes ? "YES" : "NO"});
    if (kill % 4 == 3) {
      // Aim at the change, which follows the backup line within microseconds.
      run.WaitForText(BackupWritten, 60s);
      SpinFor(std::chrono::nanoseconds(std::uniform_int_distribution<int>(0, 100'000)(random)));
    } else {
      SleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
          longest * std::uniform_real_distribution<double>(0, 1)(random)));
    }
    run.Kill();
    const Stage stage = StageOf(run.Shown());
    ++killedIn[stage];
    if (run.Shown().find("Error") != std::string::npos)
      ++violations["a killed run reported an error"];

    const MappedFile eventFile(nwork_ / "EVENTS.DAT");
    const std::string_view events = eventFile.Bytes();
    const std::size_t flagAt = static_cast<std::size_t>(number - 1) * 256 + 21;
    const auto flagBefore = static_cast<unsigned char>(events_[flagAt]);
    const auto flagSwitched = static_cast<unsigned char>(yes ? flagBefore | 1U : flagBefore & ~1U);
    const bool changed = events != events_;
    const bool switched = EqualBut(events, events_, flagAt) &&
                          static_cast<unsigned char>(events[flagAt]) == flagSwitched;
    if (changed && !switched) ++violations["EVENTS.DAT changed beyond bit 0 of the record"];
    if (changed && stage < Stage::Change)
      ++violations["EVENTS.DAT changed before the backup was complete"];
    if (stage == Stage::Pause && !switched)
      ++violations["the record was not switched before the pause"];

    const MappedFile backupFile(nwork_ / "EVENTS.001");
    const std::string_view backup = backupFile.Bytes();
    const bool copied = backup == events_;
    if (!copied && backup != backup_)
      ++violations["EVENTS.001 is neither the former backup nor a copy"];
    if (stage >= Stage::Change && !copied)
      ++violations["EVENTS.001 is not the copy after the backup"];

    // A name left by a killed run stays until a later backup gets as far as
    // clearing the names left; a backup that is complete has removed it.
    std::map<std::string, std::string> left;
    bool others = false;
    for (const std::string& name : testsupport::SortedEntries(nwork_)) {
      if (name == "EVENTS.001" || name == "EVENTS.DAT") continue;
      if (!IsCopyName(name)) {
        others = true;
        continue;
      }
      const std::string bytes(MappedFile(nwork_ / name).Bytes());
      const auto former = leftovers_.find(name);
      if (former == leftovers_.end()) {
        if (bytes != events_) ++violations["a named copy is not a complete copy"];
        if (stage != Stage::Backup) ++violations["a copy was named outside the backup"];
        ++leftUnfinished;
      } else if (former->second != bytes) {
        ++violations["a copy a killed run left was changed"];
      }
      left.emplace(name, bytes);
    }
    if (others || left.size() > 1) {
      ++violations["NWORK holds files other than the event file, its backup and one named copy"];
    }
    if (stage >= Stage::Change && !left.empty())
      ++violations["a named copy outlived a complete backup"];
    for (const auto& [name, bytes] : leftovers_) {
      if (!left.contains(name)) ++removedUnfinished;
    }
    leftovers_ = std::move(left);

    // Go on from the files as they are, so one violation is counted once.
    backup_ = copied ? events_ : std::string(backup);
    if (switched) {
      events_[flagAt] = static_cast<char>(flagSwitched);
    } else if (changed) {
      events_ = events;
    }
  }

  // A run to its end: it removes an unfinished copy left by a killed one.
  if (leftovers_.empty())
    testsupport::WriteBytes(nwork_ / (CopyPrefix + "LEFTBYAKILLEDRUN"), "half");
  {
    stress::SwitchProcess run({node_.string(), "2", "YES"});
    ASSERT_TRUE(run.WaitForText(EventChanged, 60s)) << run.Shown();
    EXPECT_EQ(run.Wait(), 0) << run.Shown();
  }
  EXPECT_EQ(testsupport::SortedEntries(nwork_),
            (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
  EXPECT_TRUE(MappedFile(nwork_ / "EVENTS.001").Bytes() == events_);

  int violationCount = 0;
  std::printf("%d kills of a run on a %zu MiB EVENTS.DAT, delays up to %.0f ms:\n", kills,
              events_.size() >> 20, longest.count() * 1000);
  for (const auto& [stage, count] : killedIn) std::printf("  %4d while %s\n", count, NameOf(stage));
  std::printf(
      "  %4d left their copy's name; %d of those removed by a later killed run, "
      "the rest by the last run\n",
      leftUnfinished, removedUnfinished);
  for (const auto& [what, count] : violations) {
    std::printf("  violation, %d times: %s\n", count, what.c_str());
    violationCount += count;
  }
  std::printf("%d violations\n", violationCount);
  EXPECT_EQ(violationCount, 0);
  EXPECT_GT(killedIn[Stage::Backup], 0);
  EXPECT_GT(killedIn[Stage::Pause], 0);
}

}  // namespace
