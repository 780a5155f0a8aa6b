// Test support: the one way a test gives up root. A piece of a test, or a
// program it starts, runs as the unprivileged user 65534 (nobody) with no
// supplementary groups when the tests run as root, and as the user running
// them otherwise. A test that cannot do without root says so and skips.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

/// The user and group tests drop to when they must not be root: nobody.
inline constexpr uid_t UnprivilegedId = 65534;

/// True when the tests run as root.
bool IsRoot();

/// The step of DropPrivileges that failed.
enum class DropStep { None, SetGroups, SetGid, SetUid, Verify };

/// Becomes user and group 65534 with no supplementary groups and checks that
/// root cannot be regained; errno tells why a step failed. Makes only
/// async-signal-safe calls, so a forked child may call it before exec.
DropStep DropPrivileges() noexcept;

/// What the step was doing, for a report.
const char* DropStepName(DropStep step);

/// Runs body in a forked child, as user 65534 when root, otherwise as we
/// are, and returns its exit status: body's return value, 124 when it threw,
/// 126 when privileges could not be dropped, 128 + the signal that ended it.
int RunUnprivileged(const std::function<int()>& body);

/// A build tree may lie under a directory that user 65534 cannot enter (a
/// private temporary directory, a home directory): a copy of the program at
/// path in a world-readable directory, made once per program and removed
/// when the tests end.
std::string ReachableByAnyone(const std::string& path);

}  // namespace testsupport
