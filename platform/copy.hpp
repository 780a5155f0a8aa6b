// The backup copy, made inside the node's directory. The bytes go to a new
// file there, flushed to disk and only then renamed over the target, so the
// target is always either what it was or a complete copy; a symbolic link in
// the target's place is replaced, never written through. Each run's copy is
// its own: no run waits for another's, nor for any lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/host_error.hpp"
#include "platform/node_directory.hpp"

namespace platform {

/// What a copy that did not fail did.
enum class CopyMade {
  Copied,          ///< the target is now a complete copy of the source
  CopiedChanging,  ///< a complete copy, but the source changed while it was copied, every time
  SameFile,        ///< source and target are one file: nothing was done
};

/// The steps of a copy; a failure says at which one it stopped.
enum class CopyStep {
  OpenSource,      ///< opening the source for reading
  CreateCopy,      ///< creating the new file in the directory
  GiveOwner,       ///< giving the copy the source's owner and group (as root)
  SetPermissions,  ///< giving the copy the source's permission bits
  CopyBytes,       ///< copying the bytes
  Flush,           ///< flushing the copy to disk
  Close,           ///< closing the copy
  NameCopy,        ///< giving the finished, unnamed copy a name of its own
  Replace,         ///< renaming the copy over the target
  FlushDirectory,  ///< flushing the directory
};

/// How the name of a copy begins; 16 capital letters of its own follow.
inline constexpr std::string_view CopyNamePrefix = NodeDirectory::CopyNamePrefix;
/// How many letters follow the prefix.
inline constexpr std::size_t CopyNameLetters = 16;

/// Copies the regular file sourceEntry of directory to targetEntry beside
/// it. step is the step reached: on failure, the one that failed; the
/// target is then as it was and no unfinished file is left.
HostResult<CopyMade> CopyAtomically(const NodeDirectory& directory, const std::string& sourceEntry,
                                    const std::string& targetEntry, CopyStep& step);

}  // namespace platform
