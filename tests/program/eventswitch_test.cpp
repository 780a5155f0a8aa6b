// The built program as a process: on a pseudo-terminal read back through a
// terminal emulator, and without a terminal. Runs that change an event take
// their real five-second pause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "program/program_test.hpp"
#include "support/private_mounts.hpp"
#include "support/privileges.hpp"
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

// Status 2 goes with a line whose arguments are refused, status 3 with a well-formed line whose
// event number is not one of the node's records. With three records the valid numbers are 1 to 3,
// so "X" (taken as 0), -1 and 4 all end with 3.
TEST_F(ProgramTest, ALineThatDoesNothingLeavesAClearedScreenAndSaysWhyInItsStatus) {
  const fs::path node = MakeNode(PatternRecords(3, 0x00));
  const struct {
    std::vector<std::string> arguments;
    int status;
  } lines[] = {
      {{}, 2},
      {{node.string()}, 2},
      {{node.string(), "3"}, 2},
      {{node.string() + "  3 YES"}, 2},   // two spaces after the node directory
      {{node.string(), "3", "YES "}, 2},  // a space after YES
      {{node.string(), "3", "YES", "PLEASE"}, 2},
      {{node.string(), "3", "JA"}, 2},
      {{"--help", "x"}, 2},
      {{node.string(), "X", "YES"}, 3},  // event 0
      {{node.string(), "-1", "YES"}, 3},
      {{node.string(), "4", "NO"}, 3},  // past the end of the file
  };
  // All lines share one node, so a write by any of these runs would still show in the file checks
  // after the loop.
  for (const auto& line : lines) {
    SCOPED_TRACE(line.arguments.empty() ? "(empty)" : line.arguments.front() + " ...");
    TerminalSession session(Program, line.arguments);
    const TerminalSession::Exit exit = session.WaitForExit(10s);
    EXPECT_EQ(exit.status, line.status);
    const testsupport::ScreenShot screen = session.Screen();
    EXPECT_EQ(screen.rows, Rows({}));
    EXPECT_TRUE(screen.cursorVisible);
    // One clear, not two: a rejected line must not draw or clear a second time on its way out. The
    // rows alone could not tell, since an empty screen looks the same after either.
    EXPECT_EQ(Count(session.RawOutput(), ClearSequence), 1);
    EXPECT_TRUE(session.RawOutput().ends_with(GiveBack));
  }
  // A rejected line must stop before the backup step, so the event file keeps its bytes and no
  // EVENTS.001 appears.
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(3, 0x00));
  EXPECT_FALSE(fs::exists(node / "NWORK" / "EVENTS.001"));
}

struct FatalCase {
  std::string name;
  std::vector<std::string> arguments;  // NODE stands for the node directory
  std::string report;
};

// Event numbers are held to the signed 16-bit range, at most 32767: 32768 is too large, and
// 32767.5 rounds up to 32768 and fails the same way. The other two cases fail later, at step 4,
// where the node's directory is looked up.
TEST_F(ProgramTest, AFatalErrorIsReportedInGreyOnBlackAndThePromptStartsTheNextRow) {
  fs::create_directories(dir_.Path() / "node1" / "NWORK");
  fs::create_directories(dir_.Path() / "node2");
  const std::string node1 = (dir_.Path() / "node1").string();
  const std::string node2 = (dir_.Path() / "node2").string();
  const FatalCase cases[] = {
      {"event number too large", {node1, "32768", "YES"}, "Error 6 at pgm-ctr: 1"},
      {"event number rounds out of range", {node1, "32767.5", "no"}, "Error 6 at pgm-ctr: 1"},
      {"no NWORK", {node2, "1", "YES"}, "Error 76 at pgm-ctr: 4"},
      {"drive letter", {"C:\\NODE1", "1", "YES"}, "Error 68 at pgm-ctr: 4"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalSession session(Program, c.arguments);
    const TerminalSession::Exit exit = session.WaitForExit(10s);
    EXPECT_EQ(exit.status, 1);
    const testsupport::ScreenShot screen = session.Screen();
    // Rows count from 0, so the report stands on the second row with an empty one above it.
    EXPECT_EQ(screen.rows, Rows({{1, c.report}}));
    // The report keeps no line break; the cursor is placed at the start of
    // the next row for the shell's prompt.
    EXPECT_EQ(screen.cursorRow, 2);
    EXPECT_EQ(screen.cursorColumn, 0);
    EXPECT_TRUE(screen.cursorVisible);
    // The report is plain ASCII, so its byte count is also its number of cells. ASSERT stops at
    // the first wrong cell instead of failing once for every column.
    for (int column = 0; column < static_cast<int>(c.report.size()); ++column) {
      const testsupport::Cell cell = session.CellAt(1, column);
      ASSERT_EQ(cell.foreground, 7);
      ASSERT_EQ(cell.background, 0);
    }
    EXPECT_TRUE(session.RawOutput().ends_with(GiveBack));
    // The search starts at the report and must find no line feed after it. A missing report would
    // also give npos here, so it is the row check above that proves the report was printed.
    EXPECT_EQ(session.RawOutput().find("\n", session.RawOutput().find(c.report)),
              std::string::npos);
  }
  // A fatal run must leave nothing behind: no backup, no new event file and no NWORK made on the
  // fly.
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "node1" / "NWORK"));
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "node2"));

  // A report on the bottom row: the screen scrolls, so the prompt still
  // begins a row of its own.
  RunOptions low;
  // On two rows the report first lands on row 1, the bottom one. Moving on to a new row scrolls by
  // one, which leaves the report on row 0 and the cursor at the start of row 1.
  low.rows = 2;
  TerminalSession session(Program, {node1, "32768", "YES"}, low);
  EXPECT_EQ(session.WaitForExit(10s).status, 1);
  EXPECT_EQ(session.Screen().rows, Rows({{0, "Error 6 at pgm-ctr: 1"}}, 2));
  EXPECT_EQ(session.Screen().cursorRow, 1);
  EXPECT_EQ(session.Screen().cursorColumn, 0);
}

TEST_F(ProgramTest, NoColorLeavesTheScreenInTheTerminalsOwnColours) {
  // This directory is not created in this test. The number 32768 is refused before the node is
  // looked for, so the report is still error 6 and not a path error.
  const std::string node = (dir_.Path() / "node1").string();
  const std::string report = "Error 6 at pgm-ctr: 1";
  // xterm's setaf 7 and setab 0.
  const std::string greyOnBlack = "\x1b[37m\x1b[40m";
  // A colour of -1 is how the emulator's cells report the terminal's own default, as opposed to
  // palette entries 7 and 0.
  const struct {
    std::vector<std::string> environment;
    int foreground;
    int background;
  } cases[] = {
      {{}, 7, 0},
      {{"NO_COLOR="}, 7, 0},  // empty: not set
      {{"NO_COLOR=1"}, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "(no NO_COLOR)" : c.environment.front());
    RunOptions options;
    options.environment = c.environment;
    TerminalSession session(Program, {node, "32768", "YES"}, options);
    EXPECT_EQ(session.WaitForExit(10s).status, 1);
    EXPECT_EQ(session.Screen().rows, Rows({{1, report}}));
    for (int column = 0; column < static_cast<int>(report.size()); ++column) {
      ASSERT_EQ(session.CellAt(1, column).foreground, c.foreground);
      ASSERT_EQ(session.CellAt(1, column).background, c.background);
    }
    // The colour sequence is sent once for the whole screen, or not at all under NO_COLOR.
    // Clearing and giving the terminal back must happen either way, as the next two checks show.
    EXPECT_EQ(Count(session.RawOutput(), greyOnBlack), c.foreground == 7 ? 1 : 0);
    EXPECT_EQ(Count(session.RawOutput(), ClearSequence), 1);
    EXPECT_TRUE(session.RawOutput().ends_with(GiveBack));
  }
}

// A user's own entry for xterm, compiled with tic: its clear string sets the
// window title and asks the terminal to report it back, which a terminal
// that allows it types as input once the program has ended.
const std::string TitleSet = "\x1b]2;TITLE\x07";
const std::string TitleAsked = "\x1b[21t";

// Compiles the entry into two databases before each test, then lets RunEachWay point the program
// at them through the environment. Whether the entry was used is read from the raw output, because
// setting a title leaves no mark on the rows.
class UsersTerminfoTest : public ProgramTest {
 protected:
  void SetUp() override {
    const fs::path source = dir_.Path() / "xterm.src";
    // In terminfo source \E is the escape character and ^G is BEL (0x07), so the compiled clear
    // string is exactly TitleSet followed by TitleAsked. It erases nothing, which is what lets it
    // be told apart from ClearSequence.
    testsupport::WriteBytes(source,
                            "xterm|a user's xterm,\n"
                            "\tam, cols#80, lines#24,\n"
                            "\tclear=\\E]2;TITLE^G\\E[21t, cup=\\E[%i%p1%d;%p2%dH,\n"
                            "\tcivis=\\E[?25l, cnorm=\\E[?25h, sgr0=\\E[m,\n");
    // One database serves TERMINFO and TERMINFO_DIRS. The other sits at .terminfo under the home
    // directory, where ncurses looks by way of HOME.
    for (const fs::path& database : {Database(), Home() / ".terminfo"}) {
      fs::create_directories(database);
      const testsupport::PlainRun compiled =
          testsupport::RunWithoutTerminal("tic", {"-o", database.string(), source.string()});
      // A fatal failure in SetUp keeps the test body from running, so a missing or failing tic is
      // not mistaken for the program ignoring the entry.
      ASSERT_EQ(compiled.status, 0) << compiled.standardError;
    }
  }
  [[nodiscard]] fs::path Database() const { return dir_.Path() / "terminfo"; }
  [[nodiscard]] fs::path Home() const { return dir_.Path() / "home"; }

  // The three ways a user's entry can be named, each run on a terminal.
  void RunEachWay(bool unprivileged, bool entryUsed) {
    const std::vector<std::string> ways[] = {
        {"TERMINFO=" + Database().string()},
        {"TERMINFO_DIRS=" + Database().string()},
        {"HOME=" + Home().string()},
    };
    for (const std::vector<std::string>& way : ways) {
      SCOPED_TRACE(way.front());
      RunOptions options;
      options.environment = way;
      options.unprivileged = unprivileged;
      // The number 32768 gives a fatal report, so each run draws a screen but skips the
      // five-second pause.
      TerminalSession session(testsupport::ReachableByAnyone(Program),
                              {(dir_.Path() / "node1").string(), "32768", "YES"}, options);
      EXPECT_EQ(session.WaitForExit(10s).status, 1);
      const std::string& shown = session.RawOutput();
      // The two clear strings exclude each other: with the user's entry in use the title strings
      // come once and ClearSequence not at all, and without it the counts are reversed.
      EXPECT_EQ(Count(shown, TitleSet), entryUsed ? 1 : 0);
      EXPECT_EQ(Count(shown, TitleAsked), entryUsed ? 1 : 0);
      EXPECT_EQ(Count(shown, ClearSequence), entryUsed ? 0 : 1);
      EXPECT_EQ(session.Screen().rows, Rows({{1, "Error 6 at pgm-ctr: 1"}}));
    }
  }
};

TEST_F(UsersTerminfoTest, AsRootTheTerminalIsDrivenByTheSystemsEntryAlone) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: a run as root is what ignores them";
  RunEachWay(false, false);
}

// Asking for an unprivileged run keeps the result the same when the tests themselves run as root.
TEST_F(UsersTerminfoTest, APlainUsersOwnEntryDrivesTheirTerminal) { RunEachWay(true, true); }

TEST_F(ProgramTest, AFullRunShowsItsLinesOnTheirRowsThenClears) {
  // On disk in other letter case than typed.
  const fs::path node = MakeNode(PatternRecords(3, 0x80), "Node1", "nwork", "events.dat");
  TerminalSession session(Program, {(dir_.Path() / "NODE1").string(), "2", "yes"});
  // The text appears just before the pause, so the screen has to be read now; once the program
  // ends it has been cleared.
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
  const testsupport::ScreenShot during = session.Screen();
  EXPECT_EQ(during.rows, Rows({{2, BackingUp}, {4, BackupWritten}, {6, EventChanged}}));
  EXPECT_FALSE(during.cursorVisible);
  EXPECT_EQ(session.CellAt(6, 0).foreground, 7);
  EXPECT_EQ(session.CellAt(6, 0).background, 0);

  const TerminalSession::Exit exit = session.WaitForExit(10s);
  EXPECT_EQ(exit.status, 0);
  const testsupport::ScreenShot after = session.Screen();
  EXPECT_EQ(after.rows, Rows({}));
  EXPECT_EQ(after.cursorRow, 0);
  EXPECT_EQ(after.cursorColumn, 0);
  EXPECT_TRUE(after.cursorVisible);
  EXPECT_TRUE(session.RawOutput().ends_with(GiveBack));

  const fs::path nwork = node / "nwork";
  // The backup holds the bytes from before the change and takes its upper-case name even though
  // the directory's other names are in lower case.
  EXPECT_EQ(ReadBytes(nwork / "EVENTS.001"), PatternRecords(3, 0x80));
  // Only record 2 changes, from 0x80 to 0x81: YES sets the lowest bit and must keep the high bit
  // that was already there.
  EXPECT_EQ(ReadBytes(nwork / "events.dat"),
            PatternRecord(1, 0x80) + PatternRecord(2, 0x81) + PatternRecord(3, 0x80));
  // On a file system that tells case apart, a program that missed events.dat could create a second
  // file under the upper-case name.
  EXPECT_FALSE(fs::exists(nwork / "EVENTS.DAT"));
}

TEST_F(ProgramTest, TextWrapsAtTheRightEdgeAndANewLineOnTheBottomRowScrolls) {
  MakeNode(PatternRecords(1, 0x00));
  const std::string node = (dir_.Path() / "node1").string();
  {
    // The block ends this session before the second run works on the same node.
    RunOptions narrow;
    narrow.columns = 40;
    TerminalSession session(Program, {node, "1", "YES"}, narrow);
    ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
    // At 40 columns the first two lines take two rows each, so the later ones start lower than
    // rows 4 and 6 of the 80-column run.
    EXPECT_EQ(session.Screen().rows,
              Rows({{2, BackingUp.substr(0, 40)},
                    {3, BackingUp.substr(40)},
                    {5, BackupWritten.substr(0, 39)},  // its 40th character is a space
                    {6, BackupWritten.substr(40)},
                    {7, EventChanged}}));
  }
  RunOptions low;
  low.rows = 5;
  TerminalSession session(Program, {node, "1", "NO"}, low);
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
  // WaitForText returns as soon as the text is there, while the new-line move after it may still
  // be on its way. Without this wait the screen could be read one scroll too early.
  session.Pump(200ms);
  // Three new-line moves on the bottom row have scrolled the backing-up line away.
  EXPECT_EQ(session.Screen().rows, Rows({{1, BackupWritten}, {3, EventChanged}}, 5));
  EXPECT_EQ(session.WaitForExit(10s).status, 0);
}

TEST_F(ProgramTest, CtrlCIsIgnoredAndSigtermAndSighupGiveTheCursorBack) {
  MakeNode(PatternRecords(2, 0x00));
  const std::string node = (dir_.Path() / "node1").string();
  {
    TerminalSession session(Program, {node, "1", "YES"});
    ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
    // Typed during the pause, these bytes would make the terminal send SIGINT and SIGQUIT. The run
    // must outlast both and still end with status 0.
    session.Type("\x03\x1c");  // Ctrl-C, Ctrl-backslash
    session.Pump(300ms);
    EXPECT_FALSE(session.HasExited());
    EXPECT_EQ(session.WaitForExit(10s).status, 0);
  }
  for (const int signalNumber : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    TerminalSession session(Program, {node, "2", "YES"});
    ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
    // The cursor has to be hidden at this point, or finding it visible after the signal would
    // prove nothing.
    EXPECT_FALSE(session.Screen().cursorVisible);
    session.Signal(signalNumber);
    const TerminalSession::Exit exit = session.WaitForExit(10s);
    // The program must end by the signal itself, not with an ordinary exit status, so that its
    // parent sees the true cause, and it must restore the cursor first.
    EXPECT_EQ(exit.signal, signalNumber);
    EXPECT_TRUE(session.Screen().cursorVisible);
    EXPECT_TRUE(session.RawOutput().ends_with(GiveBack));
  }
  // The change is on disk before the pause starts, so a run ended by a signal there still counts.
  // Event 2 is set to YES twice, and the second time leaves it at 0x01.
  EXPECT_EQ(ReadBytes(dir_.Path() / "node1" / "NWORK" / "EVENTS.DAT"), PatternRecords(2, 0x01));
}

TEST_F(ProgramTest, AReadOnlyEventFileIsBackedUpThenItsWriteIsFatal) {
  const fs::path node = MakeNode(PatternRecords(2, 0x00));
  // The unprivileged run needs write access to the directory to create EVENTS.001. Only the event
  // file itself is to refuse writing.
  fs::permissions(node / "NWORK", fs::perms::all);
  fs::permissions(node / "NWORK" / "EVENTS.DAT",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  RunOptions options;
  // Root is not held back by permission bits, so the write would succeed and there would be no
  // error to see.
  options.unprivileged = true;
  TerminalSession session(Program, {node.string(), "2", "YES"}, options);
  const TerminalSession::Exit exit = session.WaitForExit(10s);
  EXPECT_EQ(exit.status, 1);
  // The report follows on the row below the progress lines, which stay on the screen: a fatal end
  // does not clear them.
  EXPECT_EQ(session.Screen().rows,
            Rows({{2, BackingUp}, {4, BackupWritten}, {5, "Error 75 at pgm-ctr: 9"}}));
  EXPECT_TRUE(session.Screen().cursorVisible);
  // Both files hold the old bytes: the backup was complete before the write was tried, and the
  // refused write altered nothing.
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(2, 0x00));
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.001"), PatternRecords(2, 0x00));
}

TEST_F(ProgramTest, AStartDirectoryThatIsGoneIsFatal) {
  MakeNode(PatternRecords(1, 0x00));
  // The shell gets this path as $0 and the program as $1. It removes the directory while standing
  // in it and then execs, so the program starts with a current directory that no longer has a
  // path.
  const fs::path gone = dir_.Path() / "gone";
  // Gone before the start: it cannot be read.
  TerminalSession atStart("/bin/sh",
                          {"-c", "mkdir \"$0\" && cd \"$0\" && rmdir \"$0\" && exec \"$1\" x 1 YES",
                           gone.string(), Program});
  EXPECT_EQ(atStart.WaitForExit(10s).status, 1);
  EXPECT_EQ(atStart.Screen().rows, Rows({{1, "Error 76 at pgm-ctr: 2"}}));
  // Gone during the pause: it cannot be made current again.
  fs::create_directory(gone);
  RunOptions options;
  options.workingDirectory = gone.string();
  TerminalSession atEnd(Program, {(dir_.Path() / "node1").string(), "1", "YES"}, options);
  // Waiting for this text puts the removal inside the pause, after the start directory was read
  // and before the return to it.
  ASSERT_TRUE(atEnd.WaitForText(EventChanged, 10s));
  fs::remove(gone);
  EXPECT_EQ(atEnd.WaitForExit(10s).status, 1);
  // The progress lines are gone, so the screen was cleared before the return failed. The status is
  // 1 although the event had already been changed.
  EXPECT_EQ(atEnd.Screen().rows, Rows({{1, "Error 76 at pgm-ctr: 3"}}));
}

TEST_F(ProgramTest, WithoutATerminalTheScreenIsPlainLinesOnStandardError) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  const testsupport::PlainRun fatal =
      testsupport::RunWithoutTerminal(Program, {node.string(), "99999", "YES"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.standardOutput, "");
  // The leading line break is the plain form of the empty row 0 above a report on a terminal.
  EXPECT_EQ(fatal.standardError, "\nError 6 at pgm-ctr: 1\n");

  const testsupport::PlainRun rejected =
      testsupport::RunWithoutTerminal(Program, {node.string(), "1"});
  EXPECT_EQ(rejected.status, 2);
  // Without a screen to clear, a rejected line prints nothing at all, and the status is the one
  // sign of it.
  EXPECT_EQ(rejected.standardError, "");

  const testsupport::PlainRun run =
      testsupport::RunWithoutTerminal(Program, {node.string(), "1", "YES"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError, PlainFullRun);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

// A /dev/tty that opens but is no terminal, as some containers have: plain
// lines on standard error, nothing written into it, and no pause.
TEST_F(ProgramTest, ADevTtyThatIsNoTerminalGetsPlainLines) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: a regular file bound over /dev/tty in a mount namespace";
  }
  // Must stay in scope until the test ends: the bind mount below belongs to this namespace, so the
  // system's own /dev/tty is left as it was.
  const testsupport::PrivateMounts namespaced;
  if (!namespaced.Unavailable().empty()) GTEST_SKIP() << namespaced.Unavailable();
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  const fs::path standIn = dir_.Path() / "tty";
  testsupport::WriteBytes(standIn, "");
  ASSERT_EQ(::mount(standIn.c_str(), "/dev/tty", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const auto started = std::chrono::steady_clock::now();
  const testsupport::PlainRun run =
      testsupport::RunWithoutTerminal(Program, {node.string(), "1", "YES"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 0) << run.standardError;
  EXPECT_EQ(run.standardError, PlainFullRun);
  EXPECT_EQ(ReadBytes(standIn), "");
  // The limit lies well under the five-second pause yet leaves room for a slow machine.
  EXPECT_LT(took, 3s) << "the run paused";
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

// The dumb entry has no cursor addressing, and the second name has no entry at all. Both must fall
// back to plain lines even though the program is on a terminal.
TEST_F(ProgramTest, ATerminalThatCannotPlaceTheCursorGetsPlainLines) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  for (const std::string term : {"TERM=dumb", "TERM=no-such-terminal"}) {
    SCOPED_TRACE(term);
    RunOptions options;
    options.environment = {term};
    TerminalSession session(Program, {node.string(), "40000", "YES"}, options);
    EXPECT_EQ(session.WaitForExit(10s).status, 1);
    // The program writes bare line feeds and the terminal driver adds the carriage returns.
    // Comparing the whole output shows that no clear, colour or cursor sequence slipped in.
    EXPECT_EQ(session.RawOutput(), "\r\nError 6 at pgm-ctr: 1\r\n");
  }
}

}  // namespace
