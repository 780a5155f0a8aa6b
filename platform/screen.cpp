// The terminfo screen and the plain fallback.
#include "platform/screen.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/file.hpp"
#include "platform/host_calls.hpp"
#include "platform/signals.hpp"
#include "platform/standard_streams.hpp"

namespace platform {

namespace {

// Screen output is best effort: a terminal that has gone away must not stop
// a run that is changing the event file.
void Show(int descriptor, std::string_view bytes) {
  static_cast<void>(WriteAll(descriptor, bytes, "writing the screen"));
}

class PlainScreen final : public Screen {
 public:
  void Clear() override {}
  void Write(std::string_view text) override { Show(STDERR_FILENO, text); }
  void NewLine() override { Show(STDERR_FILENO, "\n"); }
  void WriteKeepingCursor(std::string_view text) override { Write(text); }
  void EndFatalReport() override { Show(STDERR_FILENO, "\n"); }
  void Restore() override {}
  void LogLine(std::string_view line) override {
    Write(line);
    NewLine();
  }
  [[nodiscard]] bool PlainLines() const override { return true; }
};

// tputs hands every byte to a plain function; it collects them here.
std::string* Collecting = nullptr;

int CollectByte(int byte) {
  Collecting->push_back(static_cast<char>(byte));
  return byte;
}

const char* Capability(const char* name) {
  // tigetstr takes a non-const name in older headers.
  char* value =
      ::tigetstr(const_cast<char*>(name));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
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
  TerminalScreen(File terminal, File signalTerminal, int height, int width)
      : terminal_(std::move(terminal)),
        signalTerminal_(std::move(signalTerminal)),
        height_(height),
        width_(width),
        logOnStandardError_(!StandardErrorIsTheTerminal()) {
    clear_ = Capability("clear");
    address_ = Capability("cup");
    hide_ = Capability("civis");
    show_ = Capability("cnorm");
    reset_ = Capability("sgr0");
    scroll_ = Capability("ind");
    if (ColoursWanted()) {
      foreground_ = Capability("setaf");
      background_ = Capability("setab");
      if (foreground_ == nullptr || background_ == nullptr) {
        foreground_ = Capability("setf");
        background_ = Capability("setb");
      }
    }
    std::string restore;
    Put(restore, reset_);
    Put(restore, show_);
    std::string show;
    Put(show, show_);
    std::string hide;
    Put(hide, hide_);
    SetTerminalOnSignal(signalTerminal_.Descriptor(), {restore, show, hide});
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

  void Restore() override {
    // From here on the cursor stays shown, whatever signal comes.
    SetTerminalOnSignal(-1, {});
    std::string out;
    // The shell's prompt begins a row of its own, not the end of a report.
    if (column_ != 0) MoveToNextRow(out);
    PutAddress(out);
    Put(out, reset_);
    Put(out, show_);
    Send(out);
  }

 private:
  static void Put(std::string& out, const char* sequence) {
    if (sequence == nullptr) return;
    Collecting = &out;
    ::tputs(sequence, 1, CollectByte);
    Collecting = nullptr;
  }

  void PutColours(std::string& out) const {
    if (foreground_ != nullptr && background_ != nullptr) {
      Put(out, ::tiparm(foreground_, 7));
      Put(out, ::tiparm(background_, 0));
    }
  }

  void PutAddress(std::string& out) const { Put(out, ::tiparm(address_, row_, column_)); }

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

  File terminal_;
  File signalTerminal_;
  int height_;
  int width_;
  bool logOnStandardError_;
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

HostResult<File> OpenTerminal(int flags) {
  PLATFORM_ASSIGN(const int descriptor, OpenAtCall(AT_FDCWD, "/dev/tty", flags, 0, "/dev/tty"));
  return File(descriptor, "/dev/tty");
}

}  // namespace

std::unique_ptr<Screen> OpenScreen() {
  HostResult<File> terminal = OpenTerminal(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (!terminal.Succeeded()) return OpenPlainScreen();
  const int descriptor = terminal.Value().Descriptor();

  int status = 0;
  if (::setupterm(nullptr, descriptor, &status) != 0 || Capability("clear") == nullptr ||
      Capability("cup") == nullptr) {
    return OpenPlainScreen();
  }
  // A terminal that cannot be opened a second time still works; the signal
  // handlers then leave its cursor as it is.
  HostResult<File> signalTerminal =
      OpenTerminal(O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  winsize size{};
  int height = 25;
  int width = 80;
  if (::ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    height = size.ws_row;
    width = size.ws_col;
  }
  return std::make_unique<TerminalScreen>(std::move(terminal.Value()),
                                          std::move(signalTerminal.Value()), height, width);
}

}  // namespace platform
