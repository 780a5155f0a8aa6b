// The switch run without its pause, on event files of one record, of
// 32,767 records (the last one an event number can reach) and of 64 MiB,
// taken apart into its two costs: the backup, which copies the file and so
// grows with it, and the record change (count, read, write one record),
// which must not. The backup is set beside what a shell would do, cp and
// then sync of the copy, for the same file.
//
// Files are made under $TMPDIR (or /tmp), on the file system the numbers
// are wanted for, and removed at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/events.hpp"
#include "platform/clock.hpp"
#include "platform/screen.hpp"
#include "switch/switch_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t OneRecord = 256;
constexpr std::int64_t MaxRecords = 32767 * 256;
constexpr std::int64_t SixtyFourMiB = std::int64_t{64} << 20;

class SilentScreen final : public platform::Screen {
 public:
  void Clear() override {}
  void Write(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void NewLine() override {}
  void WriteKeepingCursor(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void EndFatalReport() override {}
  void Restore() override {}
};

// The pause passes at once.
class InstantClock final : public platform::Clock {
 public:
  std::int64_t Ticks() override { return now_; }
  void SleepUntilTick(std::int64_t tick) override { now_ = tick; }

 private:
  std::int64_t now_ = 0;
};

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/eventswitch-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~Scratch() { fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // A node whose EVENTS.DAT has bytes bytes, made once per size.
  const fs::path& Node(std::int64_t bytes) {
    auto found = nodes_.find(bytes);
    if (found != nodes_.end()) return found->second;
    const fs::path node = path_ / ("node" + std::to_string(bytes));
    fs::create_directories(node / "NWORK");
    std::ofstream out(node / "NWORK" / "EVENTS.DAT", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      out.write(block.data(),
                std::min<std::streamsize>(left, static_cast<std::streamsize>(block.size())));
    }
    if (!out) throw std::runtime_error("cannot write " + node.string());
    return nodes_.emplace(bytes, node).first->second;
  }

 private:
  fs::path path_;
  std::map<std::int64_t, fs::path> nodes_;
};

Scratch& Files() {
  static Scratch scratch;
  return scratch;
}

std::int16_t LastReachableRecord(std::int64_t bytes) {
  return static_cast<std::int16_t>(std::min<std::int64_t>(bytes / 256, 32767));
}

void SwitchRun(benchmark::State& state) {
  const fs::path& node = Files().Node(state.range(0));
  const std::int16_t number = LastReachableRecord(state.range(0));
  SilentScreen screen;
  InstantClock clock;
  bool yes = true;
  for (auto _ : state) {
    events::ResetEvents();
    events::NodePath = node.string();
    eventswitch::RunSwitch(
        {node.string(), number, yes ? eventswitch::Answer::Yes : eventswitch::Answer::No}, screen,
        clock);
    yes = !yes;
  }
}

// The run without the backup: the count, then the record read, switched and written.
void RecordChange(benchmark::State& state) {
  const fs::path& node = Files().Node(state.range(0));
  const std::int16_t number = LastReachableRecord(state.range(0));
  std::int16_t flag = 1;
  for (auto _ : state) {
    events::ResetEvents();
    events::NodePath = node.string();
    events::OpenEvents();
    benchmark::DoNotOptimize(events::EventCount());
    events::CloseEvents();
    events::OpenAndGetEvent(number);
    events::SetFlag0(flag);
    events::PutAndCloseEvent(number);
    flag = static_cast<std::int16_t>(1 - flag);
  }
}

void Backup(benchmark::State& state) {
  const fs::path& node = Files().Node(state.range(0));
  for (auto _ : state) {
    const std::string line = eventswitch::BackUpEvents(node.string());
    if (line != eventswitch::BackupWrittenText) state.SkipWithError(line.c_str());
  }
}

void Spawn(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));  // NOLINT
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + words[0]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(words[0] + " failed");
}

// What a shell would do for the backup: cp, then sync of the copy.
void CpThenSync(benchmark::State& state) {
  const fs::path& node = Files().Node(state.range(0));
  const std::string source = (node / "NWORK" / "EVENTS.DAT").string();
  const std::string target = (node / "NWORK" / "EVENTS.CP").string();
  for (auto _ : state) {
    Spawn({"cp", source, target});
    Spawn({"sync", target});
  }
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("bytes")->Arg(OneRecord)->Arg(MaxRecords)->Arg(SixtyFourMiB);
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(SwitchRun)->Apply(Sizes);
BENCHMARK(RecordChange)->Apply(Sizes);
BENCHMARK(Backup)->Apply(Sizes);
BENCHMARK(CpThenSync)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
