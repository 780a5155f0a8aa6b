// Test support: the screen and the clock of a switch run driven in-process.
// The screen records every call, so a test sees what was shown and in which
// order; the clock stands still but where a sleep moves it, and records the
// sleeps, so the pause takes no time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/screen.hpp"

namespace testsupport {

/// Records each call as a line: "clear", "write TEXT", "newline", "aside TEXT", "end report",
/// "restore", "log TEXT"; plain makes it a screen of plain lines.
class RecordingScreen final : public platform::Screen {
 public:
  void Clear() override { shown.push_back("clear"); }
  void Write(std::string_view text) override { shown.push_back("write " + std::string(text)); }
  void NewLine() override { shown.push_back("newline"); }
  void WriteKeepingCursor(std::string_view text) override {
    shown.push_back("aside " + std::string(text));
  }
  void EndFatalReport() override { shown.push_back("end report"); }
  void Restore() noexcept override { shown.push_back("restore"); }
  void LogLine(std::string_view line) override { shown.push_back("log " + std::string(line)); }
  [[nodiscard]] bool PlainLines() const override { return plain; }

  /// The text shown, as plain lines would give it: written text, and '\n' for each new line.
  [[nodiscard]] std::string Text() const {
    std::string text;
    for (const std::string& call : shown) {
      if (call == "newline") {
        text += '\n';
      } else if (call.starts_with("write ") || call.starts_with("aside ")) {
        text += call.substr(6);
      }
    }
    return text;
  }

  std::vector<std::string> shown;
  bool plain = false;
};

/// A tick counter that starts at 1000 and moves only when slept on; every sleep's target tick is
/// kept.
class RecordingClock final : public platform::Clock {
 public:
  std::int64_t Ticks() override { return now; }
  void SleepUntilTick(std::int64_t tick) override {
    sleeps.push_back(tick);
    now = tick;
  }
  std::int64_t now = 1000;
  std::vector<std::int64_t> sleeps;
};

}  // namespace testsupport
