// The pause after "Event changed!", timed from outside on a pseudo-terminal.
// It runs alone, so that no other test's load shifts the times it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_session.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Pause, LastsBetween90And91TicksAndUsesAlmostNoProcessorTime) {
  testsupport::TempDir dir;
  const auto node = testsupport::MakeNode(dir.Path(), testsupport::PatternRecords(1, 0x00));
  std::vector<double> pauses;
  std::vector<double> processor;
  for (const char* answer : {"YES", "NO", "YES"}) {
    testsupport::TerminalSession session(EVENTSWITCH_PROGRAM, {node.string(), "1", answer});
    ASSERT_TRUE(session.WaitForText(testsupport::EventChanged, 10s));
    const auto changedAt = std::chrono::steady_clock::now();
    const testsupport::TerminalSession::Exit exit = session.WaitForExit(10s);
    ASSERT_EQ(exit.status, 0);
    pauses.push_back(std::chrono::duration<double>(exit.endedAt - changedAt).count());
    processor.push_back(exit.userSeconds + exit.systemSeconds);
  }
  std::sort(pauses.begin(), pauses.end());
  std::sort(processor.begin(), processor.end());
  const double median = pauses[1];
  // 90 to 91 ticks of 1/18.2065 s, with a few milliseconds for seeing the text and the end.
  EXPECT_GE(median, 90 / 18.2065 - 0.02);
  EXPECT_LE(median, 91 / 18.2065 + 0.02);
  EXPECT_LT(processor[1], 0.05);
  std::printf("pause median %.3f s, processor time median %.1f ms\n", median, processor[1] * 1000);
}

}  // namespace
