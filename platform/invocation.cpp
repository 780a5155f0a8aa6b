// getuid, /proc/self/loginuid, the current directory and the environment,
// and the user database for a user's name.
#include "platform/invocation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <span>

#include "platform/host_calls.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The kernel's "unset" login user, (uid_t)-1.
constexpr uid_t UnsetLoginUser = static_cast<uid_t>(-1);

std::optional<uid_t> LoginUser() {
  const std::string path = "/proc/self/loginuid";
  const HostResult<int> opened = OpenAtCall(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, path);
  if (!opened.Succeeded()) return std::nullopt;
  std::array<std::byte, 16> bytes{};
  const HostResult<std::size_t> read = ReadAtCall(opened.Value(), 0, bytes, path);
  // Only read, so a failed close loses nothing.
  (void)CloseCall(opened.Value(), path);
  if (!read.Succeeded()) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(bytes.data());
  uid_t user = 0;
  const auto [end, error] = std::from_chars(text, text + read.Value(), user);
  if (error != std::errc() || end == text || user == UnsetLoginUser) return std::nullopt;
  return user;
}

}  // namespace

Invocation ReadInvocation() {
  HostResult<std::string> directory = CurrentDirectoryCall();
  return {::getuid(), directory.Succeeded() ? std::move(directory.Value()) : std::string(),
          LoginUser(), Variable("SUDO_USER"), Variable("SUDO_UID")};
}

std::string UserName(uid_t user) {
  const std::optional<UserEntry> entry = LookUpUser(user);
  return entry ? entry->name : std::string();
}

}  // namespace platform
