// Signals reaching the built program on a pseudo-terminal: SIGHUP ignored by
// nohup stays ignored, Ctrl-Z shows the cursor while stopped and hides it on
// continuing, a Ctrl-Z while record N's lock is held stops the run only once
// the flag byte is written, SIGTERM ends the run even when the terminal's
// output is stopped; without a terminal SIGTERM, SIGHUP and SIGTSTP keep
// their default actions; and without a terminal, standard error a pipe that
// nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program/program_test.hpp"
#include "support/fuse_node.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuse = testsupport::fuse;
using namespace std::chrono_literals;
using namespace programtest;
using testsupport::PatternRecords;
using testsupport::ReadBytes;
using testsupport::TerminalSession;

TEST_F(ProgramTest, AHangupIgnoredAtStartStaysIgnored) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  TerminalSession session(
      "/bin/sh", {"-c", "trap '' HUP; exec \"$0\" \"$@\"", Program, node.string(), "1", "YES"});
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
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
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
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
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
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

// A line of /proc/PID/status ("SigCgt:" ...) as its bit mask of signals.
std::uint64_t SignalMask(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  return ~std::uint64_t{0};
}

bool Has(std::uint64_t mask, int signalNumber) { return (mask >> (signalNumber - 1) & 1U) != 0; }

std::string ReadProc(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry);
  std::string text;
  std::getline(in, text);
  return text;
}

// A Ctrl-Z that comes while the run holds record N's lock (held on the test's
// FUSE node at the reading of the flag byte) waits for the byte to be
// written: a writer waiting for that lock is never held up by a stopped run.
TEST_F(ProgramTest, CtrlZWhileTheRecordsLockIsHeldStopsTheRunOnlyOnceTheByteIsWritten) {
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const fs::path mount = dir_.Path() / "fuse";
  fs::create_directory(mount);
  fuse::FuseNode node(mount, {{"", fuse::Directory()},
                              {"NWORK", fuse::Directory()},
                              {"NWORK/EVENTS.DAT", fuse::File(PatternRecords(1, 0x00))}});
  std::atomic<pid_t> holder{0};
  // The flag byte is the one read of a single byte.
  const int hold = node.Hold([&holder](const fuse::Operation& operation) {
    if (operation.kind != fuse::Kind::Read || operation.path != "NWORK/EVENTS.DAT" ||
        operation.size != 1) {
      return false;
    }
    holder = operation.pid;
    return true;
  });
  TerminalSession session(
      "/bin/bash", {"-m", "-c", "\"$@\"; echo job-stopped; read -r line; fg >/dev/null", "bash",
                    Program, mount.string(), "1", "YES"});
  ASSERT_TRUE(node.WaitHeld(hold, 1, 10s)) << session.Screen().Text();
  session.Type("\x1a");  // Ctrl-Z
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Has(SignalMask(holder, "ShdPnd:"), SIGTSTP) &&
         std::chrono::steady_clock::now() < deadline) {
    session.Pump(10ms);
  }
  EXPECT_TRUE(Has(SignalMask(holder, "ShdPnd:"), SIGTSTP)) << "the Ctrl-Z never reached the run";
  node.Release(hold);
  EXPECT_TRUE(node.WaitFor(
      [&holder](const fuse::Operation& operation) {
        return operation.kind == fuse::Kind::Write && operation.path == "NWORK/EVENTS.DAT" &&
               operation.pid == holder;
      },
      5s))
      << "the run stopped before it wrote the flag byte";
  ASSERT_TRUE(session.WaitForText("job-stopped", 10s)) << session.Screen().Text();
  session.Type("\r");
  EXPECT_EQ(session.WaitForExit(15s).status, 0);
  EXPECT_EQ(node.Get("NWORK/EVENTS.DAT")->bytes, PatternRecords(1, 0x01));
}

TEST_F(ProgramTest, OnlyOnATerminalAreSigtermSighupAndSigtstpCaught) {
  const fs::path node = MakeNode(PatternRecords(1, 0x00));
  const std::string word = node.string();

  // Without a terminal: standard error a full pipe, so the run waits in its
  // first line and can be looked at.
  const fs::path fifo = dir_.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ::close(filler);
  testsupport::ProgramProcess plain(
      "/bin/sh", {"-c", "exec 2>\"$0\"; exec \"$@\"", fifo.string(), Program, word, "1", "YES"});
  // Blocked in write(2) on descriptor 2, as the kernel tells it.
  const auto waitsInItsFirstLine = [&plain] {
    return ReadProc(plain.Pid(), "comm") == "eventswitch" &&
           (ReadProc(plain.Pid(), "wchan").find("pipe_write") != std::string::npos ||
            ReadProc(plain.Pid(), "syscall").starts_with("1 0x2 "));
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waitsInItsFirstLine() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waitsInItsFirstLine()) << ReadProc(plain.Pid(), "wchan");
  const std::uint64_t plainCaught = SignalMask(plain.Pid(), "SigCgt:");
  const std::uint64_t plainIgnored = SignalMask(plain.Pid(), "SigIgn:");
  plain.Signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  plain.Wait(10s);
  EXPECT_EQ(plain.TermSignal(), SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  ::close(reader);

  // On a terminal, during the pause.
  TerminalSession session(Program, {word, "1", "NO"});
  ASSERT_TRUE(session.WaitForText(EventChanged, 10s));
  const std::uint64_t terminalCaught = SignalMask(session.Pid(), "SigCgt:");
  const std::uint64_t terminalIgnored = SignalMask(session.Pid(), "SigIgn:");
  EXPECT_EQ(session.WaitForExit(10s).status, 0);

  const struct {
    int signalNumber;
    bool caughtPlain;
    bool caughtOnTerminal;
    bool ignored;
  } signals[] = {
      {SIGTERM, false, true, false}, {SIGHUP, false, true, false},  {SIGTSTP, false, true, false},
      {SIGINT, false, false, true},  {SIGQUIT, false, false, true},
  };
  for (const auto& s : signals) {
    SCOPED_TRACE(strsignal(s.signalNumber));
    EXPECT_EQ(Has(plainCaught, s.signalNumber), s.caughtPlain);
    EXPECT_EQ(Has(terminalCaught, s.signalNumber), s.caughtOnTerminal);
    EXPECT_EQ(Has(plainIgnored, s.signalNumber), s.ignored);
    EXPECT_EQ(Has(terminalIgnored, s.signalNumber), s.ignored);
  }
}

}  // namespace
