// Signals reaching the built program on a pseudo-terminal: SIGHUP ignored by
// nohup stays ignored, Ctrl-Z shows the cursor while stopped and hides it on
// continuing, SIGTERM ends the run even when the terminal's output is stopped;
// and without a terminal, standard error a pipe that nobody reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "program/program_test.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace programtest;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::TerminalSession;

TEST_F(ProgramTest, AHangupIgnoredAtStartStaysIgnored) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  TerminalSession session(
      "/bin/sh", {"-c", "trap '' HUP; exec \"$0\" \"$@\"", Program, node.string(), "1", "YES"});
  ASSERT_TRUE(session.WaitForText("Event changed!", 10s));
  session.Signal(SIGHUP);
  session.Pump(300ms);
  EXPECT_FALSE(session.HasExited());
  const TerminalSession::Exit exit = session.WaitForExit(10s);
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(session.Screen().rows, Rows({}));
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

TEST_F(ProgramTest, SigtermEndsTheRunWhileTheTerminalsOutputIsStopped) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  TerminalSession session(Program, {node.string(), "1", "YES"});
  ASSERT_TRUE(session.WaitForText("Event changed!", 10s));
  session.Type("\x13");  // Ctrl-S
  session.Pump(100ms);
  session.Signal(SIGTERM);
  const TerminalSession::Exit exit = session.WaitForExit(3s);
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

TEST_F(ProgramTest, CtrlZShowsTheCursorWhileStoppedAndHidesItOnContinuing) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  // A shell with job control, as at a prompt: it runs the program as a job,
  // says when the job stopped, and continues it when told.
  TerminalSession session(
      "/bin/bash", {"-m", "-c", "\"$@\"; echo job-stopped; read -r line; fg >/dev/null", "bash",
                    Program, node.string(), "1", "YES"});
  ASSERT_TRUE(session.WaitForText("Event changed!", 10s));
  EXPECT_FALSE(session.Screen().cursorVisible);
  session.Type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(session.WaitForText("job-stopped", 5s)) << session.Screen().Text();
  EXPECT_TRUE(session.Screen().cursorVisible);
  session.Type("\r");
  session.Pump(500ms);
  EXPECT_FALSE(session.HasExited());
  EXPECT_FALSE(session.Screen().cursorVisible);
  const TerminalSession::Exit exit = session.WaitForExit(10s);
  EXPECT_EQ(exit.status, 0);
  EXPECT_TRUE(session.Screen().cursorVisible);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

TEST_F(ProgramTest, WithoutATerminalStandardErrorAPipeNobodyReadsStillSwitches) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  const fs::path fifo = dir_.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for writing while descriptor 3 reads it, then 3 is closed: a pipe
  // whose read end nobody holds.
  const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
      "/bin/sh", {"-c", "exec 3<>\"$0\"; exec 2>\"$0\" 3<&-; exec \"$@\"", fifo.string(), Program,
                  node.string(), "1", "YES"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(node / "NWORK" / "EVENTS.DAT"), PatternRecords(1, 0x01));
}

}  // namespace
