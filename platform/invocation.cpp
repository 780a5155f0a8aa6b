// getuid, the current directory and the environment, and the user
// database for a user's name.
#include "platform/invocation.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/host_calls.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Invocation ReadInvocation() {
  HostResult<std::string> directory = CurrentDirectoryCall();
  return {::getuid(), directory.Succeeded() ? std::move(directory.Value()) : std::string(),
          Variable("SUDO_USER"), Variable("SUDO_UID")};
}

std::string UserName(uid_t user) {
  const std::optional<UserEntry> entry = LookUpUser(user);
  return entry ? entry->name : std::string();
}

}  // namespace platform
