// The program's screen. On a controlling terminal it is driven through the
// terminfo database for TERM (as root, the system's own directories of it
// only), with the program's own cursor: every write is placed at that
// cursor, text wraps at the right edge, and a new-line move on the bottom
// row scrolls. Without a usable terminal (a /dev/tty that is no terminal
// counts as none) the same output goes to standard error as plain lines,
// with no control sequences.
#pragma once

#include <memory>
#include <string_view>

namespace platform {

class Screen {
 public:
  virtual ~Screen() = default;
  /// The whole screen in light grey on black (in the terminal's own colours
  /// where NO_COLOR is set and not empty), the cursor at the top left.
  virtual void Clear() = 0;
  /// Text at the program's cursor, which moves past it.
  virtual void Write(std::string_view text) = 0;
  /// The cursor to the start of the next row, scrolling on the bottom row.
  virtual void NewLine() = 0;
  /// A line of output that is not the program's own: written at the cursor,
  /// after which the program's cursor is where it was.
  virtual void WriteKeepingCursor(std::string_view text) = 0;
  /// Ends the fatal error report; on a terminal the report keeps no line break.
  virtual void EndFatalReport() = 0;
  /// Gives the terminal back: cursor at the start of a row (the next one when
  /// it stands inside a row), visible in its normal shape, attributes reset.
  /// It never fails: a terminal that cannot take the bytes is left as it is.
  virtual void Restore() noexcept = 0;
  /// A line for a log, after the fatal report: a plain line of its own on
  /// standard error, also with a terminal when standard error is not that terminal.
  virtual void LogLine(std::string_view /*line*/) {}
  /// True for plain lines, which no clearing takes away.
  [[nodiscard]] virtual bool PlainLines() const { return false; }
};

/// The controlling terminal if it can be driven, plain standard error otherwise.
/// The terminal's cursor is hidden from here on, given back on SIGTERM and
/// SIGHUP, and shown while the program is stopped.
std::unique_ptr<Screen> OpenScreen();

}  // namespace platform
