// The file system identity of the calling thread. setgroups is called as the
// raw system call, which changes the calling thread alone (the C library's
// wrapper would change every thread of the process); setfsuid and setfsgid
// are per thread by nature. Leaving fsuid 0 drops the file capabilities of
// root from the thread's effective set, and coming back to 0 raises them again.
#include "platform/identity.hpp"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/host_calls.hpp"

namespace platform {

namespace {

thread_local int ScopeDepth = 0;
thread_local std::vector<gid_t> FormerGroups;
thread_local const Identity* CurrentIdentity = nullptr;

void SetThreadGroups(const std::vector<gid_t>& groups) {
  ::syscall(SYS_setgroups, groups.size(), groups.data());
}

// setfsuid reports no failure; asking again with an impossible value gives
// the one in force.
bool FileUserIs(uid_t user) { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == user; }

void Take(const Identity& identity) {
  SetThreadGroups(identity.groups);
  ::setfsgid(identity.group);
  ::setfsuid(identity.user);
  // A thread that could not take the identity must not go on as root.
  if (!FileUserIs(identity.user)) std::abort();
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

uid_t RunningUser() { return CurrentIdentity != nullptr ? CurrentIdentity->user : ::geteuid(); }

std::shared_ptr<const Identity> IdentityOf(uid_t user, gid_t fallbackGroup) {
  auto identity = std::make_shared<Identity>();
  identity->user = user;
  identity->group = fallbackGroup;
  if (const std::optional<UserEntry> entry = LookUpUserCall(user)) {
    identity->group = entry->group;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry->name.c_str(), entry->group, groups.data(), &count) < 0 &&
        count > 64) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(entry->name.c_str(), entry->group, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    identity->groups = std::move(groups);
  }
  if (identity->groups.empty()) identity->groups.push_back(identity->group);
  return identity;
}

ActingAs::ActingAs(const Identity* identity) {
  if (identity == nullptr) return;
  counted_ = true;
  if (ScopeDepth++ > 0) return;
  const int count = ::getgroups(0, nullptr);
  FormerGroups.assign(static_cast<std::size_t>(count > 0 ? count : 0), 0);
  const int got = count > 0 ? ::getgroups(count, FormerGroups.data()) : 0;
  FormerGroups.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  CurrentIdentity = identity;
  Take(*identity);
}

ActingAs::~ActingAs() {
  if (!counted_ || --ScopeDepth > 0) return;
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  SetThreadGroups(FormerGroups);
  CurrentIdentity = nullptr;
}

AsRoot::AsRoot()
    : user_(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)))),
      group_(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))) {
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
}

AsRoot::~AsRoot() {
  ::setfsgid(group_);
  ::setfsuid(user_);
}

}  // namespace platform
