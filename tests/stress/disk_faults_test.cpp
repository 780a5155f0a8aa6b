// The built program on file systems that fill up and hosts that fail. A
// record write that does not fit is error 61 and leaves EVENTS.DAT as it
// was; a backup that does not fit keeps the former EVENTS.001, leaves no
// space taken and the run goes on. Each host condition of the error table
// that can be brought about here is, and shows its number.
//
// Mounting (a tmpfs, a read-only bind mount, a FUSE file system) needs
// root, as CI runs; without it the tests of those cases skip, saying so. The
// full file system has a second form that needs no privilege: a file size
// limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stress/faulty_node.hpp"
#include "stress/switch_process.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"
#include "switch/switch_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PatternRecords;
using testsupport::ReadBytes;

constexpr std::size_t Page = 4096;
const std::string FormerBackup = "the former backup";

using testsupport::IsRoot;

// A file system mounted for the test and gone with it.
class Mount {
 public:
  Mount(const fs::path& target, const char* source, const char* type, unsigned long flags,
        const std::string& options)
      : target_(target) {
    fs::create_directories(target);
    if (::mount(source, target.c_str(), type, flags, options.c_str()) != 0) {
      throw std::runtime_error("mount " + target.string() + ": " + std::strerror(errno));
    }
  }
  ~Mount() { ::umount2(target_.c_str(), MNT_DETACH); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  fs::path target_;
};

// Fills the file system holding directory to its last page, in a file named FILLER.
void Fill(const fs::path& directory) {
  const int file = ::open((directory / "FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const std::string page(Page, 'f');
  while (::write(file, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  ::close(file);
}

unsigned long long FreeBlocks(const fs::path& directory) {
  struct statvfs status {};
  EXPECT_EQ(::statvfs(directory.c_str(), &status), 0);
  return status.f_bfree;
}

std::string Shown(const std::string& backupLine, const std::string& end) {
  return "\n\n" + std::string(eventswitch::BackingUpText) + "\n\n" + backupLine + "\n" + end;
}

enum class Filled { Tmpfs, FileSizeLimit };
enum class Short { RecordWrite, Backup };

struct FullCase {
  const char* name;
  Filled filled;
  Short what;
};

// A record write that does not fit is error 61; a backup that does not fit
// is told, and the run goes on.
void CheckFullCases(const std::vector<FullCase>& cases) {
  constexpr int Records = 256;
  // Each run is started first and checked afterwards, so their pauses overlap.
  struct Started {
    const FullCase* c;
    std::unique_ptr<testsupport::TempDir> dir;
    std::unique_ptr<Mount> mount;
    fs::path nwork;
    std::string events;
    int number;
    unsigned long long freeBefore;
    std::unique_ptr<stress::SwitchProcess> run;
  };
  std::vector<Started> runs;
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    Started s{&c, std::make_unique<testsupport::TempDir>(), nullptr, {}, {}, 0, 0, nullptr};
    fs::path base = s.dir->Path();
    std::vector<stress::Limit> limits;
    if (c.filled == Filled::Tmpfs) {
      base /= "tmpfs";
      s.mount = std::make_unique<Mount>(base, "tmpfs", "tmpfs", 0, "size=1m");
    } else {
      limits.push_back({RLIMIT_FSIZE, 32 * 1024});
    }
    // On the tmpfs a record write needs space only where the file has a hole:
    // there the file holds its first page and is sparse after it.
    const bool sparse = c.filled == Filled::Tmpfs && c.what == Short::RecordWrite;
    s.events = PatternRecords(Records, 0x00);
    if (sparse) s.events.replace(Page, std::string::npos, s.events.size() - Page, '\0');
    s.nwork = testsupport::MakeNode(base, sparse ? s.events.substr(0, Page) : s.events) / "NWORK";
    fs::resize_file(s.nwork / "EVENTS.DAT", s.events.size());
    testsupport::WriteBytes(s.nwork / "EVENTS.001", FormerBackup);
    if (c.filled == Filled::Tmpfs) {
      Fill(base);
      // Room for part of a backup only.
      if (c.what == Short::Backup)
        fs::resize_file(base / "FILLER", fs::file_size(base / "FILLER") - 4 * Page);
    }
    // Record 200 lies past the size limit and in the hole; record 5 in the written first page.
    s.number = c.what == Short::RecordWrite ? 200 : 5;
    s.freeBefore = FreeBlocks(s.nwork);
    s.run = std::make_unique<stress::SwitchProcess>(
        std::vector<std::string>{s.nwork.parent_path().string(), std::to_string(s.number), "YES"},
        limits);
    runs.push_back(std::move(s));
  }
  for (Started& s : runs) {
    SCOPED_TRACE(s.c->name);
    const int status = s.run->Wait();
    const std::string cause = std::strerror(s.c->filled == Filled::Tmpfs ? ENOSPC : EFBIG);
    const std::string backupLine =
        std::string(eventswitch::BackupFailedText) + "copying stopped (" + cause + ")";
    std::string events = s.events;
    if (s.c->what == Short::RecordWrite) {
      EXPECT_EQ(status, 1);
      // Without a terminal the report is followed by the log line naming the file.
      EXPECT_EQ(s.run->Shown(),
                Shown(backupLine, "Error 61 at pgm-ctr: 9\neventswitch: " +
                                      (s.nwork / "EVENTS.DAT").string() + ": " + cause + "\n"));
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(s.run->Shown(),
                Shown(backupLine, "\n" + std::string(eventswitch::EventChangedText) + "\n"));
      events[static_cast<std::size_t>(s.number - 1) * 256 + 21] = 0x01;
    }
    EXPECT_TRUE(ReadBytes(s.nwork / "EVENTS.DAT") == events);
    EXPECT_EQ(ReadBytes(s.nwork / "EVENTS.001"), FormerBackup);
    EXPECT_EQ(testsupport::SortedEntries(s.nwork),
              (std::vector<std::string>{"EVENTS.001", "EVENTS.DAT"}));
    // The unfinished copy took space only while it was being written.
    if (s.mount) {
      EXPECT_EQ(FreeBlocks(s.nwork), s.freeBefore);
    }
  }
}

TEST(FullFileSystemTest, ARecordThatDoesNotFitIsError61AndABackupThatDoesNotFitIsToldAndSkipped) {
  CheckFullCases({
      {"file size limit, record write", Filled::FileSizeLimit, Short::RecordWrite},
      {"file size limit, backup", Filled::FileSizeLimit, Short::Backup},
  });
}

TEST(FullFileSystemTest, OnAFullTmpfsTheSameHoldsAndTheUnfinishedCopyFreesItsSpace) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: mounting a tmpfs";
  CheckFullCases({
      {"tmpfs full, record write", Filled::Tmpfs, Short::RecordWrite},
      {"tmpfs full, backup", Filled::Tmpfs, Short::Backup},
  });
}

// One way of making the host fail: the node it is set up in, what holds
// while the program runs, what is done to it meanwhile, and EVENTS.DAT's
// bytes as they are now.
struct Scene {
  fs::path node;
  testsupport::RunOptions options;
  std::function<std::shared_ptr<void>()> holdDuringRun = [] { return nullptr; };
  std::function<void(testsupport::ProgramProcess&)> duringRun = [](testsupport::ProgramProcess&) {};
  std::function<std::string()> events;
  std::vector<std::shared_ptr<void>> keep;  ///< what must outlive the run
};

struct HostCase {
  const char* condition;
  bool needsRoot;
  std::function<Scene(const fs::path& base)> make;
  std::string report;
};

Scene OnDisk(const fs::path& base, std::size_t records) {
  Scene scene;
  scene.node = testsupport::MakeNode(base, PatternRecords(static_cast<int>(records), 0x00));
  const fs::path file = scene.node / "NWORK" / "EVENTS.DAT";
  scene.events = [file] { return fs::exists(file) ? ReadBytes(file) : std::string("none"); };
  return scene;
}

Scene OnFaultyFileSystem(const fs::path& base, stress::FaultAt at, int hostError) {
  Scene scene;
  scene.node = base / "faulty";
  fs::create_directories(scene.node);
  auto node =
      std::make_shared<stress::FaultyNode>(scene.node, PatternRecords(3, 0x00), at, hostError);
  scene.events = [node] { return node->Events(); };
  scene.keep.push_back(node);
  return scene;
}

// Holds a write lease on file in a child process until the returned keeper
// goes: a lease is the lock Linux has that refuses other programs' opens.
// Opening the file meanwhile, even to read it, waits for the lease. The
// kernel refuses the lease (EAGAIN) while any other descriptor has the file
// open, as one that is closing may still have for an instant: it is tried
// again every 10 ms for up to 10 s.
std::shared_ptr<void> HoldLease(const fs::path& file) {
  int ready[2];
  int done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::signal(SIGIO, SIG_IGN);  // the notice that someone wants the file
    ::close(done[1]);
    const int descriptor = ::open(file.c_str(), O_WRONLY);
    int error = descriptor >= 0 ? EAGAIN : errno;
    for (int tries = 0; descriptor >= 0 && error == EAGAIN && tries < 1000; ++tries) {
      error = ::fcntl(descriptor, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
      if (error == EAGAIN) ::usleep(10'000);
    }
    [[maybe_unused]] const ssize_t told = ::write(ready[1], &error, sizeof error);
    char end = 0;
    [[maybe_unused]] const ssize_t ended = ::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  int error = EIO;  // what a holder that ended without a word is taken to have met
  [[maybe_unused]] const ssize_t got = ::read(ready[0], &error, sizeof error);
  ::close(ready[0]);
  if (error != 0) {
    throw std::runtime_error("cannot take a lease on " + file.string() + ": " +
                             std::strerror(error));
  }
  return std::shared_ptr<void>(nullptr, [holder, end = done[1]](void*) {
    ::close(end);
    ::waitpid(holder, nullptr, 0);
  });
}

std::vector<HostCase> HostCases() {
  using stress::FaultAt;
  return {
      {"no free file handle (the limit lowered at the backup's rename)", false,
       [](const fs::path& base) {
         Scene scene = OnDisk(base, 3);
         // The sanitizer build's own checks need descriptors this case leaves
         // none of: UBSan looks at an object behind a virtual call through a
         // pipe, and would report a false "invalid vptr"; the leak check at the
         // end reads /proc. Both are off for this run alone.
         testsupport::WriteBytes(base / "ubsan.supp", "vptr:*\n");
         scene.options.environment = {
             "UBSAN_OPTIONS=suppressions=" + (base / "ubsan.supp").string(),
             "ASAN_OPTIONS=detect_leaks=0"};
         // Stopped where the copy is finished and the event file not yet
         // opened for the change, the run is left its open descriptors only.
         scene.options.traced = true;
         scene.duringRun = [](testsupport::ProgramProcess& run) {
           run.RunToCall({SYS_rename, SYS_renameat, SYS_renameat2});
           const rlimit none{3, 3};  // standard input, output and error
           ASSERT_EQ(::prlimit(run.Pid(), RLIMIT_NOFILE, &none, nullptr), 0);
           run.Untrace();
         };
         return scene;
       },
       "Error 67 at pgm-ctr: 6"},  // finding the name takes no descriptor; opening it does
      {"the file locked by another program (a write lease)", false,
       [](const fs::path& base) {
         Scene scene = OnDisk(base, 3);
         const fs::path file = scene.node / "NWORK" / "EVENTS.DAT";
         scene.holdDuringRun = [file] { return HoldLease(file); };
         return scene;
       },
       "Error 70 at pgm-ctr: 6"},
      {"a read-only file system", true,
       [](const fs::path& base) {
         Scene scene;
         fs::create_directories(base / "writable" / "NWORK");
         scene.node = base / "read-only";
         auto bind =
             std::make_shared<Mount>(scene.node, (base / "writable").c_str(), nullptr, MS_BIND, "");
         if (::mount(nullptr, scene.node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                     nullptr) != 0) {
           throw std::runtime_error(std::string("remount read-only: ") + std::strerror(errno));
         }
         scene.keep.push_back(bind);
         const fs::path nwork = base / "writable" / "NWORK";
         scene.events = [nwork] {
           return std::to_string(std::distance(fs::directory_iterator(nwork), {}));
         };
         return scene;
       },
       "Error 70 at pgm-ctr: 5"},
      {"no medium", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Open, ENOMEDIUM); },
       "Error 71 at pgm-ctr: 6"},
      {"a read fault of the disk", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Read, EIO); },
       "Error 72 at pgm-ctr: 8"},
      {"a write fault of the disk", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Write, EIO); },
       "Error 72 at pgm-ctr: 9"},
      {"the disk full, met by the record's write", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Write, ENOSPC); },
       "Error 61 at pgm-ctr: 9"},
      {"a quota reached", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Write, EDQUOT); },
       "Error 61 at pgm-ctr: 9"},
      {"the file too large for the file system", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Write, EFBIG); },
       "Error 61 at pgm-ctr: 9"},
      {"any other failure (a stale file handle)", true,
       [](const fs::path& base) { return OnFaultyFileSystem(base, FaultAt::Open, ESTALE); },
       "Error 57 at pgm-ctr: 6"},
  };
}

// Runs the cases that need root or those that do not.
void CheckHostCases(bool needingRoot) {
  for (const HostCase& c : HostCases()) {
    if (c.needsRoot != needingRoot) continue;
    SCOPED_TRACE(c.condition);
    const testsupport::TempDir dir;
    Scene scene = c.make(dir.Path());
    const std::string before = scene.events();
    std::shared_ptr<void> held = scene.holdDuringRun();
    testsupport::ProgramProcess run(stress::Program, {scene.node.string(), "2", "YES"},
                                    scene.options);
    scene.duringRun(run);
    EXPECT_EQ(run.Wait(), 1);
    held.reset();
    // The report ends the output, or is followed by the one log line that names the path.
    const std::string& shown = run.Shown();
    const std::size_t report = shown.rfind("\n" + c.report + "\n");
    ASSERT_NE(report, std::string::npos) << shown;
    const std::string logLine = shown.substr(report + c.report.size() + 2);
    EXPECT_TRUE(logLine.empty() ||
                (logLine.starts_with("eventswitch: /") && logLine.find('\n') == logLine.size() - 1))
        << shown;
    EXPECT_TRUE(scene.events() == before);
  }
}

TEST(HostErrorTest, EachHostConditionThatCanBeMadeHereShowsItsNumber) { CheckHostCases(false); }

TEST(HostErrorTest, EachHostConditionOnAMountedFileSystemShowsItsNumber) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root: mounting a read-only bind mount and a FUSE file system";
  CheckHostCases(true);
}

}  // namespace

namespace {

// A write that stores fewer bytes than asked is continued; one that stores
// nothing more is a full disk: error 61 at the writing place, and the file
// as it was.
TEST(ShortWriteTest, AShortWriteIsContinuedAndOneThatStoresNothingIsError61) {
  if (const std::string reason = testsupport::fuse::FuseNode::Unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  namespace fuse = testsupport::fuse;
  const struct {
    std::size_t stored;
    int status;
    std::string report;
  } cases[] = {{100, 0, ""}, {0, 1, "Error 61 at pgm-ctr: 9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const testsupport::TempDir dir;
    const std::string events = PatternRecords(3, 0x00);
    fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                     {"NWORK", fuse::Directory()},
                                     {"NWORK/EVENTS.DAT", fuse::File(events)}});
    node.ShortWrite(fuse::Is(fuse::Kind::Write, "NWORK/EVENTS.DAT"), c.stored);
    stress::SwitchProcess run({dir.Path().string(), "2", "YES"});
    EXPECT_EQ(run.Wait(), c.status) << run.Shown();
    std::string expected = events;
    if (c.status == 0) {
      expected[256 + 21] = 0x01;
    } else {
      EXPECT_NE(run.Shown().find("\n" + c.report + "\n"), std::string::npos) << run.Shown();
    }
    EXPECT_EQ(node.Get("NWORK/EVENTS.DAT")->bytes, expected);
  }
}

}  // namespace
