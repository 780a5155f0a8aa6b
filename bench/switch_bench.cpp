// The backup of a switch run, in-process, set beside what a shell would do
// for it (cp, then sync of the copy, which fsyncs it) on the same file: on
// dense event files and on sparse ones (4 KiB of data, the rest a hole) of
// 64 MiB and 1 GiB. The backup is the one cost of a run that grows with the
// file; the record change (count, read, write and flush one record) is
// measured on the same files to show that it does not.
//
// The flush of the change, on a file of the sample's size: the same steps
// through the object interface, once closed with Close(), which flushes the
// written record (fdatasync) as a run does, and once left to the destructor,
// which closes without flushing. The difference is what the flush costs on
// the file system of $TMPDIR.
//
// Beside the times, the backup and cp + sync count the blocks they write
// (the kernel's ru_oublock of the process, or of the children for cp and
// sync), a figure that does not move with the machine's load.
//
// The price of sharing the file: the library's calls with their record
// locks and the look that the file is still the one NWORK names, beside the
// same work done with the host calls alone, as the library did it before it
// took locks (a count by fstat, then pread or pwrite): the switch's change
// (the flag byte read and written alone under a shared lock, against the
// whole record read and written back), a tight loop reading one record, and
// reading a file front to back in blocks of 256 records, one lock a block.
// None is flushed, so the difference is the locks' alone. The Sharing
// functions are kept out of line so that callgrind can count each one's
// instructions (--toggle-collect).
//
// The library's cost beside the lock taken by hand: a one-record read, a
// write and an update through the library, each beside the same call made
// with the host calls alone under the same record lock and after the same
// look at the name (the Cost benchmarks).
//
// Files are made under $TMPDIR (or /tmp), on the file system the numbers
// are wanted for, and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "events/events.hpp"
#include "events/shared_state.hpp"
#include "switch/switch_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t SixtyFourMiB = std::int64_t{64} << 20;
constexpr std::int64_t OneGiB = std::int64_t{1} << 30;
constexpr std::int64_t SparseData = 4096;
constexpr std::int64_t SampleBytes = 1024;

enum class Layout : std::int64_t { Dense = 0, Sparse = 1 };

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

  // A node whose EVENTS.DAT has bytes bytes, made once per size and layout:
  // written through, or 4 KiB of data followed by a hole to the end.
  const fs::path& Node(std::int64_t bytes, Layout layout) {
    const auto key = std::make_pair(bytes, layout);
    auto found = nodes_.find(key);
    if (found != nodes_.end()) return found->second;
    const fs::path node =
        path_ / ("node" + std::to_string(bytes) + (layout == Layout::Sparse ? "sparse" : "dense"));
    fs::create_directories(node / "NWORK");
    const fs::path file = node / "NWORK" / "EVENTS.DAT";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      const std::int64_t written = layout == Layout::Sparse ? SparseData : bytes;
      for (std::int64_t left = written; left > 0; left -= static_cast<std::int64_t>(block.size())) {
        out.write(block.data(),
                  std::min<std::streamsize>(left, static_cast<std::streamsize>(block.size())));
      }
      if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    fs::resize_file(file, static_cast<std::uintmax_t>(bytes));
    return nodes_.emplace(key, node).first->second;
  }

 private:
  fs::path path_;
  std::map<std::pair<std::int64_t, Layout>, fs::path> nodes_;
};

Scratch& Files() {
  static Scratch scratch;
  return scratch;
}

const fs::path& NodeOf(const benchmark::State& state) {
  return Files().Node(state.range(0), static_cast<Layout>(state.range(1)));
}

std::int16_t LastReachableRecord(std::int64_t bytes) {
  return static_cast<std::int16_t>(std::min<std::int64_t>(bytes / 256, 32767));
}

// The run without the backup: the count, then the record read, switched,
// written and flushed.
void RecordChange(benchmark::State& state) {
  const fs::path& node = NodeOf(state);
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

enum class Ending { Flushed, NotFlushed };

// The change as a run makes it, on a node found once: open, count, read,
// switch Flag0, write; then closed with the flush, or without it.
void RecordEndingSo(benchmark::State& state, Ending ending) {
  const events::EventNode node(Files().Node(SampleBytes, Layout::Dense).string());
  const std::int32_t number = static_cast<std::int32_t>(SampleBytes / 256);
  std::int16_t flag = 1;
  for (auto _ : state) {
    events::EventFile file(node, events::Missing::Fail);
    benchmark::DoNotOptimize(file.Count());
    events::EventRecord record{};
    if (!file.Read(number, record)) state.SkipWithError("no such record");
    record.SetFlag0(flag);
    if (!file.Write(number, record)) state.SkipWithError("not written");
    if (ending == Ending::Flushed) file.Close();
    flag = static_cast<std::int16_t>(1 - flag);
  }
}

void RecordFlushed(benchmark::State& state) { RecordEndingSo(state, Ending::Flushed); }
void RecordNotFlushed(benchmark::State& state) { RecordEndingSo(state, Ending::NotFlushed); }

// The blocks written so far by this process, or by its children reaped.
long BlocksWritten(int who) {
  rusage usage{};
  if (::getrusage(who, &usage) != 0) throw std::runtime_error("getrusage");
  return usage.ru_oublock;
}

void CountBlocks(benchmark::State& state, long blocks) {
  state.counters["blocks"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}

void Backup(benchmark::State& state) {
  const fs::path& node = NodeOf(state);
  const long before = BlocksWritten(RUSAGE_SELF);
  for (auto _ : state) {
    const std::string line = eventswitch::BackUpEvents(events::EventNode(node.string()));
    if (line != eventswitch::BackupWrittenText) state.SkipWithError(line.c_str());
  }
  CountBlocks(state, BlocksWritten(RUSAGE_SELF) - before);
}

// The host calls alone on the event file of the node, opened once.
class PlainFile {
 public:
  explicit PlainFile(const fs::path& node)
      : descriptor_(::open((node / "NWORK" / "EVENTS.DAT").c_str(), O_RDWR | O_CLOEXEC)) {
    if (descriptor_ < 0) throw std::runtime_error("cannot open the event file of " + node.string());
  }
  ~PlainFile() { ::close(descriptor_); }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  [[nodiscard]] std::int64_t Records() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) throw std::runtime_error("fstat");
    return status.st_size / 256;
  }
  [[nodiscard]] int Descriptor() const { return descriptor_; }
  void ReadAt(std::int64_t offset, void* bytes, std::size_t size) const {
    if (::pread(descriptor_, bytes, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
      throw std::runtime_error("pread");
  }
  void WriteAt(std::int64_t offset, const void* bytes, std::size_t size) const {
    if (::pwrite(descriptor_, bytes, size, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(size))
      throw std::runtime_error("pwrite");
  }

 private:
  int descriptor_;
};

// The switch's change before the locks: count, read the record, switch
// Flag0, then (the length taken again) write the whole record back.
[[gnu::noinline]] void SharingChangeFormerStep(const PlainFile& file, std::int64_t n,
                                               std::int16_t flag) {
  if (n > file.Records()) throw std::runtime_error("no such record");
  events::EventRecord record{};
  file.ReadAt((n - 1) * 256, &record, sizeof record);
  record.SetFlag0(flag);
  benchmark::DoNotOptimize(file.Records());
  file.WriteAt((n - 1) * 256, &record, sizeof record);
}

[[gnu::noinline]] void SharingChangeLockedStep(events::EventFile& file, std::int64_t n,
                                               std::int16_t flag) {
  if (!file.SwitchFlag0(n, flag)) throw std::runtime_error("no such record");
}

[[gnu::noinline]] void SharingReadFormerStep(const PlainFile& file, std::int64_t n,
                                             events::EventRecord& record) {
  if (n <= file.Records()) file.ReadAt((n - 1) * 256, &record, sizeof record);
}

[[gnu::noinline]] void SharingReadLockedStep(const events::EventFile& file, std::int32_t n,
                                             events::EventRecord& record) {
  file.Read(n, record);
}

void SharingChangeFormer(benchmark::State& state) {
  const PlainFile file(Files().Node(SampleBytes, Layout::Dense));
  std::int16_t flag = 1;
  for (auto _ : state) {
    SharingChangeFormerStep(file, SampleBytes / 256, flag);
    flag = static_cast<std::int16_t>(1 - flag);
  }
}

void SharingChangeLocked(benchmark::State& state) {
  events::EventFile file(Files().Node(SampleBytes, Layout::Dense).string(), events::Missing::Fail);
  std::int16_t flag = 1;
  for (auto _ : state) {
    SharingChangeLockedStep(file, SampleBytes / 256, flag);
    flag = static_cast<std::int16_t>(1 - flag);
  }
}

void SharingReadFormer(benchmark::State& state) {
  const PlainFile file(Files().Node(SampleBytes, Layout::Dense));
  events::EventRecord record{};
  std::int64_t n = 0;
  for (auto _ : state) {
    SharingReadFormerStep(file, n % (SampleBytes / 256) + 1, record);
    benchmark::DoNotOptimize(record);
    ++n;
  }
}

void SharingReadLocked(benchmark::State& state) {
  const events::EventFile file(Files().Node(SampleBytes, Layout::Dense).string(),
                               events::Missing::Fail, events::Access::ReadOnly);
  events::EventRecord record{};
  std::int32_t n = 0;
  for (auto _ : state) {
    SharingReadLockedStep(file, n % static_cast<std::int32_t>(SampleBytes / 256) + 1, record);
    benchmark::DoNotOptimize(record);
    ++n;
  }
}

// One pass over the file in blocks of 256 records.
void SharingBlocksFormer(benchmark::State& state) {
  const PlainFile file(Files().Node(state.range(0), Layout::Dense));
  std::vector<events::EventRecord> block(256);
  const std::size_t blockBytes = block.size() * sizeof(events::EventRecord);
  for (auto _ : state) {
    for (std::int64_t at = 0; at < state.range(0); at += static_cast<std::int64_t>(blockBytes)) {
      file.ReadAt(at, block.data(), blockBytes);
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void SharingBlocksLocked(benchmark::State& state) {
  const events::EventFile file(Files().Node(state.range(0), Layout::Dense).string(),
                               events::Missing::Fail, events::Access::ReadOnly);
  std::vector<events::EventRecord> block(256);
  for (auto _ : state) {
    for (std::int64_t first = 1; file.ReadRecords(first, block) != 0;
         first += static_cast<std::int64_t>(block.size())) {
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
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
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + words[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(words[0] + " failed");
}

// What a shell would do for the backup: cp, then sync of the copy.
void CpThenSync(benchmark::State& state) {
  const fs::path& node = NodeOf(state);
  const std::string source = (node / "NWORK" / "EVENTS.DAT").string();
  const std::string target = (node / "NWORK" / "EVENTS.CP").string();
  const long before = BlocksWritten(RUSAGE_CHILDREN);
  for (auto _ : state) {
    Spawn({"cp", source, target});
    Spawn({"sync", target});
  }
  CountBlocks(state, BlocksWritten(RUSAGE_CHILDREN) - before);
}

// The library's cost beside a lock taken by hand: the same call made with
// the host calls alone, under the same open file description lock of the
// record and after the same look that NWORK's name still leads to the open
// file, the way a careful program would make it without the library.
class HandLockedFile {
 public:
  explicit HandLockedFile(const fs::path& node)
      : directory_(::open((node / "NWORK").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        file_(node) {
    struct stat status {};
    if (directory_ < 0 || ::fstat(file_.Descriptor(), &status) != 0) {
      throw std::runtime_error("cannot open " + node.string());
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  ~HandLockedFile() { ::close(directory_); }
  HandLockedFile(const HandLockedFile&) = delete;
  HandLockedFile& operator=(const HandLockedFile&) = delete;

  // Locks record n for type (F_RDLCK, F_WRLCK, F_UNLCK), looks at the name
  // when locking, and throws where either fails.
  void Lock(short type, std::int64_t n) const {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>((n - 1) * 256);
    lock.l_len = 256;
    if (::fcntl(file_.Descriptor(), F_OFD_SETLK, &lock) != 0) throw std::runtime_error("fcntl");
    if (type == F_UNLCK) return;
    struct stat named {};
    if (::fstatat(directory_, "EVENTS.DAT", &named, 0) != 0 || named.st_dev != device_ ||
        named.st_ino != inode_) {
      throw std::runtime_error("EVENTS.DAT was removed or replaced");
    }
  }
  [[nodiscard]] const PlainFile& File() const { return file_; }

 private:
  int directory_;
  PlainFile file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

[[gnu::noinline]] void CostReadByHandStep(const HandLockedFile& file, std::int64_t n,
                                          events::EventRecord& record) {
  file.Lock(F_RDLCK, n);
  file.File().ReadAt((n - 1) * 256, &record, sizeof record);
  file.Lock(F_UNLCK, n);
}

[[gnu::noinline]] void CostWriteByHandStep(const HandLockedFile& file, std::int64_t n,
                                           const events::EventRecord& record) {
  file.Lock(F_WRLCK, n);
  file.File().WriteAt((n - 1) * 256, &record, sizeof record);
  file.Lock(F_UNLCK, n);
}

[[gnu::noinline]] void CostUpdateByHandStep(const HandLockedFile& file, std::int64_t n) {
  file.Lock(F_WRLCK, n);
  events::EventRecord record{};
  file.File().ReadAt((n - 1) * 256, &record, sizeof record);
  record.Reserved[0] ^= 1;
  file.File().WriteAt((n - 1) * 256, &record, sizeof record);
  file.Lock(F_UNLCK, n);
}

void CostReadLibrary(benchmark::State& state) {
  const events::EventFile file(Files().Node(SampleBytes, Layout::Dense).string(),
                               events::Missing::Fail);
  events::EventRecord record{};
  for (auto _ : state) {
    if (!file.Read(1, record)) state.SkipWithError("no such record");
    benchmark::DoNotOptimize(record);
  }
}

void CostReadByHand(benchmark::State& state) {
  const HandLockedFile file(Files().Node(SampleBytes, Layout::Dense));
  events::EventRecord record{};
  for (auto _ : state) {
    CostReadByHandStep(file, 1, record);
    benchmark::DoNotOptimize(record);
  }
}

void CostWriteLibrary(benchmark::State& state) {
  events::EventFile file(Files().Node(SampleBytes, Layout::Dense).string(), events::Missing::Fail);
  events::EventRecord record{};
  file.Read(1, record);
  for (auto _ : state) {
    if (!file.Write(1, record)) state.SkipWithError("not written");
  }
}

void CostWriteByHand(benchmark::State& state) {
  const HandLockedFile file(Files().Node(SampleBytes, Layout::Dense));
  events::EventRecord record{};
  file.File().ReadAt(0, &record, sizeof record);
  for (auto _ : state) CostWriteByHandStep(file, 1, record);
}

void CostUpdateLibrary(benchmark::State& state) {
  events::EventFile file(Files().Node(SampleBytes, Layout::Dense).string(), events::Missing::Fail);
  for (auto _ : state) {
    if (!file.Update(1, [](events::EventRecord& record) { record.Reserved[0] ^= 1; })) {
      state.SkipWithError("no such record");
    }
  }
}

void CostUpdateByHand(benchmark::State& state) {
  const HandLockedFile file(Files().Node(SampleBytes, Layout::Dense));
  for (auto _ : state) CostUpdateByHandStep(file, 1);
}

// Each Cost benchmark timed, and run a fixed 1,000 and 11,000 times
// ("CostReadLibrary/iterations:1000"), so that strace counts one call's
// system calls by the difference.
[[maybe_unused]] const bool CostRegistered = [] {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> costs[] = {
      {"CostReadLibrary", CostReadLibrary},     {"CostReadByHand", CostReadByHand},
      {"CostWriteLibrary", CostWriteLibrary},   {"CostWriteByHand", CostWriteByHand},
      {"CostUpdateLibrary", CostUpdateLibrary}, {"CostUpdateByHand", CostUpdateByHand}};
  for (const auto& [name, function] : costs) {
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    for (const int iterations : {1000, 11000}) {
      benchmark::RegisterBenchmark(name, function)->Iterations(iterations);
    }
  }
  return true;
}();

void EventFiles(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"bytes", "sparse"});
  for (const std::int64_t bytes : {SixtyFourMiB, OneGiB}) {
    for (const Layout layout : {Layout::Dense, Layout::Sparse}) {
      benchmark->Args({bytes, static_cast<std::int64_t>(layout)});
    }
  }
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Backup)->Apply(EventFiles);
BENCHMARK(CpThenSync)->Apply(EventFiles);
BENCHMARK(RecordChange)->Apply(EventFiles);
BENCHMARK(RecordFlushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RecordNotFlushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SharingChangeFormer)->Unit(benchmark::kMicrosecond);
BENCHMARK(SharingChangeLocked)->Unit(benchmark::kMicrosecond);
BENCHMARK(SharingReadFormer)->Unit(benchmark::kMicrosecond);
BENCHMARK(SharingReadLocked)->Unit(benchmark::kMicrosecond);
BENCHMARK(SharingBlocksFormer)
    ->ArgName("bytes")
    ->Arg(SixtyFourMiB)
    ->Arg(OneGiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SharingBlocksLocked)
    ->ArgName("bytes")
    ->Arg(SixtyFourMiB)
    ->Arg(OneGiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
