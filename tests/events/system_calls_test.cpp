// What each call of an EventFile costs in system calls, counted by strace
// for a program running as the file's owner: the calls of TIMES + 1 calls
// less those of one call, over TIMES. A read is the record's lock, the
// read, the look at the file's name and the unlock; a write the same with
// the write; an update both. Nothing else: no status of the open file, no
// look at the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/node_files.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int Times = 200;

// The system calls of record_calls making call times times, all its threads.
long SystemCalls(const fs::path& node, const std::string& call, int times, const fs::path& out) {
  testsupport::ProgramProcess traced(
      "strace", {"-f", "-c", "-o", out.string(), "--", RECORD_CALLS_PROGRAM, node.string(), call,
                 std::to_string(times)});
  EXPECT_EQ(traced.Wait(), 0) << traced.Shown();
  std::ifstream summary(out);
  std::string line;
  while (std::getline(summary, line)) {
    std::istringstream words(line);
    std::string percent, seconds, perCall, calls, errorsOrName, name;
    words >> percent >> seconds >> perCall >> calls >> errorsOrName >> name;
    if (errorsOrName == "total" || name == "total") return std::stol(calls);
  }
  ADD_FAILURE() << "no total in strace's summary";
  return 0;
}

struct Cost {
  const char* call;
  long most;  // system calls
};

class SystemCallsTest : public ::testing::TestWithParam<Cost> {};

TEST_P(SystemCallsTest, EachCallMakesOnlyItsLockItsIoAndTheNameCheck) {
  testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), testsupport::PatternRecords(2, 0));
  const long one = SystemCalls(node, GetParam().call, 1, dir.Path() / "one");
  const long many = SystemCalls(node, GetParam().call, Times + 1, dir.Path() / "many");
  const double each = static_cast<double>(many - one) / Times;
  std::printf("%s: %.2f system calls each\n", GetParam().call, each);
  EXPECT_LE(each, static_cast<double>(GetParam().most));
}

INSTANTIATE_TEST_SUITE_P(Calls, SystemCallsTest,
                         ::testing::Values(Cost{"read", 4}, Cost{"write", 4}, Cost{"update", 5},
                                           Cost{"count", 1}),
                         [](const auto& cost) { return std::string(cost.param.call); });

}  // namespace
