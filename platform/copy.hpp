// The backup copy. The bytes go to a new file in the target's directory,
// which is flushed to disk and closed and only then renamed over the target,
// so the target is always either what it was or a complete copy. A symbolic
// link in the target's place is replaced, never written through. Runs that
// copy into one directory at the same moment take turns.
#pragma once

#include <string>
#include <string_view>

#include "host_error.hpp"

namespace platform {

/// What a copy that did not fail did.
enum class CopyMade {
  Copied,    ///< the target is now a complete copy of the source
  SameFile,  ///< source and target are one file: nothing was done
};

/// Name of the file a copy into a directory has while it is unfinished.
inline constexpr std::string_view UnfinishedCopyName = "EVENTS.001.TMP";

/// The steps of a copy, as a failure's operation names them.
namespace copystep {
inline constexpr std::string_view OpenSource = "opening the source";
inline constexpr std::string_view ClearUnfinished = "removing an unfinished copy";
inline constexpr std::string_view CreateCopy = "creating the copy";
inline constexpr std::string_view GiveOwner = "giving the copy the source's owner";
inline constexpr std::string_view CopyBytes = "copying the bytes";
inline constexpr std::string_view Flush = "flushing the copy";
inline constexpr std::string_view NameCopy = "naming the copy";
inline constexpr std::string_view Close = "closing the copy";
inline constexpr std::string_view Replace = "renaming the copy over the target";
inline constexpr std::string_view FlushDirectory = "flushing the directory";
}  // namespace copystep

/// Copies the regular file at sourcePath to targetEntry in targetDirectory.
/// A failure's operation is one of the copystep words and its path the entry
/// concerned; the target is then as it was and no unfinished file is left.
HostResult<CopyMade> CopyAtomically(const std::string& sourcePath,
                                    const std::string& targetDirectory,
                                    const std::string& targetEntry);

}  // namespace platform
