// How a name the program builds, in the backslash form the event system uses
// (a node directory followed by "\NWORK\EVENTS.DAT"), reaches a file on this
// host. Both "\" and "/" separate components. The node directory's components
// are found as typed, or failing that ignoring the case of a-z; the fixed
// components the program adds are always found ignoring case, and one of them
// that is a symbolic link (NWORK) is followed only when the link is the
// running user's or root's. A missing last component is given its upper-case
// spelling, the one it is created under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host_error.hpp"

namespace platform {

struct MappedName {
  std::string directory;  ///< host path of the directory holding the entry
  std::string entry;      ///< the entry's name as found, or as it is to be created
  bool exists = false;    ///< whether the entry was found

  [[nodiscard]] std::string Path() const;
};

/// Maps nodeWord followed by fixedTail (for example "\NWORK\EVENTS.DAT"). A
/// failure names the path of the component that could not be found or used;
/// a directory reached through another user's link fails with EACCES.
HostResult<MappedName> MapName(std::string_view nodeWord, std::string_view fixedTail);

/// The entry of that name in the directory of a name MapName gave, found
/// ignoring case as the last fixed component is: what MapName gives for the
/// same node word with entry in the place of the last component, without
/// walking the directories again.
HostResult<MappedName> MapBeside(const MappedName& name, std::string_view entry);

}  // namespace platform
