// The identity scope of a thread, in-process: inside it the thread acts on
// files as the node's owner, user, group and groups; when it ends, the
// thread has its own file user, group and groups back, whatever they were,
// and no other thread's identity ever changed.
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/identity.hpp"
#include "support/privileges.hpp"

namespace platform {
namespace {

// The calling thread's groups, sorted.
std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  std::sort(groups.begin(), groups.end());
  return groups;
}

// The file user and group in force (asking for an impossible value changes nothing).
uid_t FileUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t FileGroup() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

struct Seen {
  std::vector<gid_t> groups;
  uid_t user = 0;
  gid_t group = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen Now() { return {ThreadGroups(), FileUser(), FileGroup()}; }

TEST(IdentityTest, AScopeTakesTheOwnersGroupsAndGivesTheThreadsOwnBackWhenItEnds) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root: sets a thread's groups and file user";
  const Seen mainBefore = Now();
  const Identity owner{testsupport::UnprivilegedId, 65533, {100, 65533}};
  struct Phase {
    const char* what;
    Seen seen;
    Seen expected;
  };
  std::vector<Phase> phases;
  std::thread([&] {
    // Groups of the thread's own, which the scope must give back as they were.
    const std::vector<gid_t> own{4, 24};
    ASSERT_EQ(::syscall(SYS_setgroups, own.size(), own.data()), 0);
    const Seen before{own, 0, 0};
    phases.push_back({"before the scope", Now(), before});
    {
      const ActingAs acting(&owner);
      const Seen inside{{100, 65533}, owner.user, owner.group};
      phases.push_back({"inside the scope", Now(), inside});
      {
        const ActingAs nested(&owner);
        phases.push_back({"inside a nested scope", Now(), inside});
      }
      phases.push_back({"after the nested scope", Now(), inside});
      {
        const AsRoot root;
        phases.push_back({"giving a file its owner", Now(), Seen{inside.groups, 0, 0}});
      }
      phases.push_back({"after that step", Now(), inside});
    }
    phases.push_back({"after the scope", Now(), before});
  }).join();
  ASSERT_EQ(phases.size(), 7U);
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.what);
    EXPECT_EQ(phase.seen.groups, phase.expected.groups);
    EXPECT_EQ(phase.seen.user, phase.expected.user);
    EXPECT_EQ(phase.seen.group, phase.expected.group);
  }
  EXPECT_EQ(Now(), mainBefore) << "another thread's identity changed";
}

}  // namespace
}  // namespace platform
