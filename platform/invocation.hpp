// Who started the run and where: the real user, the login user the kernel
// keeps for the session, the user that sudo names, and the current
// directory at start, read once at the start so that what a run later does
// with its identity cannot change the answer. Only the real user is a fact:
// SUDO_USER and SUDO_UID are whatever the caller put in the environment, and
// a process whose login user is unset may set it once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct Invocation {
  uid_t realUser = 0;
  /// The current directory's path at start; empty when the host cannot give it.
  std::string startDirectory;
  /// The login user of /proc/self/loginuid; none when it is unset or unreadable.
  std::optional<uid_t> loginUser;
  /// SUDO_USER and SUDO_UID as the caller set them, when set.
  std::optional<std::string> sudoUser;
  std::optional<std::string> sudoUid;
};

/// Reads the invocation; called once at start.
Invocation ReadInvocation();

/// The name of a user number in the user database; empty when it has none.
std::string UserName(uid_t user);

}  // namespace platform
