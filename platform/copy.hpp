// The backup copy. The bytes go to a new, unnamed file in the target's
// directory, which is flushed to disk and only then renamed over the target,
// so the target is always either what it was or a complete copy. A symbolic
// link in the target's place is replaced, never written through.
#pragma once

#include <string>
#include <string_view>

#include "host_error.hpp"

namespace platform {

enum class CopyStep { OpenSource, CreateCopy, CopyBytes, Flush, Replace };

struct CopyOutcome {
  bool copied = false;
  CopyStep failedStep = CopyStep::OpenSource;  ///< meaningful when not copied
  int hostError = 0;                           ///< errno of the failed step
};

/// Name of the file a copy into directory is built in while it is unfinished.
inline constexpr std::string_view UnfinishedCopyName = "EVENTS.001.TMP";

/// Copies the regular file at sourcePath to targetEntry in targetDirectory.
CopyOutcome CopyAtomically(const std::string& sourcePath, const std::string& targetDirectory,
                           const std::string& targetEntry);

}  // namespace platform
