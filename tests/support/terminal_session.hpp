// Test support: run a program on a real pseudo-terminal and read back what it
// drew through the libvterm terminal emulator. (Runs without a terminal are
// in program_process.hpp, included here too.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_process.hpp"
#include "support/run_options.hpp"

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace testsupport {

/// One character cell of the emulated screen.
struct Cell {
  /// The cell's characters in UTF-8 (" " for a blank cell, "" for the right half of a wide
  /// character).
  std::string text;
  /// Foreground palette index (0..15, or up to 255 for 256-colour SGR), -1 for the default colour,
  /// -2 for a direct RGB colour.
  int foreground = -1;
  /// Background palette index, same encoding as foreground.
  int background = -1;
  /// Bold attribute (SGR 1).
  bool bold = false;
  /// Reverse-video attribute (SGR 7).
  bool reverse = false;
};

/// The visible screen at one moment.
struct ScreenShot {
  /// Each row's characters in UTF-8, trailing blanks trimmed.
  std::vector<std::string> rows;
  /// Cursor row, 0-based.
  int cursorRow = 0;
  /// Cursor column, 0-based.
  int cursorColumn = 0;
  /// False after the program hid the cursor (e.g. CSI ?25l).
  bool cursorVisible = true;
  /// All rows joined with '\n'.
  std::string Text() const;
};

/// A child program running on its own pseudo-terminal, with an emulator reading its output.
class TerminalSession {
 public:
  /// How the child ended.
  struct Exit {
    /// Exit code, or -1 when the child was killed by a signal.
    int status = -1;
    /// Terminating signal, 0 when the child exited normally.
    int signal = 0;
    /// User CPU time of the child (and its waited-for descendants).
    double userSeconds = 0;
    /// System CPU time of the child (and its waited-for descendants).
    double systemSeconds = 0;
    /// Peak resident set size in kilobytes.
    long maxResidentKilobytes = 0;
    /// When we noticed the child had ended.
    std::chrono::steady_clock::time_point endedAt;
  };

  /// Starts program (searched in the child's PATH when it has no '/') with arguments on a new pty;
  /// throws if the child could not be set up.
  TerminalSession(const std::string& program, const std::vector<std::string>& arguments,
                  const RunOptions& options = {});
  /// Kills (SIGKILL) the child's process group and reaps the child if it is still running.
  ~TerminalSession();

  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Feeds pty output into the emulator until text is on screen (true) or the timeout passes /
  /// output ends without it (false).
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout);
  /// Feeds pty output into the emulator for the whole duration (useful before asserting something
  /// did not appear).
  void Pump(std::chrono::milliseconds duration);
  /// The emulated screen as it stands now.
  ScreenShot Screen() const;
  /// One cell of the emulated screen (0-based); throws std::out_of_range outside the screen.
  Cell CellAt(int row, int column) const;
  /// Writes bytes to the pty master, as if typed on the keyboard; throws if they cannot be written
  /// within a few seconds.
  void Type(std::string_view bytes);
  /// Sends a signal to the child; does nothing once the child has been reaped.
  void Signal(int signalNumber);
  /// Feeds output until the child has ended and the pty is drained, then reports how it ended;
  /// throws std::runtime_error on timeout.
  Exit WaitForExit(std::chrono::milliseconds timeout);
  /// True once the child has been reaped.
  bool HasExited() const { return reaped_; }
  /// Every byte the child wrote to the terminal so far (with the pty's "\n" to "\r\n" translation).
  const std::string& RawOutput() const { return rawOutput_; }
  /// Process id of the child.
  pid_t Pid() const { return pid_; }

 private:
  // Waits at most `timeout` for output or the child's end; returns false if nothing happened.
  bool PumpOnce(std::chrono::milliseconds timeout);
  void ReadAvailable();
  void ReapIfExited();
  void FlushTerminalReplies();
  std::string TrimmedScreenText() const;
  // libvterm callbacks; defined in the .cpp where the libvterm types are known.
  struct Callbacks;

  pid_t pid_ = -1;
  int masterFd_ = -1;
  int pidFd_ = -1;
  bool outputClosed_ = false;
  bool reaped_ = false;
  Exit exit_;
  int rows_ = 0;
  int columns_ = 0;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  bool cursorVisible_ = true;
  std::string rawOutput_;
  std::string pendingReplies_;
};

}  // namespace testsupport
