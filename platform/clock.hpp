// The tick counter that times the pause: CLOCK_MONOTONIC counted in ticks of
// 65536 / 1193180 seconds (18.20648193359375 a second), so the pause is a
// whole number of ticks long and sleeping never spins.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  /// The tick counter now.
  virtual std::int64_t Ticks() = 0;
  /// Sleeps until the tick counter has reached tick.
  virtual void SleepUntilTick(std::int64_t tick) = 0;
};

/// The tick counter on CLOCK_MONOTONIC; sleeping never spins.
class MonotonicClock final : public Clock {
 public:
  std::int64_t Ticks() override;
  void SleepUntilTick(std::int64_t tick) override;
};

/// The tick a monotonic time in nanoseconds falls in.
std::int64_t TickAt(std::int64_t nanoseconds);
/// The first monotonic nanosecond of a tick.
std::int64_t TickStart(std::int64_t tick);

}  // namespace platform
