// What a script sees of the built program: --help and --version on standard
// output with the screen untouched, a run without a terminal that ends as soon
// as its work is done, and the log line after a fatal report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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

// The version the project is built as, read from its top CMakeLists.txt.
std::string ProjectVersion() {
  std::ifstream in(std::string(EVENTSWITCH_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string content = text.str();
  if (!std::regex_search(content, match, std::regex(R"(project\(eventswitch VERSION ([0-9.]+))"))) {
    return "(no version in CMakeLists.txt)";
  }
  return match[1];
}

std::string WithCarriageReturns(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(ProgramTest, HelpAndVersionPrintOnStandardOutputAndLeaveTheScreenAlone) {
  const testsupport::PlainRun help = testsupport::RunWithoutTerminal(Program, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.standardOutput.starts_with("Usage: eventswitch NODEDIR N YES|NO\n"))
      << help.standardOutput;
  EXPECT_NE(help.standardOutput.find("2 command line not accepted"), std::string::npos);
  EXPECT_EQ(help.standardError, "");
  const testsupport::PlainRun version = testsupport::RunWithoutTerminal(Program, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.standardOutput, "eventswitch " + ProjectVersion() + "\n");
  EXPECT_EQ(version.standardError, "");

  for (const auto& [word, printed] :
       {std::pair{"--help", help.standardOutput}, std::pair{"--version", version.standardOutput}}) {
    SCOPED_TRACE(word);
    TerminalSession session(Program, {word});
    EXPECT_EQ(session.WaitForExit(10s).status, 0);
    // No clearing, no cursor hidden or shown, no colours: only the text.
    EXPECT_EQ(session.RawOutput(), WithCarriageReturns(printed));
    EXPECT_TRUE(session.Screen().cursorVisible);
  }

  // An answer that cannot be written is a failure.
  const testsupport::PlainRun full =
      testsupport::RunWithoutTerminal("/bin/sh", {"-c", "exec \"$0\" --help >/dev/full", Program});
  EXPECT_EQ(full.status, 1);
}

TEST_F(ProgramTest, WithoutATerminalAFullRunEndsAtOnceWithoutThePause) {
  const fs::path node = MakeNode(PatternRecords(2, 0x00));
  const auto started = std::chrono::steady_clock::now();
  const testsupport::PlainRun run =
      testsupport::RunWithoutTerminal(Program, {node.string(), "2", "YES"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardError, PlainFullRun);
  EXPECT_LT(seconds, 1.0);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"),
            PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
  std::printf("a full run without a terminal took %.3f s\n", seconds);
}

TEST_F(ProgramTest, WithoutATerminalAFatalReportOnAPathIsFollowedByALogLine) {
  fs::create_directories(dir_.Path() / "node2");
  const std::string node2 = (dir_.Path() / "node2").string();
  const testsupport::PlainRun missing =
      testsupport::RunWithoutTerminal(Program, {node2, "1", "YES"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.standardError, "\nError 76 at pgm-ctr: 4\neventswitch: " + node2 +
                                       "/NWORK: No such file or directory\n");
  EXPECT_EQ(missing.standardOutput, "");
  // A start directory gone before the start: its path can no longer be read.
  const fs::path gone = dir_.Path() / "gone";
  const testsupport::PlainRun goneAtStart = testsupport::RunWithoutTerminal(
      "/bin/sh", {"-c", "mkdir \"$0\" && cd \"$0\" && rmdir \"$0\" && exec \"$1\" x 1 YES",
                  gone.string(), Program});
  EXPECT_EQ(goneAtStart.status, 1);
  EXPECT_EQ(goneAtStart.standardError,
            "\nError 76 at pgm-ctr: 2\neventswitch: .: No such file or directory\n");
  // A write refused because the file opened only for reading says so, as an
  // unprivileged user can be refused it.
  const fs::path readOnly = testsupport::MakeNode(dir_.Path(), PatternRecords(2, 0), "node3");
  fs::permissions(readOnly / "NWORK" / "EVENTS.DAT",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  RunOptions unprivileged;
  unprivileged.unprivileged = true;
  const testsupport::PlainRun refused = testsupport::RunWithoutTerminal(
      testsupport::ReachableByAnyone(Program), {readOnly.string(), "1", "YES"}, unprivileged);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.standardError.ends_with(
      "\nError 75 at pgm-ctr: 9\neventswitch: " + (readOnly / "NWORK" / "EVENTS.DAT").string() +
      ": Permission denied\n"))
      << refused.standardError;
  // A number that does not fit concerns no path: the report alone.
  const testsupport::PlainRun overflow =
      testsupport::RunWithoutTerminal(Program, {node2, "40000", "YES"});
  EXPECT_EQ(overflow.status, 1);
  EXPECT_EQ(overflow.standardError, "\nError 6 at pgm-ctr: 1\n");
}

}  // namespace
