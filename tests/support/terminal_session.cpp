// A program on a real pseudo-terminal, its output fed into libvterm so that
// a test reads the screen as a user would see it.
#include "support/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/child_launch.hpp"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using launch::CloseFd;
using launch::PollMilliseconds;
using std::chrono::milliseconds;

// The thresholds 0x80, 0x800 and 0x10000 choose one to four bytes. The lead byte carries the top
// bits and each following byte six more under 0x80. For 0xE9, the shift by 6 leaves 3, giving
// 0xC3, and the low bits 0x29 give 0xA9.
void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The cell after a double-width character holds this marker.
constexpr uint32_t kWideContinuation = static_cast<uint32_t>(-1);

// The marker test must come first, since the marker is nonzero and would otherwise be encoded as a
// character. A blank cell gives a space so that text further right keeps its column; the right
// half of a wide character gives nothing, so the character counts once.
std::string CellText(const VTermScreenCell& cell) {
  if (cell.chars[0] == kWideContinuation) return {};
  if (cell.chars[0] == 0) return " ";
  std::string text;
  // A full cell has no terminating zero, so the index is checked before the character is read.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
    AppendUtf8(text, cell.chars[i]);
  return text;
}

// libvterm keeps SGR colours as palette indices and flags the "no colour
// requested" state separately, so default, indexed and RGB can be told apart.
int PaletteIndex(const VTermColor& colour, bool background) {
  bool isDefault =
      background ? VTERM_COLOR_IS_DEFAULT_BG(&colour) : VTERM_COLOR_IS_DEFAULT_FG(&colour);
  // libvterm keeps the default flag beside the colour's type, so a default colour can look indexed
  // or RGB as well. Testing the flag first keeps "no colour" (-1) apart from index 0.
  if (isDefault) return -1;
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  return -2;
}

}  // namespace

// Newlines stand only between rows, so text that spans rows must be searched for with '\n' and
// without the blanks trimmed from each row's end. Two rows "ab" and "" give "ab\n".
std::string ScreenShot::Text() const {
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) text += '\n';
    text += rows[i];
  }
  return text;
}

// Being nested, these functions may reach the session's private members. The user pointer is the
// session that the constructor registered, and returning 1 tells libvterm that the event was
// handled.
struct TerminalSession::Callbacks {
  static int MoveCursor(VTermPos, VTermPos, int visible, void* user) {
    static_cast<TerminalSession*>(user)->cursorVisible_ = visible != 0;
    return 1;
  }
  static int SetTermProp(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) {
      static_cast<TerminalSession*>(user)->cursorVisible_ = value->boolean != 0;
    }
    return 1;
  }
  // Answers the emulator produces (cursor position reports, device
  // attributes) go back to the program like a real terminal's would.
  static void Output(const char* bytes, size_t length, void* user) {
    // This runs inside vterm_input_write, so the reply is only queued here. FlushTerminalReplies
    // sends it once PumpOnce has finished reading.
    static_cast<TerminalSession*>(user)->pendingReplies_.append(bytes, length);
  }
  // libvterm keeps a pointer to this table rather than a copy, so it has to outlive every
  // emulator; static storage ensures that.
  static constexpr VTermScreenCallbacks kScreen = {
      nullptr,      // damage
      nullptr,      // moverect
      MoveCursor,   // movecursor
      SetTermProp,  // settermprop
      nullptr,      // bell
      nullptr,      // resize
      nullptr,      // sb_pushline
      nullptr,      // sb_popline
  };
};

// The child starts before the emulator exists; what it writes meanwhile waits in the pty until the
// first read. libvterm is handed this object's address, so a session must stay where it was
// constructed.
TerminalSession::TerminalSession(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const RunOptions& options)
    : rows_(options.rows), columns_(options.columns) {
  // The window size fields are 16 bits wide: 65536 rows would become 0 in the casts below.
  if (rows_ <= 0 || columns_ <= 0 || rows_ > 0xFFFF || columns_ > 0xFFFF) {
    throw std::invalid_argument("terminal size out of range");
  }
  launch::ChildPlan plan = launch::MakePlan(program, arguments, options);

  int errorPipe[2];
  // With O_CLOEXEC a successful exec closes the child's write end, so the parent's read can end
  // without a failure report.
  if (pipe2(errorPipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  pid_ = forkpty(&masterFd_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    // The close calls may overwrite errno, so it is saved first.
    int error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    throw std::system_error(error, std::generic_category(), "forkpty");
  }
  if (pid_ == 0) {
    close(errorPipe[0]);
    launch::RunChild(plan, errorPipe[1], true);
  }
  // While the parent held its own copy of the write end, the pipe could never reach end of file
  // and the read below could hang.
  close(errorPipe[1]);
  fcntl(masterFd_, F_SETFD, FD_CLOEXEC);
  // Non-blocking mode lets ReadAvailable stop once the pty is drained, and lets Type and
  // FlushTerminalReplies notice a full input queue instead of hanging.
  fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  launch::ChildFailure failure{};
  bool failed = launch::ReadChildFailure(errorPipe[0], failure);
  close(errorPipe[0]);
  // The destructor does not run when a constructor throws, so the child and the master descriptor
  // are released here.
  if (failed) {
    launch::ReapBlocking(pid_);
    CloseFd(masterFd_);
    throw launch::ChildSetupError(program, failure);
  }
  pidFd_ = launch::OpenPidFd(pid_);

  vterm_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &Callbacks::Output, this);
  screen_ = vterm_obtain_screen(vterm_);
  state_ = vterm_obtain_state(vterm_);
  vterm_screen_set_callbacks(screen_, &Callbacks::kScreen, this);
  // Behave like xterm: CSI ?1049h switches to a separate screen buffer.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  cursorVisible_ = true;
}

// The child leads its own session after forkpty, so its pid is also its process group id and the
// negative pid reaches the group. The second kill covers the child itself should the group signal
// fail. A reaped child is skipped, because its pid may already belong to another process.
TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    launch::ReapBlocking(pid_);
  }
  CloseFd(pidFd_);
  CloseFd(masterFd_);
  if (vterm_ != nullptr) vterm_free(vterm_);
}

// Drains the pty until it would block, giving the same bytes to the raw record and to the
// emulator.
void TerminalSession::ReadAvailable() {
  char buffer[65536];
  bool sawClose = false;
  while (!outputClosed_) {
    ssize_t n = read(masterFd_, buffer, sizeof buffer);
    if (n > 0) {
      rawOutput_.append(buffer, static_cast<size_t>(n));
      vterm_input_write(vterm_, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Linux reports EIO once every slave descriptor is closed. A read can
    // see the close before output the program wrote just before it has
    // reached the master, so one more read is made: it waits for that
    // output, and only a second EIO means the program's output has ended.
    if (n < 0 && errno == EIO && !sawClose) {
      sawClose = true;
      continue;
    }
    // Reached on a second EIO, on end of file or on any other read error. The flag is never
    // cleared, so no later call reads again.
    outputClosed_ = true;
  }
}

// Collects the child's status without blocking, at most once. wait4 is used because it also
// returns the resource usage that goes into exit_.
void TerminalSession::ReapIfExited() {
  if (reaped_) return;
  int status = 0;
  rusage usage{};
  pid_t result = wait4(pid_, &status, WNOHANG, &usage);
  if (result != pid_) return;
  reaped_ = true;
  exit_.endedAt = Clock::now();
  if (WIFEXITED(status)) {
    exit_.status = WEXITSTATUS(status);
    exit_.signal = 0;
  } else {
    exit_.status = -1;
    exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // Seconds and microseconds are combined: 1 s and 250000 us give 1.25.
  exit_.userSeconds = static_cast<double>(usage.ru_utime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  exit_.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  exit_.maxResidentKilobytes = usage.ru_maxrss;
  CloseFd(pidFd_);
}

// A partial write drops only the bytes sent. When the pty is full the rest stays queued for the
// next PumpOnce; after any other failure the queue is cleared, which ends the loop.
void TerminalSession::FlushTerminalReplies() {
  while (!pendingReplies_.empty() && !outputClosed_) {
    ssize_t n = write(masterFd_, pendingReplies_.data(), pendingReplies_.size());
    if (n > 0) {
      pendingReplies_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      pendingReplies_.clear();
    }
  }
}

// One round waits, reads, reaps and then sends replies, in that order because reading is what
// queues replies. The result tells whether output, its end or the child's end was seen.
bool TerminalSession::PumpOnce(milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  // The master must be added first: the check after poll takes fds[0] to be the master whenever
  // output is still open.
  if (!outputClosed_) fds[count++] = {masterFd_, POLLIN, 0};
  if (!reaped_ && pidFd_ >= 0) fds[count++] = {pidFd_, POLLIN, 0};
  int waitMs = PollMilliseconds(timeout);
  // Without a pidfd, poll for the child's end in short slices.
  if (!reaped_ && pidFd_ < 0) waitMs = std::min(waitMs, 10);
  // With output closed and no pidfd there is nothing to poll, so the round sleeps for its slice
  // and then checks the child directly.
  if (count == 0) {
    if (reaped_) return false;
    std::this_thread::sleep_for(milliseconds(waitMs));
    ReapIfExited();
    return reaped_;
  }
  int ready = poll(fds, count, waitMs);
  if (ready < 0) {
    // An interrupted wait counts as progress, so that WaitForExit does not mistake it for a quiet
    // spell.
    if (errno == EINTR) return true;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  bool progressed = false;
  if (!outputClosed_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    size_t before = rawOutput_.size();
    ReadAvailable();
    progressed = rawOutput_.size() != before || outputClosed_;
  }
  bool wasReaped = reaped_;
  ReapIfExited();
  progressed = progressed || reaped_ != wasReaped;
  FlushTerminalReplies();
  return progressed;
}

// The screen is checked before the clock, so text already shown is found even with a zero timeout.
// Only the current screen counts: text drawn and overwritten within one round is missed.
bool TerminalSession::WaitForText(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (Screen().Text().find(text) != std::string::npos) return true;
    if (outputClosed_) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // The cast truncates, so 0.4 ms left would become a zero wait and a busy loop; the added
    // millisecond prevents that.
    PumpOnce(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
  }
}

void TerminalSession::Pump(milliseconds duration) {
  auto deadline = Clock::now() + duration;
  while (!(outputClosed_ && reaped_)) {
    auto now = Clock::now();
    if (now >= deadline) return;
    PumpOnce(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
  }
}

TerminalSession::Exit TerminalSession::WaitForExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Both conditions are needed, since the last output may still be in the pty when the child is
  // reaped.
  while (!reaped_ || !outputClosed_) {
    auto now = Clock::now();
    if (now >= deadline) {
      throw std::runtime_error("child " + std::to_string(pid_) + " did not " +
                               (reaped_ ? "release its terminal" : "exit") + " within " +
                               std::to_string(timeout.count()) + " ms; screen:\n" +
                               TrimmedScreenText());
    }
    auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    // Each new output starts another quiet spell, so a descendant that keeps writing runs into the
    // timeout above rather than the break.
    if (reaped_) {
      // The child is gone but something (a descendant) still holds the
      // terminal open; settle for a quiet spell instead of end of output.
      if (!PumpOnce(std::min(remaining, milliseconds(100)))) break;
    } else {
      PumpOnce(remaining);
    }
  }
  return exit_;
}

std::string TerminalSession::TrimmedScreenText() const {
  std::string text = Screen().Text();
  // On an all-blank screen the search gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}

ScreenShot TerminalSession::Screen() const {
  ScreenShot shot;
  shot.rows.reserve(static_cast<size_t>(rows_));
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    std::string line;
    for (int column = 0; column < columns_; ++column) {
      vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
      line += CellText(cell);
    }
    // Spaces the program printed at the end of a row go too, as they look the same as untouched
    // cells.
    line.erase(line.find_last_not_of(' ') + 1);
    shot.rows.push_back(std::move(line));
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(state_, &cursor);
  shot.cursorRow = cursor.row;
  shot.cursorColumn = cursor.col;
  shot.cursorVisible = cursorVisible_;
  return shot;
}

Cell TerminalSession::CellAt(int row, int column) const {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
    throw std::out_of_range("cell " + std::to_string(row) + "," + std::to_string(column) +
                            " is off screen");
  }
  VTermScreenCell cell;
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
  Cell result;
  result.text = CellText(cell);
  result.foreground = PaletteIndex(cell.fg, false);
  result.background = PaletteIndex(cell.bg, true);
  result.bold = cell.attrs.bold != 0;
  result.reverse = cell.attrs.reverse != 0;
  return result;
}

// A write may take only part of the bytes, so offset marks what is left. The five seconds cover
// the whole call but are checked only when the pty accepts nothing.
void TerminalSession::Type(std::string_view bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n = write(masterFd_, bytes.data() + offset, bytes.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline)
        throw std::runtime_error("typing: the program is not reading its input");
      // Keep reading its output meanwhile so neither side stalls.
      PumpOnce(milliseconds(20));
      continue;
    }
    throw std::system_error(errno, std::generic_category(), "typing into the terminal");
  }
}

void TerminalSession::Signal(int signalNumber) {
  // Once reaped, the pid may be reused by an unrelated process. Unlike the destructor, this
  // signals the child alone and not its group.
  if (reaped_) return;
  if (kill(pid_, signalNumber) != 0)
    throw std::system_error(errno, std::generic_category(), "kill");
}

}  // namespace testsupport
