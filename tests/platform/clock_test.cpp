// The tick counter's arithmetic and the real sleep to a tick.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "platform/clock.hpp"

namespace platform {
namespace {

// Checks the conversion between nanoseconds and ticks by arithmetic alone, then lets the real
// clock sleep towards a tick and measures elapsed and processor time.
TEST(TickArithmetic, AdvancesAt1193180Over65536PerSecond) {
  EXPECT_EQ(TickAt(0), 0);
  EXPECT_EQ(TickAt(1'000'000'000), 18);
  EXPECT_EQ(TickAt(3600LL * 1'000'000'000), 65543);  // 18.2065 * 3600 = 65543.3
  for (const std::int64_t tick : {1LL, 18LL, 91LL, 123456789LL, 1LL << 32}) {
    // TickStart must give the first whole nanosecond of its tick: one less already belongs to the
    // tick before, so a start rounded down fails here.
    EXPECT_EQ(TickAt(TickStart(tick)), tick);
    EXPECT_EQ(TickAt(TickStart(tick) - 1), tick - 1);
  }
  // 91 ticks last 4.998 seconds.
  EXPECT_NEAR(static_cast<double>(TickStart(91)) / 1e9, 4.998, 0.0005);
}

TEST(MonotonicClock, SleepsToTheTickWithoutSpinning) {
  MonotonicClock clock;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t tick = clock.Ticks();
  clock.SleepUntilTick(tick + 3);
  const double slept =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(clock.Ticks(), tick + 3);
  // The sleep begins somewhere inside a tick, so reaching the third boundary takes two to three
  // periods, 0.110 to 0.165 s.
  EXPECT_GE(slept, 2 / 18.2065);
  EXPECT_LT(slept, 3 / 18.2065 + 0.05);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double used = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                      static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
  EXPECT_LT(used, 0.02);
}

}  // namespace
}  // namespace platform
