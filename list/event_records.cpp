// Finding and reading the event file for listing. Each record passes through
// the library's record image, EventBuffer, and is read by the library's own
// field readers, so the list shows exactly what the library sees. The file is
// read once, record by record, before anything is shown: a table needs every
// row to align its columns, and a file changed by the live system meanwhile
// still gives one list read in one pass.
#include "list/event_records.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "events/events.hpp"
#include "platform/copy.hpp"
#include "platform/file.hpp"
#include "platform/names.hpp"

namespace eventlist {

namespace {

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";
constexpr std::string_view WorkDirectoryTail = "\\NWORK";

// The names the mapping refuses before it looks at any directory.
constexpr std::int16_t DeviceName = 54;
constexpr std::int16_t DriveLetter = 68;

std::string RefusalReason(std::int16_t errorNumber) {
  switch (errorNumber) {
    case DeviceName:
      return "begins with a device name, not a directory";
    case DriveLetter:
      return "begins with a drive letter; this host has none";
    default:
      return "bad file name: * or ? in it";
  }
}

// The event file's host path, or a ListError that names the first directory
// or file on the way that is missing or cannot be used.
std::string FindEventFile(const std::string& nodeWord) {
  const platform::HostResult<platform::MappedName> file = platform::MapName(nodeWord, EventFileTail);
  if (file.Succeeded()) {
    if (!file.Value().exists) {
      throw ListError(file.Value().Path() + ": no such file: the node has no event file");
    }
    return file.Value().Path();
  }
  if (file.Error() == 0) throw ListError(nodeWord + ": " + RefusalReason(file.Failure().number));
  const platform::HostResult<platform::MappedName> work =
      platform::MapName(nodeWord, WorkDirectoryTail);
  if (!work.Succeeded()) {
    throw ListError(nodeWord + ": cannot reach the node directory: " +
                    platform::DescribeHostError(work.Error()));
  }
  if (!work.Value().exists) {
    throw ListError(work.Value().Path() + ": no such directory: the node has no NWORK directory");
  }
  throw ListError(work.Value().Path() + ": " + platform::DescribeHostError(file.Error()));
}

}  // namespace

EventListing ReadEventListing(const std::string& nodeWord) {
  EventListing listing;
  listing.path = FindEventFile(nodeWord);
  platform::HostResult<platform::File> opened =
      platform::OpenRegularFile(listing.path, platform::Access::ReadOnly);
  if (!opened.Succeeded()) {
    // The opening refuses anything but a regular file with EACCES as well.
    const std::string reason = opened.Error() == EACCES
                                   ? "access refused: no permission, or not a regular file"
                                   : platform::DescribeHostError(opened.Error());
    throw ListError(listing.path + ": cannot open: " + reason);
  }
  const platform::File& file = opened.Value();

  std::array<std::byte, events::RecordSize> block{};
  for (std::int64_t number = 1;; ++number) {
    const std::int64_t offset = (number - 1) * static_cast<std::int64_t>(events::RecordSize);
    platform::HostResult<std::size_t> got = file.ReadAt(offset, block);
    if (!got.Succeeded()) {
      throw ListError(listing.path + ": cannot read record " + std::to_string(number) + ": " +
                      platform::DescribeHostError(got.Error()));
    }
    if (got.Value() < block.size()) {
      listing.trailingBytes = got.Value();
      break;
    }
    events::EventBuffer = std::bit_cast<events::EventRecord>(block);
    listing.rows.push_back({number, events::GetFlag0(), events::GetFlag1(), events::GetValue(),
                            events::GetText5(), events::GetText12()});
  }
  return listing;
}

}  // namespace eventlist
