// The switch: check that the event exists, back the event file up, switch
// Flag0 of the event's record and tell the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/screen.hpp"
#include "switch/backup.hpp"
#include "switch/command_line.hpp"

namespace eventswitch {

inline constexpr std::string_view BackingUpText =
    "Backing up EVENTS.DAT in the Node's NWORK directory to EVENTS.001...";
inline constexpr std::string_view EventChangedText = "Event changed!";

/// The ticks of the pause after "Event changed!": five seconds of 18.2 ticks.
inline constexpr std::int64_t PauseTicks = 91;

/// What the switch does to Flag0.
enum class Direction { Set, Clear };

/// The direction an accepted answer asks for: YES sets Flag0, NO clears it.
constexpr Direction DirectionOf(Answer answer) {
  return answer == Answer::No ? Direction::Clear : Direction::Set;
}

struct SwitchRequest {
  std::string NodeWord;
  std::int16_t EventNumber = 0;
  Direction Switch = Direction::Set;
};

enum class SwitchOutcome { Switched, NotARecord };

/// What a run of the switch found and did, for the system log.
struct SwitchReport {
  SwitchOutcome Outcome = SwitchOutcome::NotARecord;
  std::string Text5;  ///< of the switched event, as the library reads it
  std::int16_t Flag0Before = 0;
  std::int16_t Flag0After = 0;
  std::string BackupLine;     ///< the backup's line, as shown
  std::string NodeDirectory;  ///< the node directory's host path, as the run found it
};

/// Told of a switched event once its change is written, before it is shown.
using SwitchWritten = std::function<void(const SwitchReport&)>;

/// Runs the switch for an accepted command line on the node of the request,
/// which it makes the library's NodePath. Returns at once, silently, when the
/// event number is not in the file.
SwitchReport RunSwitch(const SwitchRequest& request, platform::Screen& screen,
                       platform::Clock& clock, const SwitchWritten& written = {});

}  // namespace eventswitch
