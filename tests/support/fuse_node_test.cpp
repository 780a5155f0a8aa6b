// Checks the FUSE node itself, through the kernel: what each kind of entry
// looks like, the kernel's own permission checks, the record, a look-up
// answered another way, a held operation, and the states of a power cut.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/fuse_node.hpp"
#include "support/open_watch.hpp"
#include "support/privileges.hpp"
#include "support/temp_dir.hpp"

namespace testsupport::fuse {
namespace {

using namespace std::chrono_literals;

// Each test mounts a small tree, drives it with plain system calls, and compares what the calls
// returned with the node's record, its current tree or the states a power cut could leave. Calls
// that must come from another user or process go through RunUnprivileged; the rest are made by the
// test process itself. The node is a local of the test body and the directory a member of the
// fixture, so the node unmounts before the directory is destroyed. Expected sequences and contents
// depend on the exact order of the calls, so a call added in the middle changes what later lines
// must expect.
class FuseNodeTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no body has to check again before
  // it mounts.
  void SetUp() override {
    if (const std::string reason = FuseNode::Unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  }
  // The path must be relative: operator/ drops the left side when the right side is absolute, and
  // the call would then leave the mount.
  std::string At(const std::string& path) const { return (dir_.Path() / path).string(); }
  // The caller owns the node, and destroying it is what frees the directory for another mount.
  std::unique_ptr<FuseNode> Mount(const Tree& tree) {
    return std::make_unique<FuseNode>(dir_.Path(), tree);
  }
  TempDir dir_;
};

// The kinds, operations and paths of the record, as "KIND path result".
std::vector<std::string> Lines(const std::vector<Operation>& operations, pid_t pid) {
  std::vector<std::string> lines;
  for (const Operation& operation : operations) {
    // Look-ups and attribute requests depend on how the kernel walks a path, so listing them would
    // tie the expected lines to the kernel rather than to the calls made. The pid test leaves out
    // operations of other processes.
    if (operation.pid != pid || operation.kind == Kind::Lookup || operation.kind == Kind::GetAttr) {
      continue;
    }
    std::string line = std::string(KindName(operation.kind)) + " " + operation.path;
    // For a link the new name comes first: link("a", "c") reads "LINK c a".
    if (!operation.target.empty()) line += " " + operation.target;
    // A success adds nothing; a failure adds its errno as a number.
    if (operation.result != 0) line += " " + std::to_string(operation.result);
    lines.push_back(line);
  }
  return lines;
}

TEST_F(FuseNodeTest, EachEntryIsWhatTheTreeSaysAndTheKernelChecksItsBits) {
  const auto node = Mount({{"", Directory()},
                           {"d", Directory(0700, 65534, 65534)},
                           {"secret", File("root's", 0600)},
                           {"link", Symlink("secret", 65534, 65534)},
                           {"fifo", Fifo(0640, 12, 34)},
                           {"null", CharDevice(makedev(1, 3))}});
  struct Expected {
    const char* path;
    mode_t mode;
    uid_t owner;
    off_t size;
  };
  // The two sizes of 6 have different sources: the six bytes "root's" in the file, and the length
  // of the target "secret" in the link.
  for (const Expected& e :
       {Expected{"d", S_IFDIR | 0700, 65534, 4096}, Expected{"secret", S_IFREG | 0600, 0, 6},
        Expected{"link", S_IFLNK | 0777, 65534, 6}, Expected{"fifo", S_IFIFO | 0640, 12, 0},
        Expected{"null", S_IFCHR | 0666, 0, 0}}) {
    struct stat status {};
    // With stat the link would be followed and reported as the regular file it names.
    ASSERT_EQ(::lstat(At(e.path).c_str(), &status), 0) << e.path;
    EXPECT_EQ(status.st_mode, e.mode) << e.path;
    EXPECT_EQ(status.st_uid, e.owner) << e.path;
    EXPECT_EQ(status.st_size, e.size) << e.path;
  }
  struct stat device {};
  ASSERT_EQ(::stat(At("null").c_str(), &device), 0);
  EXPECT_EQ(device.st_rdev, makedev(1, 3));
  char target[16] = {};
  // readlink writes no terminator; the zeroed 16-byte buffer supplies the one that EXPECT_STREQ
  // needs after the six characters.
  EXPECT_EQ(::readlink(At("link").c_str(), target, sizeof target), 6);
  EXPECT_STREQ(target, "secret");
  // Another user is refused the 0600 file by the kernel: the node is never asked to open it.
  node->ClearOperations();
  const std::string secret = At("secret");
  // Only a refusal with EACCES gives 0. An open that succeeds, or fails for another reason, gives
  // 1 and fails the test.
  EXPECT_EQ(RunUnprivileged(
                [&] { return ::open(secret.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }),
            0);
  for (const Operation& operation : node->Operations()) EXPECT_NE(operation.kind, Kind::Open);
}

TEST_F(FuseNodeTest, TheRecordKeepsEveryOperationInOrderWithItsResult) {
  const auto node = Mount({{"", Directory()}, {"a", File("old")}, {"b", File("bee")}});
  node->ClearOperations();
  // 0640 passes unchanged through the common umask of 022, so the same bits can be expected in the
  // tree below.
  const int file = ::open(At("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "hello", 5), 5);
  ASSERT_EQ(::fdatasync(file), 0);
  ASSERT_EQ(::close(file), 0);
  // The kernel refuses this one itself, from the name it has just looked up.
  EXPECT_NE(::renameat2(AT_FDCWD, At("new").c_str(), AT_FDCWD, At("a").c_str(), RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EEXIST);
  // After the exchange "a" holds "hello" and "new" holds "old". The link below therefore shares
  // the new bytes, and unlinking "new" removes the old file.
  ASSERT_EQ(::renameat2(AT_FDCWD, At("new").c_str(), AT_FDCWD, At("a").c_str(), RENAME_EXCHANGE),
            0);
  ASSERT_EQ(::link(At("a").c_str(), At("c").c_str()), 0);
  ASSERT_EQ(::symlink("b", At("s").c_str()), 0);
  ASSERT_EQ(::unlink(At("new").c_str()), 0);

  // There were two rename calls but there is one RENAME line, since the refused one never reached
  // the node. The fdatasync shows as FSYNC, and the close as FLUSH and then RELEASE.
  const std::vector<std::string> expected{"CREATE new", "WRITE new",   "FSYNC new",
                                          "FLUSH new",  "RELEASE new", "RENAME new a",
                                          "LINK c a",   "SYMLINK s b", "UNLINK new"};
  // RELEASE is sent after close returns, so it may come a little later.
  ASSERT_TRUE(node->WaitFor(Is(Kind::Unlink, "new"), 5s));
  std::vector<std::string> lines = Lines(node->Operations(), ::getpid());
  EXPECT_EQ(lines, expected);
  const std::vector<Operation> operations = node->Operations();
  const auto write = std::find_if(operations.begin(), operations.end(),
                                  [](const Operation& o) { return o.kind == Kind::Write; });
  ASSERT_NE(write, operations.end());
  EXPECT_EQ(write->data, "hello");
  EXPECT_EQ(write->uid, 0U);
  EXPECT_EQ(write->pid, ::getpid());

  const Tree state = node->State();
  EXPECT_EQ(state.at("a").bytes, "hello");
  EXPECT_EQ(state.at("a").mode, 0640U);
  EXPECT_EQ(state.at("c").bytes, "hello");
  // A tree gives an identity other than 0 only to a file with several names, here "a" and "c"; the
  // equality below would also hold for two zeros, so this check must stay.
  EXPECT_NE(state.at("a").identity, 0U);
  EXPECT_EQ(state.at("a").identity, state.at("c").identity);
  EXPECT_EQ(state.at("s").bytes, "b");
  EXPECT_FALSE(state.contains("new"));
}

TEST_F(FuseNodeTest, ALookUpIsAnsweredAsTheScriptSaysAndAHeldOperationStallsNothingElse) {
  const auto node = Mount({{"", Directory()}, {"name", File("file")}, {"other", File("x")}});
  // Returning nullopt leaves the tree alone, and an entry once put stays. So n = 1 sees the file,
  // n = 2 turns it into a FIFO, and n = 3 still finds that FIFO.
  node->AnswerLookup("name", [](int n) -> std::optional<Entry> {
    if (n == 2) return Fifo();
    return std::nullopt;
  });
  // Looked up by another process than the test's, so the script counts it.
  const std::string name = At("name");
  // The child can report only through its exit value: 1 is a regular file, 2 a FIFO, 3 another
  // type, and 99 a failed lstat.
  auto typeSeenByChild = [&] {
    return RunUnprivileged([&] {
      struct stat status {};
      if (::lstat(name.c_str(), &status) != 0) return 99;
      return S_ISREG(status.st_mode) ? 1 : S_ISFIFO(status.st_mode) ? 2 : 3;
    });
  };
  EXPECT_EQ(typeSeenByChild(), 1);
  EXPECT_EQ(typeSeenByChild(), 2);
  EXPECT_EQ(typeSeenByChild(), 2);

  const int hold = node->Hold(Is(Kind::Fsync, "other"));
  const int file = ::open(At("other").c_str(), O_WRONLY);
  ASSERT_GE(file, 0);
  // The fsync blocks until the hold is released, so it needs a thread of its own.
  auto flushed = std::async(std::launch::async, [file] { return ::fsync(file); });
  // Without this wait the stat below could be answered before the fsync arrived, and would prove
  // nothing about a held operation.
  ASSERT_TRUE(node->WaitHeld(hold, 1, 5s));
  struct stat status {};
  EXPECT_EQ(::stat(At("other").c_str(), &status), 0);  // answered meanwhile
  EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  // The release must come before get(), which would otherwise wait for ever.
  node->Release(hold);
  EXPECT_EQ(flushed.get(), 0);
  ::close(file);
}

TEST_F(FuseNodeTest, APowerCutKeepsWhatWasFlushedAndKeepsOrLosesTheRest) {
  auto node = Mount({{"", Directory()}, {"d", Directory()}, {"f", File("0000")}});
  const int file = ::open(At("f").c_str(), O_WRONLY);
  ASSERT_GE(file, 0);
  // The file goes from "0000" to "1000" here, and to "1200" with the second write, which no fsync
  // follows.
  ASSERT_EQ(::pwrite(file, "1", 1, 0), 1);
  ASSERT_EQ(::fsync(file), 0);
  ASSERT_EQ(::pwrite(file, "2", 1, 1), 1);
  ASSERT_EQ(::close(file), 0);
  const int made = ::open(At("d/new").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::write(made, "n", 1), 1);
  // This makes the byte in the new file last, but not its name, which belongs to the directory
  // "d".
  ASSERT_EQ(::fsync(made), 0);
  ASSERT_EQ(::close(made), 0);

  // The flushed write is always there; the second write and the unflushed name each may be lost.
  const auto now = node->Operations().back().sequence + 1;
  const CutStates cut = node->StatesAfterCut(now);
  // Two changes are open, the second write and the name "d/new", which gives 2 * 2 = 4
  // combinations.
  EXPECT_EQ(cut.combinations, 4U);
  std::set<std::pair<std::string, bool>> seen;
  for (const Tree& state : cut.states) {
    seen.insert({state.at("f").bytes, state.contains("d/new")});
    // Where the name survived its byte must be there too, because the write was flushed on its
    // own.
    if (state.contains("d/new")) {
      EXPECT_EQ(state.at("d/new").bytes, "n");
    }
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{
                      {"1000", false}, {"1000", true}, {"1200", false}, {"1200", true}}));
  // Once the directory is flushed too, the name lasts; the state mounts again.
  const int directory = ::open(At("d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::fsync(directory), 0);
  ::close(directory);
  const CutStates later = node->StatesAfterCut(node->Operations().back().sequence + 1);
  // Ends up as the last of the states; whichever that is, it holds "d/new", which is what the
  // second mount needs.
  Tree kept;
  for (const Tree& state : later.states) {
    EXPECT_TRUE(state.contains("d/new"));
    kept = state;
  }
  // A cut before anything was done is the tree at mount.
  EXPECT_EQ(node->StatesAfterCut(0).states.size(), 1U);
  // Assigning directly would build the second node while the first was still mounted on the same
  // directory.
  node.reset();
  node = Mount(kept);
  char byte = 0;
  const int again = ::open(At("d/new").c_str(), O_RDONLY);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::read(again, &byte, 1), 1);
  EXPECT_EQ(byte, 'n');
  ::close(again);
}

TEST_F(FuseNodeTest, ManyChangesThatMayBeLostAreSampledWithASeed) {
  const auto node = Mount({{"", Directory()}, {"f", File(std::string(14, '0'))}});
  const int file = ::open(At("f").c_str(), O_WRONLY);
  ASSERT_GE(file, 0);
  // Each pwrite is a change of its own, so there are 14 that may be lost, above the exhaustive
  // limit of 12 given below.
  for (off_t at = 0; at < 14; ++at) ASSERT_EQ(::pwrite(file, "1", 1, at), 1);
  ::close(file);
  const std::uint64_t end = node->Operations().back().sequence + 1;
  // The options are, in order, no seen files, exhaustive up to 12, a sample of 100, and seed 7.
  // Trying everything would take 2^14 = 16384 replays.
  const CutStates cut = node->StatesAfterCut(end, {{}, 12, 100, 7});
  EXPECT_EQ(cut.combinations, 100U);
  std::set<std::string> contents;
  for (const Tree& state : cut.states) contents.insert(state.at("f").bytes);
  // Only the bytes of "f" can differ here, so two states with equal contents would mean a
  // duplicate was returned.
  EXPECT_EQ(contents.size(), cut.states.size());
  EXPECT_TRUE(contents.contains(std::string(14, '0')));
  EXPECT_TRUE(contents.contains(std::string(14, '1')));
  // Beyond the two fixed draws, 98 random ones among 16384 outcomes give about 0.3 expected
  // repeats, so 90 leaves ample room.
  EXPECT_GT(contents.size(), 90U);
  EXPECT_EQ(node->StatesAfterCut(end, {{}, 12, 100, 7}).states, cut.states);
}

TEST_F(FuseNodeTest, AnOpenWatchSeesAFifoOpenedButNotAPathDescriptor) {
  const auto node = Mount({{"", Directory()}, {"fifo", Fifo()}, {"file", File("x")}});
  // The watch has to exist before the opens it is to report.
  OpenWatch watch({dir_.Path()});
  const int path = ::open(At("fifo").c_str(), O_PATH);
  ASSERT_GE(path, 0);
  ::close(path);
  EXPECT_TRUE(watch.Opened().empty());
  // O_NONBLOCK lets a read-only open of a FIFO return at once although nothing has it open for
  // writing.
  const int fifo = ::open(At("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  ::close(fifo);
  EXPECT_EQ(watch.Opened(), std::vector<std::string>{At("fifo")});
  // The kernel opened it: the node was never asked.
  for (const Operation& operation : node->Operations()) EXPECT_NE(operation.kind, Kind::Open);
}

}  // namespace
}  // namespace testsupport::fuse
