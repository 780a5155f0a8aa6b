// The order of a backup's flushes on the road most hosts take, where the
// copy is made unnamed (O_TMPFILE) and named only for its rename: the built
// program traced (strace -f) on a tmpfs of its own (as root) or in /tmp,
// and its calls checked in order. The copy is flushed (fdatasync) before it
// gets its name (linkat), that name is renamed over EVENTS.001 after, and
// the directory is flushed (fsync) after the rename. Nothing else keeps
// EVENTS.001 whole across a power cut on that road.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/copy.hpp"
#include "stress/switch_process.hpp"
#include "support/detached_run.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* Strace = "/usr/bin/strace";

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Succeeded(const std::string& line) { return line.ends_with(" = 0"); }

// The index of the first line from `from` on that holds every one of parts
// and succeeded; lines.size() when there is none.
std::size_t Find(const std::vector<std::string>& lines, std::size_t from,
                 const std::vector<std::string>& parts) {
  for (std::size_t at = from; at < lines.size(); ++at) {
    bool all = Succeeded(lines[at]);
    for (const std::string& part : parts) all = all && lines[at].find(part) != std::string::npos;
    if (all) return at;
  }
  return lines.size();
}

TEST(FlushOrderTest, OnTheUnnamedFileRoadTheCopyIsFlushedBeforeItIsNamedAndRenamed) {
  if (!fs::exists(Strace)) GTEST_SKIP() << "needs strace (scripts/install-deps installs it)";
  const testsupport::TempDir dir("eventswitch-flush");
  fs::path base = dir.Path();
  struct Unmount {
    fs::path mount;
    ~Unmount() {
      if (!mount.empty()) ::umount2(mount.c_str(), MNT_DETACH);
    }
  } unmount;
  if (testsupport::IsRoot()) {
    base = dir.Path() / "tmpfs";
    fs::create_directory(base);
    ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0755"), 0) << "mount tmpfs";
    unmount.mount = base;
  }
  const fs::path node = testsupport::MakeNode(base, testsupport::PatternRecords(4, 0x00));
  const fs::path trace = dir.Path() / "trace";
  const fs::path shown = dir.Path() / "shown";
  testsupport::WriteBytes(shown, "");
  const int status = testsupport::RunDetached(
      Strace,
      {"-f", "-o", trace.string(), "-e", "trace=openat,fdatasync,fsync,linkat,renameat,renameat2",
       // The sanitizers' leak check cannot run under a tracer.
       "-E", "ASAN_OPTIONS=detect_leaks=0", stress::Program, node.string(), "2", "YES"},
      shown.string());
  ASSERT_EQ(status, 0) << testsupport::ReadBytes(shown);
  ASSERT_NE(testsupport::ReadBytes(shown).find("Backup written"), std::string::npos)
      << testsupport::ReadBytes(shown);

  const std::vector<std::string> lines = Lines(trace);
  std::size_t created = lines.size();
  for (std::size_t at = 0; at < lines.size() && created == lines.size(); ++at) {
    if (lines[at].find("O_TMPFILE") != std::string::npos &&
        lines[at].find(" = ") != std::string::npos &&
        lines[at].find(" = -1") == std::string::npos) {
      created = at;
    }
  }
  if (created == lines.size()) {
    ASSERT_TRUE(testsupport::IsRoot()) << "no unnamed copy on a tmpfs";
    GTEST_SKIP() << "needs root: /tmp here makes no unnamed files, and mounting a tmpfs needs root";
  }
  const std::string copy = lines[created].substr(lines[created].rfind(" = ") + 3);
  const std::string name = "\"" + std::string(platform::CopyNamePrefix);
  const std::size_t flushed = Find(lines, created, {"fdatasync(" + copy + ")"});
  const std::size_t named = Find(lines, created, {"linkat(", name});
  const std::size_t renamed = Find(lines, created, {"renameat", name, "\"EVENTS.001\""});
  const std::size_t directoryFlushed = Find(lines, renamed, {"fsync("});
  std::string calls;
  for (std::size_t at = created; at < lines.size(); ++at) calls += lines[at] + "\n";
  ASSERT_LT(flushed, lines.size()) << "the copy is never flushed:\n" << calls;
  ASSERT_LT(named, lines.size()) << "the copy is never named:\n" << calls;
  ASSERT_LT(renamed, lines.size()) << "the copy is never renamed:\n" << calls;
  EXPECT_LT(flushed, named) << "the copy is named before it is flushed:\n" << calls;
  EXPECT_LT(named, renamed) << calls;
  EXPECT_LT(directoryFlushed, lines.size()) << "the directory is not flushed after the rename:\n"
                                            << calls;
}

}  // namespace
