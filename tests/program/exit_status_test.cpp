// What a script sees of the built program: --help and --version on standard
// output with the screen untouched, a run without a terminal that ends as soon
// as its work is done, and the log line after a fatal report, on standard
// error whenever standard error is not the terminal, its path's control
// characters escaped.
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

  // An answer that cannot be written is a failure, and says why.
  for (const std::string word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    const testsupport::PlainRun full = testsupport::RunWithoutTerminal(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", Program, word});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.standardError, "eventswitch: standard output: No space left on device\n");
  }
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

TEST_F(ProgramTest, TheLogLineEscapesControlCharactersAndGoesWhereStandardErrorIsNotTheTerminal) {
  // UTF-8 stays as it is (the second byte of \u00C4 is 0x84); ESC, BEL, the
  // C1 control U+009B and a lone 0x9B byte are shown escaped.
  const std::string name = "n\u00C4\x1b]0;owned\x07\xc2\x9b\x9b";
  const std::string shownName = "n\u00C4\\x1B]0;owned\\x07\\xC2\\x9B\\x9B";
  fs::create_directories(dir_.Path() / name);
  const std::string node = (dir_.Path() / name).string();
  const std::string logLine =
      "eventswitch: " + (dir_.Path() / shownName).string() + "/NWORK: No such file or directory\n";
  const std::string report = "Error 76 at pgm-ctr: 4";
  const fs::path log = dir_.Path() / "log";
  testsupport::WriteBytes(log, "earlier line\n");

  const testsupport::PlainRun plain = testsupport::RunWithoutTerminal(Program, {node, "1", "YES"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.standardError, "\n" + report + "\n" + logLine);

  const struct {
    std::string name;
    std::string redirection;
    std::string logAfter;
  } cases[] = {
      {"standard error the terminal", "", "earlier line\n"},
      {"standard error appended to a file", "2>>\"$0\"", "earlier line\n" + logLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSession session("/bin/sh", {"-c", "exec \"$1\" \"$2\" 1 YES " + c.redirection,
                                        log.string(), Program, node});
    EXPECT_EQ(session.WaitForExit(10s).status, 1);
    EXPECT_EQ(session.Screen().rows, Rows({{1, report}}));
    EXPECT_EQ(session.RawOutput().find("\x1b]0;"), std::string::npos);
    EXPECT_EQ(ReadBytes(log), c.logAfter);
  }
}

}  // namespace

namespace {

// A run whose loader writes what it loads to files under prefix (one for
// each process, prefix.PID); their text, all together.
std::string LoadedObjects(const fs::path& prefix) {
  std::string loaded;
  for (const fs::directory_entry& entry : fs::directory_iterator(prefix.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix.filename().string())) {
      loaded += ReadBytes(entry.path());
    }
  }
  return loaded;
}

}  // namespace

TEST_F(ProgramTest, OnlyARunOnATerminalLoadsTerminfo) {
  const fs::path node = MakeNode(PatternRecord(1, 0x00));
  const std::vector<std::string> arguments = {node.string(), "1", "YES"};
  // A program linked fully static has no loader to ask and terminfo inside.
  const fs::path plainPrefix = dir_.Path() / "plain-loader";
  RunOptions options;
  options.environment = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + plainPrefix.string()};
  const testsupport::PlainRun plain = testsupport::RunWithoutTerminal(Program, arguments, options);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.standardError, PlainFullRun);
  const std::string withoutTerminal = LoadedObjects(plainPrefix);
  EXPECT_EQ(withoutTerminal.find("tinfo"), std::string::npos) << withoutTerminal;
  if (withoutTerminal.empty()) return;

  // A fatal run on a terminal: a drawn screen without the pause.
  const fs::path terminalPrefix = dir_.Path() / "terminal-loader";
  options.environment = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + terminalPrefix.string()};
  TerminalSession session(Program, {(dir_.Path() / "none").string(), "1", "YES"}, options);
  EXPECT_EQ(session.WaitForExit(10s).status, 1);
  EXPECT_EQ(session.Screen().rows[1], "Error 76 at pgm-ctr: 4");
  EXPECT_NE(LoadedObjects(terminalPrefix).find("libtinfo"), std::string::npos);
}
