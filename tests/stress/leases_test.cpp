// A lease on EVENTS.DAT (what Samba's kernel oplocks and an NFS server's
// delegations hold) is waited for as a lock is. A holder of a read or a
// write lease is told (SIGIO) when the run's opening breaks it: one that
// gives it back 200 ms later lets the run go on; one that keeps it ends the
// run with error 70 at the opening after its ten seconds, and nothing is
// backed up or changed. Each case is a test of its own, so the two that wait
// ten seconds run beside each other.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "stress/switch_process.hpp"
#include "support/holding_child.hpp"
#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using Clock = std::chrono::steady_clock;

constexpr int WaitSeconds = 10;

struct LeaseCase {
  const char* name;
  int lease;  // F_RDLCK or F_WRLCK
  bool givesBack;
};

void PrintTo(const LeaseCase& c, std::ostream* out) { *out << c.name; }

// The holder's lease, in the holding child: given back 200 ms after the
// kernel tells it to, or kept.
int HeldLease = -1;
bool GivesBack = false;

void LeaseBroken(int /*signal*/) {
  if (!GivesBack) return;
  const timespec moment{0, 200'000'000};
  ::nanosleep(&moment, nullptr);
  ::fcntl(HeldLease, F_SETLEASE, F_UNLCK);
}

// The seconds after which the kernel takes a lease that is not given back.
int LeaseBreakSeconds() {
  std::ifstream in("/proc/sys/fs/lease-break-time");
  int seconds = 0;
  return in >> seconds ? seconds : 0;
}

class LeaseTest : public ::testing::TestWithParam<LeaseCase> {};

TEST_P(LeaseTest, IsWaitedForAsALockIs) {
  const LeaseCase& c = GetParam();
  if (LeaseBreakSeconds() <= WaitSeconds + 2) {
    GTEST_SKIP() << "/proc/sys/fs/lease-break-time is " << LeaseBreakSeconds()
                 << " s: the kernel would take a kept lease before the run's wait ends";
  }
  const testsupport::TempDir dir("eventswitch-lease");
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(2, 0x00));
  const fs::path events = node / "NWORK" / "EVENTS.DAT";

  // The holder owns the file (or, as root, may lease any file).
  GivesBack = c.givesBack;
  testsupport::HoldingChild holder(
      [] { return true; },
      [&]() -> unsigned {
        HeldLease = ::open(events.c_str(), c.lease == F_RDLCK ? O_RDONLY : O_RDWR);
        struct sigaction told {};
        told.sa_handler = LeaseBroken;
        return HeldLease >= 0 && ::sigaction(SIGIO, &told, nullptr) == 0 &&
               ::fcntl(HeldLease, F_SETLEASE, c.lease) == 0;
      });
  ASSERT_EQ(holder.Taken(), 1U) << "no lease could be taken on " << events;

  const auto started = Clock::now();
  stress::SwitchProcess run({node.string(), "2", "YES"});
  const int status = run.Wait(std::chrono::seconds(30));
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(holder.Release(), 0);

  if (c.givesBack) {
    EXPECT_EQ(status, 0) << run.Shown();
    EXPECT_EQ(run.Shown(), testsupport::ShownWith(testsupport::BackupWritten));
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(testsupport::ReadBytes(events), PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
    EXPECT_EQ(testsupport::ReadBytes(node / "NWORK" / "EVENTS.001"), PatternRecords(2, 0x00));
  } else {
    EXPECT_EQ(status, 1) << run.Shown();
    EXPECT_EQ(run.Shown().substr(0, run.Shown().find('\n', 1)), "\nError 70 at pgm-ctr: 6");
    EXPECT_GE(took, WaitSeconds);
    EXPECT_LT(took, WaitSeconds + 5.0);
    EXPECT_EQ(testsupport::ReadBytes(events), PatternRecords(2, 0x00));
    EXPECT_FALSE(fs::exists(node / "NWORK" / "EVENTS.001"));
  }
}

INSTANTIATE_TEST_SUITE_P(Leases, LeaseTest,
                         ::testing::Values(LeaseCase{"ReadLeaseGivenBack", F_RDLCK, true},
                                           LeaseCase{"WriteLeaseGivenBack", F_WRLCK, true},
                                           LeaseCase{"ReadLeaseKept", F_RDLCK, false},
                                           LeaseCase{"WriteLeaseKept", F_WRLCK, false}),
                         [](const ::testing::TestParamInfo<LeaseCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
