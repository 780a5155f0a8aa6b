// The file system identity of the calling thread. setgroups is called as the
// raw system call, which changes the calling thread alone (the C library's
// wrapper would change every thread of the process); setfsuid and setfsgid
// are per thread by nature. Leaving fsuid 0 drops the file capabilities of
// root from the thread's effective set, and coming back to 0 raises them again.
//
// Every change is checked, and one that does not take ends the program at
// once: a thread left with root's groups, group or user inside a node, or
// with a user's outside it, must not go on to touch a file. Whatever can
// fail otherwise (allocation) is done before the first change.
#include "platform/identity.hpp"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "platform/user_database.hpp"

namespace platform {

namespace {

// The group of a user the user database does not know: the kernel's
// overflow group, which no file of the node's owner needs.
constexpr gid_t OverflowGroup = 65534;

thread_local int ScopeDepth = 0;
thread_local uid_t FormerUser = 0;
thread_local gid_t FormerGroup = 0;
thread_local const Identity* CurrentIdentity = nullptr;

[[noreturn]] void IdentityNotTaken() { std::abort(); }

void SetThreadGroups(const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) IdentityNotTaken();
}

// setfsuid and setfsgid report no failure, only the value in force before,
// which they return; asking again with an impossible value gives the one in
// force now.
uid_t SetFileUser(uid_t user) {
  const auto former = static_cast<uid_t>(::setfsuid(user));
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user) IdentityNotTaken();
  return former;
}

gid_t SetFileGroup(gid_t group) {
  const auto former = static_cast<gid_t>(::setfsgid(group));
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != group) IdentityNotTaken();
  return former;
}

// Reads the thread's groups into groups, in the room it already has where
// they fit (getgroups with no room would only count them). Changes nothing.
void ReadThreadGroups(std::vector<gid_t>& groups) {
  groups.resize(std::max<std::size_t>(groups.capacity(), 16));
  for (;;) {
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    if (count >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return;
    }
    if (errno != EINVAL) IdentityNotTaken();
    const int needed = ::getgroups(0, nullptr);
    if (needed < 0) IdentityNotTaken();
    groups.resize(std::max(static_cast<std::size_t>(needed), groups.size() * 2));
  }
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

uid_t RunningUser() { return CurrentIdentity != nullptr ? CurrentIdentity->user : ::geteuid(); }

std::shared_ptr<const Identity> IdentityOf(uid_t user) {
  auto identity = std::make_shared<Identity>();
  identity->user = user;
  identity->group = OverflowGroup;
  if (const std::optional<UserEntry> entry = LookUpUser(user)) {
    identity->group = entry->group;
    identity->groups = GroupsOf(*entry);
  }
  return identity;
}

ActingAs::ActingAs(const Identity* identity) {
  if (identity == nullptr) return;
  if (ScopeDepth == 0) {
    ReadThreadGroups(formerGroups_);
    SetThreadGroups(identity->groups);
    FormerGroup = SetFileGroup(identity->group);
    FormerUser = SetFileUser(identity->user);
    CurrentIdentity = identity;
  }
  ++ScopeDepth;
  counted_ = true;
}

ActingAs::~ActingAs() {
  if (!counted_ || --ScopeDepth > 0) return;
  SetFileUser(FormerUser);
  SetFileGroup(FormerGroup);
  SetThreadGroups(formerGroups_);
  CurrentIdentity = nullptr;
}

AsRoot::AsRoot() : user_(SetFileUser(::geteuid())), group_(SetFileGroup(::getegid())) {}

AsRoot::~AsRoot() {
  SetFileGroup(group_);
  SetFileUser(user_);
}

}  // namespace platform
