// Tick arithmetic in whole nanoseconds: tick = floor(ns * 1193180 / (65536 * 1e9)).
#include "platform/clock.hpp"

#include <time.h>

#include <cerrno>

namespace platform {

namespace {

// A 64-bit product of nanoseconds and 1193180 would overflow after about 7,730 seconds of clock
// time, hence the 128-bit intermediates.
__extension__ using Int128 = __int128;

constexpr Int128 TicksPerSecondNumerator = 1193180;
constexpr Int128 NanosecondsPerTickDenominator = static_cast<Int128>(65536) * 1'000'000'000;

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::int64_t TickAt(std::int64_t nanoseconds) {
  // Division truncates, which is the floor only for times from zero up: 54,925,493 ns gives tick
  // 0, 54,925,494 gives tick 1.
  return static_cast<std::int64_t>(static_cast<Int128>(nanoseconds) * TicksPerSecondNumerator /
                                   NanosecondsPerTickDenominator);
}

std::int64_t TickStart(std::int64_t tick) {
  // The smallest nanosecond whose tick is `tick`: ceil(tick * denominator / numerator).
  const Int128 scaled = static_cast<Int128>(tick) * NanosecondsPerTickDenominator;
  // Rounding down here would wake a sleeper one nanosecond early, with TickAt still giving the
  // previous tick.
  return static_cast<std::int64_t>((scaled + TicksPerSecondNumerator - 1) /
                                   TicksPerSecondNumerator);
}

std::int64_t MonotonicClock::Ticks() { return TickAt(MonotonicNanoseconds()); }

void MonotonicClock::SleepUntilTick(std::int64_t tick) {
  const std::int64_t wake = TickStart(tick);
  timespec until{};
  until.tv_sec = static_cast<time_t>(wake / 1'000'000'000);
  until.tv_nsec = static_cast<long>(wake % 1'000'000'000);
  // The deadline is absolute, so a retry after a signal doesn't lengthen the sleep; the error is
  // the return value, not errno.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace platform
