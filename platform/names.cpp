// The naming rules as text work: nothing here asks the host anything.
#include "platform/names.hpp"

#include <array>

namespace platform {

namespace {

// Names of devices that a name may begin with. None of them is a file here.
constexpr std::array<std::string_view, 11> Devices{
    "NULL:", "KYBD:", "SCRN:", "CONS:", "LPT1:", "LPT2:",
    "LPT3:", "COM1:", "COM2:", "COM3:", "COM4:"};

// RefusalOf tests index 4 for the colon and then compares just five characters, so an entry of
// another length could never match; this stops the build instead.
constexpr bool EachEndsInAColonAtFour() {
  for (const std::string_view device : Devices) {
    if (device.size() != 5 || device[4] != ':') return false;
  }
  return true;
}
static_assert(EachEndsInAColonAtFour(), "the device check looks for the colon at 4 first");

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HasWildcard(std::string_view text) {
  return text.find('*') != std::string_view::npos || text.find('?') != std::string_view::npos;
}

}  // namespace

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside a-z must match exactly, so accented letters in differing case stay different.
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = FoldAscii(c);
  return upper;
}

NameRefusal RefusalOf(std::string_view nodeWord, std::string_view fixedTail) {
  // Joined before any check, because a device or drive can straddle the two parts: "NU" and "LL:X"
  // give "NULL:X", refused as DeviceName.
  std::string whole;
  whole.reserve(nodeWord.size() + fixedTail.size());
  whole.append(nodeWord).append(fixedTail);
  if (whole.size() >= 5 && whole[4] == ':') {
    for (const std::string_view device : Devices) {
      if (SameIgnoringCase(std::string_view(whole).substr(0, 5), device)) {
        return NameRefusal::DeviceName;
      }
    }
  }
  // Tested before wildcards, so "C:*" reports DriveLetter.
  if (whole.size() >= 2 && IsAsciiLetter(whole[0]) && whole[1] == ':') {
    return NameRefusal::DriveLetter;
  }
  if (HasWildcard(whole)) return NameRefusal::Wildcard;
  return NameRefusal::None;
}

bool IsAbsoluteName(std::string_view nodeWord, std::string_view fixedTail) {
  // The tail decides only when the node word is empty: "" with "\NWORK" is absolute, "A" with
  // "\NWORK" is not.
  if (!nodeWord.empty()) return IsSeparator(nodeWord.front());
  return !fixedTail.empty() && IsSeparator(fixedTail.front());
}

// The views point into text, whose characters must outlive the result. "." and ".." come back as
// ordinary components.
std::vector<std::string_view> ComponentsOf(std::string_view text) {
  std::vector<std::string_view> components;
  std::size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && IsSeparator(text[position])) ++position;
    const std::size_t start = position;
    while (position < text.size() && !IsSeparator(text[position])) ++position;
    // Trailing separators leave start at the end with nothing after it, so "\A//B/" yields just
    // "A" and "B".
    if (position > start) components.push_back(text.substr(start, position - start));
  }
  return components;
}

}  // namespace platform
