// Name mapping: refuses what names no file here (device names, drive letters,
// wildcards), then walks the path one component at a time. A component is
// looked up with lstat under the spelling that would win, and the directory is
// listed only when that spelling is missing, so the cost of a run does not
// grow with the number of entries beside the node's files.
#include "names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "file.hpp"
#include "host_error.hpp"

namespace platform {

namespace {

// Names of devices that a name may begin with. None of them is a file here;
// a name starting with one is refused before any host call.
constexpr std::array<std::string_view, 11> Devices{
    "NULL:", "KYBD:", "SCRN:", "CONS:", "LPT1:", "LPT2:",
    "LPT3:", "COM1:", "COM2:", "COM3:", "COM4:"};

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

std::vector<std::string_view> Components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsSeparator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// directory + "/" + entry, built in one buffer: g++ 12 sees a false overlap
// (-Wrestrict) in the inlined chain of + that this replaces.
std::string Join(std::string_view directory, std::string_view entry) {
  std::string path;
  path.reserve(directory.size() + 1 + entry.size());
  path.append(directory);
  if (!directory.empty() && directory != "/") path.push_back('/');
  path.append(entry);
  return path;
}

std::string ScanTarget(const std::string& directory) { return directory.empty() ? "." : directory; }

struct Found {
  std::optional<std::string> entry;
  int hostError = 0;
  bool isLink = false;  ///< the entry is a symbolic link
  uid_t owner = 0;      ///< the entry's own owner (the link's, for a link)
};

// The entry of exactly this spelling. An lstat: a link that leads nowhere is
// an entry all the same.
Found Exists(const std::string& directory, std::string_view entry) {
  struct stat status {};
  if (::lstat(Join(directory, entry).c_str(), &status) != 0) return {std::nullopt, errno};
  return {std::string(entry), 0, S_ISLNK(status.st_mode), status.st_uid};
}

// Of the entries that match ignoring the case of a-z, the first in byte order,
// found by reading the whole directory.
Found ScanIgnoringCase(const std::string& directory, std::string_view entry) {
  DIR* stream = ::opendir(ScanTarget(directory).c_str());
  if (stream == nullptr) {
    const int error = errno;
    if (error != EACCES) return {std::nullopt, error};
    // A directory that may be searched but not listed: only the exact
    // spelling is left to try (the upper-case one was tried first).
    return Exists(directory, entry);
  }
  std::optional<std::string> best;
  errno = 0;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    if (SameIgnoringCase(name, entry) && (!best || name < *best)) best = std::string(name);
    errno = 0;
  }
  const int error = errno;
  if (::closedir(stream) != 0 && error == 0) return {std::nullopt, errno};
  if (error != 0) return {std::nullopt, error};
  if (!best) return {std::nullopt, ENOENT};
  return Exists(directory, *best);
}

// The first match ignoring case. Of all spellings of a name that differ only
// in the case of a-z, the all-upper-case one is the first in byte order (A-Z
// come before a-z), so when it exists it wins without a listing.
Found FirstIgnoringCase(const std::string& directory, std::string_view entry) {
  Found upper = Exists(directory, UpperAscii(entry));
  if (upper.entry || upper.hostError != ENOENT) return upper;
  return ScanIgnoringCase(directory, entry);
}

// A component of the node word: the exact spelling wins, then the first match ignoring case.
Found AsTyped(const std::string& directory, std::string_view entry) {
  if (entry == "." || entry == "..") return {std::string(entry), 0};
  Found exact = Exists(directory, entry);
  if (exact.entry || exact.hostError != ENOENT) return exact;
  return FirstIgnoringCase(directory, entry);
}

using Mapping = HostResult<MappedName>;

}  // namespace

std::string MappedName::Path() const { return Join(directory, entry); }

Mapping MapName(std::string_view nodeWord, std::string_view fixedTail) {
  const std::string whole = UpperAscii(std::string(nodeWord) + std::string(fixedTail));
  for (const std::string_view device : Devices) {
    if (whole.starts_with(device)) return Mapping::Refused(ErrorNumber::DeviceName);
  }
  if (whole.size() >= 2 && IsAsciiLetter(whole[0]) && whole[1] == ':')
    return Mapping::Refused(ErrorNumber::NoSuchDrive);
  if (whole.find_first_of("*?") != std::string::npos)
    return Mapping::Refused(ErrorNumber::BadFileName);

  // The name as a whole is absolute when it starts with a separator, even with no node directory.
  std::string directory = !whole.empty() && IsSeparator(whole.front()) ? "/" : "";
  for (const std::string_view part : Components(nodeWord)) {
    const Found found = AsTyped(directory, part);
    if (!found.entry) return Mapping::Failed(found.hostError, Join(directory, part));
    directory = Join(directory, *found.entry);
  }

  // The directories the program adds (NWORK) are followed through a link
  // only when the link is the running user's or root's.
  const std::vector<std::string_view> fixed = Components(fixedTail);
  for (std::size_t i = 0; i + 1 < fixed.size(); ++i) {
    const Found found = FirstIgnoringCase(directory, fixed[i]);
    if (!found.entry) return Mapping::Failed(found.hostError, Join(directory, fixed[i]));
    directory = Join(directory, *found.entry);
    if (found.isLink && !MayFollowLinkOwnedBy(found.owner))
      return Mapping::Failed(EACCES, directory);
  }

  // The last component lives in a directory that must exist as one.
  struct stat status {};
  if (::stat(ScanTarget(directory).c_str(), &status) != 0) {
    return Mapping::Failed(errno, ScanTarget(directory));
  }
  if (!S_ISDIR(status.st_mode)) return Mapping::Failed(ENOTDIR, ScanTarget(directory));

  MappedName name;
  name.directory = directory;
  if (fixed.empty()) return Mapping::Ok(std::move(name));
  const std::string_view last = fixed.back();
  const Found found = FirstIgnoringCase(directory, last);
  if (found.entry) {
    name.entry = *found.entry;
    name.exists = true;
  } else if (found.hostError == ENOENT) {
    name.entry = UpperAscii(last);
  } else {
    return Mapping::Failed(found.hostError, Join(directory, last));
  }
  return Mapping::Ok(std::move(name));
}

}  // namespace platform
