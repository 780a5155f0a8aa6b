// Who started the run and where: the real user, the user that sudo names,
// and the current directory at start, read once at the start so that what a
// run later does with its identity cannot change the answer.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

struct Invocation {
  uid_t realUser = 0;
  /// The current directory's path at start; empty when the host cannot give it.
  std::string startDirectory;
  /// SUDO_USER and SUDO_UID as sudo set them, when set.
  std::optional<std::string> sudoUser;
  std::optional<std::string> sudoUid;
};

/// Reads the invocation; called once at start.
Invocation ReadInvocation();

/// The name of a user number in the user database; empty when it has none.
std::string UserName(uid_t user);

}  // namespace platform
