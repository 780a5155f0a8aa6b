// The user and group databases read from /etc/passwd and /etc/group, for the
// fully static programs. A line is "name:password:uid:gid:..." in the one
// and "name:password:gid:member,member,..." in the other; blank lines,
// comments and lines that do not have that shape are passed over. The first
// entry with the number asked for is the user, as the C library's own
// reading of the files finds it.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "platform/file.hpp"
#include "platform/host_calls.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

// The whole text of the database file at path; nothing when it cannot be read.
std::optional<std::string> DatabaseText(const char* path) {
  HostResult<int> opened = OpenAtCall(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0, path);
  if (!opened.Succeeded()) return std::nullopt;
  const File file(opened.Value(), path);
  std::string text;
  std::array<std::byte, 16384> block{};
  for (;;) {
    HostResult<std::size_t> read =
        file.ReadAt(static_cast<std::int64_t>(text.size()), std::span<std::byte>(block));
    if (!read.Succeeded()) return std::nullopt;
    if (read.Value() == 0) return text;
    text.append(reinterpret_cast<const char*>(block.data()), read.Value());
  }
}

// The fields of line split at ':'; lines with fewer than count fields give
// nothing, and fields past count are left in the last one.
template <std::size_t Count>
std::optional<std::array<std::string_view, Count>> FieldsOf(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::array<std::string_view, Count> fields;
  for (std::size_t i = 0; i + 1 < Count; ++i) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[Count - 1] = line;
  return fields;
}

// A user or group number written in decimal digits alone; (id_t)-1 is no number.
template <typename Id>
std::optional<Id> NumberOf(std::string_view text) {
  Id number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      number == static_cast<Id>(-1)) {
    return std::nullopt;
  }
  return number;
}

// Calls each(line) for every line of text.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    each(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Whether the comma-separated members name name.
bool Lists(std::string_view members, std::string_view name) {
  for (;;) {
    const std::size_t comma = std::min(members.find(','), members.size());
    if (members.substr(0, comma) == name) return true;
    if (comma == members.size()) return false;
    members.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<UserEntry> LookUpUser(uid_t user) {
  const std::optional<std::string> text = DatabaseText("/etc/passwd");
  if (!text) return std::nullopt;
  std::optional<UserEntry> found;
  ForEachLine(*text, [&](std::string_view line) {
    if (found) return;
    const auto fields = FieldsOf<5>(line);
    if (!fields || (*fields)[0].empty() || NumberOf<uid_t>((*fields)[2]) != user) return;
    if (const std::optional<gid_t> group = NumberOf<gid_t>((*fields)[3])) {
      found = UserEntry{std::string((*fields)[0]), *group};
    }
  });
  return found;
}

std::optional<NamedUser> LookUpUserNamed(const std::string& name) {
  const std::optional<std::string> text = DatabaseText("/etc/passwd");
  if (!text) return std::nullopt;
  std::optional<NamedUser> found;
  ForEachLine(*text, [&](std::string_view line) {
    if (found) return;
    const auto fields = FieldsOf<5>(line);
    if (!fields || (*fields)[0] != name) return;
    const std::optional<uid_t> user = NumberOf<uid_t>((*fields)[2]);
    const std::optional<gid_t> group = NumberOf<gid_t>((*fields)[3]);
    if (user && group) found = NamedUser{*user, *group};
  });
  return found;
}

std::vector<gid_t> GroupsOf(const UserEntry& entry) {
  std::vector<gid_t> groups{entry.group};
  const std::optional<std::string> text = DatabaseText("/etc/group");
  if (!text) return groups;
  ForEachLine(*text, [&](std::string_view line) {
    const auto fields = FieldsOf<4>(line);
    if (!fields || !Lists((*fields)[3], entry.name)) return;
    const std::optional<gid_t> group = NumberOf<gid_t>((*fields)[2]);
    if (group && std::find(groups.begin(), groups.end(), *group) == groups.end()) {
      groups.push_back(*group);
    }
  });
  return groups;
}

}  // namespace platform
