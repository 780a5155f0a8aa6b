// The user and group databases through the C library's name service, with
// the buffers grown as the answers need.
#include "platform/user_database.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace platform {

namespace {

// The most a passwd entry's buffer grows to.
constexpr std::size_t LongestEntry = std::size_t{1} << 16;

}  // namespace

std::optional<UserEntry> LookUpUser(uid_t user) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) continue;
    if (error == ERANGE && buffer.size() < LongestEntry) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return UserEntry{entry.pw_name, entry.pw_gid};
  }
}

std::optional<NamedUser> LookUpUserNamed(const std::string& name) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) continue;
    if (error == ERANGE && buffer.size() < LongestEntry) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return NamedUser{entry.pw_uid, entry.pw_gid};
  }
}

std::vector<gid_t> GroupsOf(const UserEntry& entry) {
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(entry.name.c_str(), entry.group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // The list did not fit: count says how long it is now. It may grow
    // again before the next call, which then says so the same way.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

}  // namespace platform
