// Name mapping: refuses what names no file here (device names, drive letters,
// wildcards), then walks the path one component at a time, in one path string
// that grows as the walk goes. A component is looked up with lstat under the
// spelling that would win, and the directory is listed only when that
// spelling is missing, so the cost of a run does not grow with the number of
// entries beside the node's files. A node word whose components all exist as
// typed (the usual case) is taken with one lstat of its whole path: the exact
// spelling of each component then wins anyway.
#include "names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "file.hpp"
#include "host_error.hpp"

namespace platform {

namespace {

// Names of devices that a name may begin with. None of them is a file here;
// a name starting with one is refused before any host call.
constexpr std::array<std::string_view, 11> Devices{
    "NULL:", "KYBD:", "SCRN:", "CONS:", "LPT1:", "LPT2:",
    "LPT3:", "COM1:", "COM2:", "COM3:", "COM4:"};

constexpr bool EachEndsInAColonAtFour() {
  for (const std::string_view device : Devices) {
    if (device.size() != 5 || device[4] != ':') return false;
  }
  return true;
}
static_assert(EachEndsInAColonAtFour(), "the device check looks for the colon at 4 first");

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The text with a-z changed to A-Z and every other byte left as it is.
std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = FoldAscii(c);
  return upper;
}

// The node word followed by the fixed tail, read in place.
struct WholeName {
  std::string_view head;
  std::string_view tail;

  [[nodiscard]] std::size_t Size() const { return head.size() + tail.size(); }
  [[nodiscard]] char At(std::size_t i) const {
    return i < head.size() ? head[i] : tail[i - head.size()];
  }
  [[nodiscard]] bool StartsWithIgnoringCase(std::string_view upper) const {
    if (Size() < upper.size()) return false;
    for (std::size_t i = 0; i < upper.size(); ++i) {
      if (FoldAscii(At(i)) != upper[i]) return false;
    }
    return true;
  }
};

// Two memchr passes (find_first_of would search "*?" for every byte).
bool HasWildcard(std::string_view text) {
  return text.find('*') != std::string_view::npos || text.find('?') != std::string_view::npos;
}

// Whether text, put after the root (or nothing), is already its components
// joined by single "/": no backslash, no empty component, no "/" at the end.
bool IsPlainPath(std::string_view text) {
  return text.find('\\') == std::string_view::npos && text.find("//") == std::string_view::npos &&
         (text.empty() || text.back() != '/');
}

// The next non-empty component of text from position on (empty when there is
// none), leaving position after it.
std::string_view NextComponent(std::string_view text, std::size_t& position) {
  while (position < text.size() && IsSeparator(text[position])) ++position;
  const std::size_t start = position;
  while (position < text.size() && !IsSeparator(text[position])) ++position;
  return text.substr(start, position - start);
}

// Appends "/" (unless the path is empty or the root) and entry.
void Append(std::string& path, std::string_view entry) {
  if (!path.empty() && path != "/") path.push_back('/');
  path.append(entry);
}

// directory + "/" + entry, built in one buffer: g++ 12 sees a false overlap
// (-Wrestrict) in the inlined chain of + that this replaces.
std::string Join(std::string_view directory, std::string_view entry) {
  std::string path;
  path.reserve(directory.size() + 1 + entry.size());
  path.append(directory);
  Append(path, entry);
  return path;
}

std::string ScanTarget(const std::string& directory) { return directory.empty() ? "." : directory; }

// What an lstat found at the path.
struct Found {
  bool found = false;
  int hostError = 0;
  bool isLink = false;       ///< the entry is a symbolic link
  bool isDirectory = false;  ///< the entry itself is a directory (no link)
  uid_t owner = 0;           ///< the entry's own owner (the link's, for a link)
};

// An lstat: a link that leads nowhere is an entry all the same.
Found Exists(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {false, errno};
  return {true, 0, S_ISLNK(status.st_mode), S_ISDIR(status.st_mode), status.st_uid};
}

// The lookups below take the path as far as the directory, its length
// (directory), and the entry to look for. They leave the path ending in the
// spelling found, or, when nothing is found, in entry as given, which the
// failure then names.

void SetEntry(std::string& path, std::size_t directory, std::string_view entry) {
  path.resize(directory);
  Append(path, entry);
}

// Of the entries that match ignoring the case of a-z, the first in byte order,
// found by reading the whole directory.
Found ScanIgnoringCase(std::string& path, std::size_t directory, std::string_view entry) {
  SetEntry(path, directory, entry);
  DIR* stream = ::opendir(ScanTarget(path.substr(0, directory)).c_str());
  if (stream == nullptr) {
    const int error = errno;
    if (error != EACCES) return {false, error};
    // A directory that may be searched but not listed: only the exact
    // spelling is left to try (the upper-case one was tried first).
    return Exists(path);
  }
  std::optional<std::string> best;
  errno = 0;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    if (SameIgnoringCase(name, entry) && (!best || name < *best)) best = std::string(name);
    errno = 0;
  }
  const int error = errno;
  if (::closedir(stream) != 0 && error == 0) return {false, errno};
  if (error != 0) return {false, error};
  if (!best) return {false, ENOENT};
  SetEntry(path, directory, *best);
  const Found found = Exists(path);
  if (!found.found) SetEntry(path, directory, entry);
  return found;
}

// The first match ignoring case. Of all spellings of a name that differ only
// in the case of a-z, the all-upper-case one is the first in byte order (A-Z
// come before a-z), so when it exists it wins without a listing.
Found FirstIgnoringCase(std::string& path, std::size_t directory, std::string_view entry) {
  SetEntry(path, directory, entry);
  const std::size_t start = path.size() - entry.size();
  for (std::size_t i = 0; i < entry.size(); ++i) path[start + i] = FoldAscii(entry[i]);
  const Found upper = Exists(path);
  if (upper.found) return upper;
  if (upper.hostError != ENOENT) {
    SetEntry(path, directory, entry);
    return upper;
  }
  return ScanIgnoringCase(path, directory, entry);
}

// A component of the node word: the exact spelling wins, then the first match ignoring case.
Found AsTyped(std::string& path, std::string_view entry) {
  const std::size_t directory = path.size();
  SetEntry(path, directory, entry);
  if (entry == "." || entry == "..") return {true, 0};
  const Found exact = Exists(path);
  if (exact.found || exact.hostError != ENOENT) return exact;
  return FirstIgnoringCase(path, directory, entry);
}

using Mapping = HostResult<MappedName>;

// The last component, in the directory the path holds (known to be one):
// found ignoring case, or given its upper-case spelling when missing.
Mapping MapLast(std::string path, std::string_view last) {
  const std::size_t directory = path.size();
  const Found found = FirstIgnoringCase(path, directory, last);
  if (!found.found && found.hostError != ENOENT) return Mapping::Failed(found.hostError, path);
  MappedName name;
  name.exists = found.found;
  // A spelling that matches ignoring case has the length of the one asked for.
  name.entry = found.found ? path.substr(path.size() - last.size()) : UpperAscii(last);
  path.resize(directory);
  name.directory = std::move(path);
  return Mapping::Ok(std::move(name));
}

}  // namespace

std::string MappedName::Path() const { return Join(directory, entry); }

Mapping MapName(std::string_view nodeWord, std::string_view fixedTail) {
  const WholeName whole{nodeWord, fixedTail};
  // Every device name ends in a colon at the same place.
  if (whole.Size() >= 5 && whole.At(4) == ':') {
    for (const std::string_view device : Devices) {
      if (whole.StartsWithIgnoringCase(device)) return Mapping::Refused(ErrorNumber::DeviceName);
    }
  }
  if (whole.Size() >= 2 && IsAsciiLetter(whole.At(0)) && whole.At(1) == ':')
    return Mapping::Refused(ErrorNumber::NoSuchDrive);
  if (HasWildcard(nodeWord) || HasWildcard(fixedTail))
    return Mapping::Refused(ErrorNumber::BadFileName);

  // The name as a whole is absolute when it starts with a separator, even with no node directory.
  std::string path;
  path.reserve(nodeWord.size() + fixedTail.size() + 2);
  if (whole.Size() > 0 && IsSeparator(whole.At(0))) path.push_back('/');
  const std::size_t root = path.size();

  // First the node word's path as typed, in one lstat; only when that fails
  // is it walked component by component.
  bool knownDirectory = false;
  std::size_t position = 0;
  if (IsPlainPath(nodeWord)) {
    path.append(root == 1 && !nodeWord.empty() && nodeWord.front() == '/' ? nodeWord.substr(1)
                                                                          : nodeWord);
  } else {
    for (std::string_view part = NextComponent(nodeWord, position); !part.empty();
         part = NextComponent(nodeWord, position)) {
      Append(path, part);
    }
  }
  if (path.size() > root) {
    const Found asTyped = Exists(path);
    knownDirectory = asTyped.isDirectory;
    if (!asTyped.found) {
      path.resize(root);
      position = 0;
      for (std::string_view part = NextComponent(nodeWord, position); !part.empty();
           part = NextComponent(nodeWord, position)) {
        const Found found = AsTyped(path, part);
        if (!found.found) return Mapping::Failed(found.hostError, std::move(path));
        knownDirectory = found.isDirectory;
      }
    }
  }

  // The directories the program adds (NWORK) are followed through a link
  // only when the link is the running user's or root's.
  position = 0;
  std::string_view fixed = NextComponent(fixedTail, position);
  std::string_view next = NextComponent(fixedTail, position);
  for (; !next.empty(); fixed = std::exchange(next, NextComponent(fixedTail, position))) {
    const Found found = FirstIgnoringCase(path, path.size(), fixed);
    if (!found.found) return Mapping::Failed(found.hostError, std::move(path));
    if (found.isLink && !MayFollowLinkOwnedBy(found.owner))
      return Mapping::Failed(EACCES, std::move(path));
    knownDirectory = found.isDirectory;
  }

  // The last component lives in a directory that must exist as one. An lstat
  // that found a directory (not a link) on the way has shown that already.
  if (!knownDirectory) {
    struct stat status {};
    if (::stat(ScanTarget(path).c_str(), &status) != 0) {
      return Mapping::Failed(errno, ScanTarget(path));
    }
    if (!S_ISDIR(status.st_mode)) return Mapping::Failed(ENOTDIR, ScanTarget(path));
  }
  if (fixed.empty()) {
    MappedName name;
    name.directory = std::move(path);
    return Mapping::Ok(std::move(name));
  }
  return MapLast(std::move(path), fixed);
}

Mapping MapBeside(const MappedName& name, std::string_view entry) {
  std::string path;
  path.reserve(name.directory.size() + 1 + entry.size());
  path.append(name.directory);
  return MapLast(std::move(path), entry);
}

}  // namespace platform
