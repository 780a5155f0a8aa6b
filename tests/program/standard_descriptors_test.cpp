// The built program started with standard descriptors closed. A closed
// descriptor must not become the event file's, or a fatal report written "on
// the screen" would land over record 1: each case leaves EVENTS.DAT exactly
// as it must be. A shell closes the descriptors and sets limits, then execs
// the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program/program_test.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace programtest;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::RunOptions;
using testsupport::TerminalSession;

constexpr int Records = 5;
constexpr std::uintmax_t TwoGiB = std::uintmax_t{2} << 30;

// The first count bytes of a file that may be too large to read whole.
std::string Prefix(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

struct ClosedCase {
  std::string name;
  std::string shell;  ///< run by sh before "exec PROGRAM NODE EVENT YES" + redirections
  std::string redirections;
  int event;
  int status;
  bool unprivileged = false;
  std::uintmax_t length = Records * 256;  ///< EVENTS.DAT's length before the run
  std::uint8_t permissions = 0;           ///< EVENTS.DAT's mode bits, 0 to keep them
};

class StandardDescriptorsTest : public ProgramTest {
 protected:
  void SetUp() override {
    node_ = MakeNode(PatternRecords(Records, 0x00));
    // A copy that an unprivileged user can run wherever the build tree lies.
    program_ = dir_.Path() / "eventswitch";
    fs::copy_file(Program, program_);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  fs::path EventFile() const { return node_ / "NWORK" / "EVENTS.DAT"; }
  std::vector<std::string> ShellArguments(const ClosedCase& c) const {
    return {"-c", c.shell + " exec \"$0\" \"$1\" \"$2\" YES " + c.redirections, program_.string(),
            node_.string(), std::to_string(c.event)};
  }
  // EVENTS.DAT as it must be: unchanged after a failure, event switched after success.
  void ExpectEventFile(const ClosedCase& c) const {
    fs::permissions(EventFile(), fs::perms::owner_read | fs::perms::owner_write);
    std::string expected = PatternRecords(Records, 0x00);
    if (c.status == 0) {
      expected.replace(static_cast<std::size_t>(c.event - 1) * 256, 256,
                       PatternRecord(c.event, 0x01));
    }
    EXPECT_EQ(Prefix(EventFile(), Records * 256), expected);
    EXPECT_EQ(fs::file_size(EventFile()), c.length);
  }

  fs::path node_;
  fs::path program_;
};

TEST_F(StandardDescriptorsTest, AFatalErrorWithStandardErrorClosedLeavesTheEventFileAlone) {
  const ClosedCase cases[] = {
      {"a file of 2 GiB: too long to count", "", "2>&-", 1, 1, false, TwoGiB},
      // The limit, in blocks of 512 (or 1024) bytes, lies below record 5.
      {"a file size limit below the record", "ulimit -f 1;", "2>&-", 5, 1},
      {"a write-only file: refused while reading", "", "2>&-", 1, 1, true, Records * 256, 0222},
      {"a normal switch", "", "2>&-", 2, 0},
      {"a normal switch, standard input and output closed", "", "<&- >&-", 3, 0},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteBytes(EventFile(), PatternRecords(Records, 0x00));
    fs::resize_file(EventFile(), c.length);
    fs::permissions(EventFile(), c.permissions == 0 ? fs::perms(0644) : fs::perms(c.permissions));
    RunOptions options;
    options.unprivileged = c.unprivileged;
    const testsupport::PlainRun run =
        testsupport::RunWithoutTerminal("/bin/sh", ShellArguments(c), options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.standardOutput, "");
    if (c.redirections == "<&- >&-") {
      EXPECT_EQ(run.standardError, PlainFullRun);
    }
    ExpectEventFile(c);
  }
}

TEST_F(StandardDescriptorsTest,
       ATerminalThatCannotBeDrivenWithStandardErrorClosedLeavesTheEventFileAlone) {
  const ClosedCase c{"TERM=dumb, a file of 2 GiB", "", "2>&-", 1, 1, false, TwoGiB};
  fs::resize_file(EventFile(), c.length);
  RunOptions options;
  options.environment = {"TERM=dumb"};
  TerminalSession session("/bin/sh", ShellArguments(c), options);
  EXPECT_EQ(session.WaitForExit(10s).status, 1);
  EXPECT_EQ(session.RawOutput(), "");
  ExpectEventFile(c);
}

}  // namespace
