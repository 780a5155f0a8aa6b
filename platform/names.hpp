// The naming rules of the event system on this host, as pure functions over
// the text of a name: which names are refused before any directory is
// looked at (device names, drive letters, wildcards), how a name splits into
// components ("\" and "/" both separate them), and how spellings compare
// ignoring the case of a-z. Finding the components on disk is the node
// directory's work (node_directory.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host_error.hpp"

namespace platform {

/// Why nodeWord followed by fixedTail names no file here; None when it may.
NameRefusal RefusalOf(std::string_view nodeWord, std::string_view fixedTail);

/// Whether nodeWord followed by fixedTail starts at the root.
bool IsAbsoluteName(std::string_view nodeWord, std::string_view fixedTail);

/// The non-empty components of text, split at "\" and "/".
std::vector<std::string_view> ComponentsOf(std::string_view text);

/// c with a-z made A-Z; every other byte as it is.
inline char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whether a and b are the same text ignoring the case of a-z.
bool SameIgnoringCase(std::string_view a, std::string_view b);

/// text with a-z made A-Z.
std::string UpperAscii(std::string_view text);

}  // namespace platform
