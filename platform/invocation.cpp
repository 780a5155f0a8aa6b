// getuid, getcwd and the environment, and getpwuid_r for a user's name.
#include "platform/invocation.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A path longer than this is not worth a log line's room.
constexpr std::size_t MaximumPath = std::size_t{1} << 16;

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() >= MaximumPath) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

Invocation ReadInvocation() {
  return {::getuid(), CurrentDirectory(), Variable("SUDO_USER"), Variable("SUDO_UID")};
}

std::string UserName(uid_t user) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < MaximumPath) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0 || found == nullptr) return {};
    return entry.pw_name;
  }
}

}  // namespace platform
