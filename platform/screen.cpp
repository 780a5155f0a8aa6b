// The terminfo screen and the plain fallback. Each operation of the screen
// reaches the terminal in one write.
#include "platform/screen.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "platform/file.hpp"
#include "platform/host_calls.hpp"
#include "platform/identity.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"
#include "platform/terminfo.hpp"

namespace platform {

namespace {

// Screen output is best effort: a terminal that has gone away must not stop
// a run that is changing the event file, nor may the words of its failure,
// which need memory, when the screen is given back at the end.
void Show(int descriptor, std::string_view bytes) noexcept {
  try {
    static_cast<void>(WriteAll(descriptor, bytes, "writing the screen"));
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

// A line feed is held until the next text or the end, and goes in one write
// with it: a line is one write, not a write for each of its parts.
class PlainScreen final : public Screen {
 public:
  void Clear() override {}
  void Write(std::string_view text) override {
    pending_.append(text);
    Send();
  }
  void NewLine() override { pending_ += '\n'; }
  void WriteKeepingCursor(std::string_view text) override { Write(text); }
  void EndFatalReport() override { NewLine(); }
  void Restore() noexcept override { Send(); }
  void LogLine(std::string_view line) override {
    Write(line);
    NewLine();
  }
  [[nodiscard]] bool PlainLines() const override { return true; }

 private:
  void Send() noexcept {
    Show(STDERR_FILENO, pending_);
    pending_.clear();
  }

  std::string pending_;
};

// tputs hands every byte to a plain function; it collects them here. No
// exception may pass through the C library, so a byte that finds no memory
// is noted and the failure thrown once tputs has returned.
std::string* Collecting = nullptr;
bool CollectingFailed = false;

int CollectByte(int byte) {
  try {
    Collecting->push_back(static_cast<char>(byte));
  } catch (...) {
    CollectingFailed = true;
  }
  return byte;
}

const char* Capability(const Terminfo& terminfo, const char* name) {
  // tigetstr takes a non-const name in older headers.
  char* value =
      terminfo.tigetstr(const_cast<char*>(name));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return nullptr;  // NOLINT
  return value;
}

// NO_COLOR set to a non-empty value asks a program to set no colours.
bool ColoursWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

// Whether standard error is the controlling terminal: the terminal tells
// the session it belongs to only to a process of that session, and a file
// or another terminal has none of ours.
bool StandardErrorIsTheTerminal() {
  pid_t session = 0;
  return ::ioctl(STDERR_FILENO, TIOCGSID, &session) == 0 && session == ::getsid(0);
}

class TerminalScreen final : public Screen {
 public:
  // signalTerminal is a second opening of the terminal, without blocking:
  // the signal handlers write on it, and must not wait for a terminal whose
  // output is stopped.
  TerminalScreen(const Terminfo& terminfo, File terminal, File signalTerminal, int height,
                 int width)
      : terminfo_(terminfo),
        terminal_(std::move(terminal)),
        signalTerminal_(std::move(signalTerminal)),
        height_(height),
        width_(width),
        logOnStandardError_(!StandardErrorIsTheTerminal()) {
    clear_ = Capability(terminfo_, "clear");
    address_ = Capability(terminfo_, "cup");
    hide_ = Capability(terminfo_, "civis");
    show_ = Capability(terminfo_, "cnorm");
    reset_ = Capability(terminfo_, "sgr0");
    scroll_ = Capability(terminfo_, "ind");
    if (ColoursWanted()) {
      foreground_ = Capability(terminfo_, "setaf");
      background_ = Capability(terminfo_, "setab");
      if (foreground_ == nullptr || background_ == nullptr) {
        foreground_ = Capability(terminfo_, "setf");
        background_ = Capability(terminfo_, "setb");
      }
    }
    Put(restore_, reset_);
    Put(restore_, show_);
    std::string show;
    Put(show, show_);
    std::string hide;
    Put(hide, hide_);
    SetTerminalOnSignal(signalTerminal_.Descriptor(), {restore_, show, hide});
    Send(hide);
  }

  ~TerminalScreen() override { SetTerminalOnSignal(-1, {}); }
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;
  TerminalScreen(TerminalScreen&&) = delete;
  TerminalScreen& operator=(TerminalScreen&&) = delete;

  void Clear() override {
    std::string out;
    PutColours(out);
    Put(out, clear_);
    row_ = 0;
    column_ = 0;
    Send(out);
  }

  void Write(std::string_view text) override {
    std::string out;
    while (!text.empty()) {
      const auto room = static_cast<std::size_t>(width_ - column_);
      const std::string_view piece = text.substr(0, room);
      PutAddress(out);
      out.append(piece);
      column_ += static_cast<int>(piece.size());
      text.remove_prefix(piece.size());
      if (column_ >= width_) MoveToNextRow(out);
    }
    Send(out);
  }

  void NewLine() override {
    std::string out;
    MoveToNextRow(out);
    Send(out);
  }

  void WriteKeepingCursor(std::string_view text) override {
    const int row = row_;
    const int column = column_;
    Write(text);
    row_ = row;
    column_ = column;
  }

  void EndFatalReport() override {}

  // Standard error redirected away from the terminal (2>>log) is a log.
  void LogLine(std::string_view line) override {
    if (!logOnStandardError_) return;
    std::string out(line);
    out += '\n';
    Show(STDERR_FILENO, out);
  }

  void Restore() noexcept override {
    // From here on the cursor stays shown, whatever signal comes.
    SetTerminalOnSignal(-1, {});
    try {
      std::string out;
      // The shell's prompt begins a row of its own, not the end of a report.
      if (column_ != 0) MoveToNextRow(out);
      PutAddress(out);
      Put(out, reset_);
      Put(out, show_);
      Send(out);
    } catch (...) {
      // Without memory for the move, the attributes and the cursor at least.
      Send(restore_);
    }
  }

 private:
  void Put(std::string& out, const char* sequence) const {
    if (sequence == nullptr) return;
    Collecting = &out;
    CollectingFailed = false;
    terminfo_.tputs(sequence, 1, CollectByte);
    Collecting = nullptr;
    if (CollectingFailed) throw std::bad_alloc();
  }

  void PutColours(std::string& out) const {
    if (foreground_ != nullptr && background_ != nullptr) {
      Put(out, terminfo_.tiparm(foreground_, 7));
      Put(out, terminfo_.tiparm(background_, 0));
    }
  }

  void PutAddress(std::string& out) const { Put(out, terminfo_.tiparm(address_, row_, column_)); }

  void MoveToNextRow(std::string& out) {
    column_ = 0;
    if (row_ + 1 < height_) {
      ++row_;
      return;
    }
    PutAddress(out);
    if (scroll_ != nullptr) {
      Put(out, scroll_);
    } else {
      out.push_back('\n');
    }
  }

  void Send(std::string_view bytes) const { Show(terminal_.Descriptor(), bytes); }

  const Terminfo& terminfo_;
  File terminal_;
  File signalTerminal_;
  int height_;
  int width_;
  bool logOnStandardError_;
  std::string restore_;  // attributes reset, cursor shown
  int row_ = 0;
  int column_ = 0;
  const char* clear_ = nullptr;
  const char* address_ = nullptr;
  const char* hide_ = nullptr;
  const char* show_ = nullptr;
  const char* reset_ = nullptr;
  const char* scroll_ = nullptr;
  const char* foreground_ = nullptr;
  const char* background_ = nullptr;
};

std::unique_ptr<Screen> OpenPlainScreen() { return std::make_unique<PlainScreen>(); }

// As root, terminfo is read from the system's own directories only.
// TERMINFO, TERMINFO_DIRS and a home directory's .terminfo (through HOME)
// can name entries a user wrote, whose strings would reach root's terminal
// as they are: a title that the terminal reports back becomes typed input.
// The run has no other use for them, so they are gone for the rest of it.
void KeepToTheSystemsTerminfo() {
  if (!RunningAsRoot()) return;
  for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "HOME"}) ::unsetenv(name);
}

HostResult<File> OpenTerminal(int flags) {
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(AT_FDCWD, "/dev/tty", flags, 0, "/dev/tty"));
  return File(descriptor, "/dev/tty");
}

}  // namespace

std::unique_ptr<Screen> OpenScreen() {
  HostResult<File> terminal = OpenTerminal(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (!terminal.Succeeded()) return OpenPlainScreen();
  const int descriptor = terminal.Value().Descriptor();
  // A /dev/tty that opens but is no terminal (a container's stand-in, a
  // regular file) gets plain lines, and nothing is written into it.
  if (::isatty(descriptor) == 0) return OpenPlainScreen();

  // Only a run with a terminal loads terminfo.
  KeepToTheSystemsTerminfo();
  const Terminfo* terminfo = LoadTerminfo();
  int status = 0;
  if (terminfo == nullptr || terminfo->setupterm(nullptr, descriptor, &status) != 0 ||
      Capability(*terminfo, "clear") == nullptr || Capability(*terminfo, "cup") == nullptr) {
    return OpenPlainScreen();
  }
  // A terminal that cannot be opened a second time still works; the signal
  // handlers then leave its cursor as it is.
  HostResult<File> secondOpening = OpenTerminal(O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  File signalTerminal = secondOpening.Succeeded() ? std::move(secondOpening.Value()) : File();
  winsize size{};
  int height = 25;
  int width = 80;
  if (::ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    height = size.ws_row;
    width = size.ws_col;
  }
  return std::make_unique<TerminalScreen>(*terminfo, std::move(terminal.Value()),
                                          std::move(signalTerminal), height, width);
}

}  // namespace platform
