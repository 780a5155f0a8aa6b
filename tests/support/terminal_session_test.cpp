// Checks the terminal harness itself against small shell programs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "support/terminal_session.hpp"

namespace testsupport {
namespace {

using std::chrono::seconds;

// The class cannot be copied or moved; returning the temporary directly constructs it in the
// caller's variable, so the address given to libvterm stays valid.
TerminalSession Shell(const std::string& script, const RunOptions& options = {}) {
  return TerminalSession("/bin/sh", {"-c", script}, options);
}

TEST(TerminalSessionTest, PositionedTextAppearsOnItsRowAndCursorFollows) {
  // The escape sequence counts from 1, so row 3, column 1 is row 2, column 0 here, and five
  // letters leave the cursor at column 5. The sleep keeps the terminal open while the screen is
  // checked.
  TerminalSession session("/bin/sh", {"-c", R"(printf '\033[3;1HHello'; exec sleep 5)"});
  ASSERT_TRUE(session.WaitForText("Hello", seconds(5))) << session.Screen().Text();
  ScreenShot screen = session.Screen();
  ASSERT_EQ(screen.rows.size(), 25u);
  EXPECT_EQ(screen.rows[2], "Hello");
  EXPECT_EQ(screen.rows[1], "");
  EXPECT_EQ(screen.cursorRow, 2);
  EXPECT_EQ(screen.cursorColumn, 5);
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(session.CellAt(2, 0).text, "H");
  EXPECT_EQ(session.CellAt(2, 5).text, " ");
  // The child is still sleeping; the destructor must kill and reap it.
}

TEST(TerminalSessionTest, HidingAndShowingTheCursorIsTracked) {
  // Each read holds the script until Enter, so the cursor cannot be shown again before its hidden
  // state has been checked. The terminal turns the typed "\r" into the newline that ends the read.
  TerminalSession session(
      "/bin/sh", {"-c", R"(printf '\033[?25lhidden'; read x; printf '\033[?25hshown'; read x)"});
  ASSERT_TRUE(session.WaitForText("hidden", seconds(5)));
  EXPECT_FALSE(session.Screen().cursorVisible);
  session.Type("\r");
  ASSERT_TRUE(session.WaitForText("shown", seconds(5)));
  EXPECT_TRUE(session.Screen().cursorVisible);
}

TEST(TerminalSessionTest, ColoursAreReportedAsPaletteIndicesOrDefault) {
  // Each letter takes one column: A, X, B, Y, Z and R stand in columns 0 to 5. The leading 0
  // before 97;104 clears the bold left over from Y.
  TerminalSession session(
      "/bin/sh",
      {"-c", R"(printf 'A\033[37;40mX\033[0mB\033[1;33;44mY\033[0;97;104mZ\033[7mR\033[0mend')"});
  ASSERT_TRUE(session.WaitForText("end", seconds(5)));
  Cell plain = session.CellAt(0, 0);
  EXPECT_EQ(plain.text, "A");
  EXPECT_EQ(plain.foreground, -1);
  EXPECT_EQ(plain.background, -1);
  Cell greyOnBlack = session.CellAt(0, 1);
  EXPECT_EQ(greyOnBlack.text, "X");
  EXPECT_EQ(greyOnBlack.foreground, 7);
  EXPECT_EQ(greyOnBlack.background, 0);
  EXPECT_EQ(session.CellAt(0, 2).foreground, -1);
  EXPECT_EQ(session.CellAt(0, 2).background, -1);
  Cell boldYellowOnBlue = session.CellAt(0, 3);
  EXPECT_EQ(boldYellowOnBlue.foreground, 3);  // bold does not brighten the index
  EXPECT_EQ(boldYellowOnBlue.background, 4);
  EXPECT_TRUE(boldYellowOnBlue.bold);
  Cell bright = session.CellAt(0, 4);
  // Bright colours follow the first eight indices: 97 is 8 + 7 = 15 and 104 is 8 + 4 = 12.
  EXPECT_EQ(bright.foreground, 15);
  EXPECT_EQ(bright.background, 12);
  EXPECT_FALSE(bright.bold);
  // R adds only the reverse attribute, so Z's colours still apply to it.
  Cell reversed = session.CellAt(0, 5);
  EXPECT_TRUE(reversed.reverse);
  EXPECT_EQ(reversed.foreground, 15);  // reverse is an attribute; colours are not swapped
  // Untouched cells further along the row are default too.
  EXPECT_EQ(session.CellAt(0, 40).foreground, -1);
  EXPECT_EQ(session.CellAt(0, 40).background, -1);
}

TEST(TerminalSessionTest, TypedInputReachesTheProgramAndExitIsReported) {
  TerminalSession session =
      Shell(R"(printf 'name? '; read name; printf 'hi %s\n' "$name"; exit 3)");
  ASSERT_TRUE(session.WaitForText("name?", seconds(5)));
  session.Type("ada\r");
  TerminalSession::Exit exit = session.WaitForExit(seconds(5));
  EXPECT_EQ(exit.status, 3);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_GE(exit.maxResidentKilobytes, 1);
  // The terminal sends each "\n" as "\r\n", which the raw bytes show. On the screen the echoed
  // Enter has ended the prompt's row, so the greeting stands on row 1.
  EXPECT_NE(session.RawOutput().find("hi ada\r\n"), std::string::npos) << session.RawOutput();
  EXPECT_EQ(session.Screen().rows[1], "hi ada");

  // With exec, sleep takes over the shell's pid, so the signal ends the very process being waited
  // for.
  TerminalSession sleeper = Shell("exec sleep 30");
  sleeper.Signal(SIGTERM);
  exit = sleeper.WaitForExit(seconds(5));
  EXPECT_EQ(exit.status, -1);
  EXPECT_EQ(exit.signal, SIGTERM);

  // A program that cannot be found still yields a session, which ends with the shell's customary
  // status 127; a bad working directory makes the constructor throw.
  EXPECT_EQ(TerminalSession("/nonexistent/program", {}).WaitForExit(seconds(5)).status, 127);
  // Setup failures in the child surface as exceptions, not as odd exit codes.
  RunOptions nowhere;
  nowhere.workingDirectory = "/nonexistent/directory";
  EXPECT_THROW(TerminalSession("/bin/true", {}, nowhere), std::runtime_error);
}

TEST(TerminalSessionTest, UnprivilegedChildRunsAsNobodyInItsWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: dropping to another user";
  // Declared before the session, so it is destroyed after it, when the child no longer uses the
  // directory. Its 0755 mode lets the unprivileged user enter.
  TempDir directory;
  RunOptions options;
  options.unprivileged = true;
  options.workingDirectory = directory.Path();
  TerminalSession session =
      Shell(R"sh(echo "uid=$(id -u) gid=$(id -g) groups=$(id -G) cwd=$(pwd)")sh", options);
  ASSERT_EQ(session.WaitForExit(seconds(5)).status, 0);
  EXPECT_EQ(session.Screen().rows[0],
            "uid=65534 gid=65534 groups=65534 cwd=" + directory.Path().string());
}

TEST(TerminalSessionTest, RunWithoutTerminalHasNoTtyAndCapturesBothStreams) {
  // Set in the test's own process to show that the child does not inherit it: the script prints
  // "clean" only if the variable is unset or empty.
  setenv("EVENTSWITCH_HARNESS_LEAK", "1", 1);
  RunOptions options;
  options.environment = {"GREETING=hello"};
  // The name "sh" has no slash, so this also exercises the PATH search. Opening /dev/tty fails
  // without a controlling terminal; the parentheses confine that failure to a subshell, so the
  // script goes on to its exit 4.
  PlainRun run = RunWithoutTerminal(
      "sh",
      {"-c", R"(echo "$GREETING $TERM ${EVENTSWITCH_HARNESS_LEAK:-clean}"; echo oops >&2; tty;)"
             R"(if (: </dev/tty) 2>/dev/null; then echo has-tty; else echo no-tty; fi; exit 4)"},
      options);
  // Removed again so that later tests in this process do not see it.
  unsetenv("EVENTSWITCH_HARNESS_LEAK");
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.standardOutput, "hello xterm clean\nnot a tty\nno-tty\n");
  EXPECT_EQ(run.standardError, "oops\n");
}

}  // namespace
}  // namespace testsupport
