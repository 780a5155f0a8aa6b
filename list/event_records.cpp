// Finding and reading the event file for listing. Each record is made an
// events::EventRecord and read by its own field accessors, so the list shows
// exactly what the library sees. The file is read here in blocks of whole
// records rather than through events::EventFile, whose reads take one record
// at a time and whose count stops at 2 GiB: a listing serves files of any
// length and tells the bytes after the last whole record. A block is the only
// copy of file data held, and only while the file is being read.
#include "list/event_records.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "events/record.hpp"
#include "platform/host_error.hpp"
#include "platform/names.hpp"

namespace eventlist {

namespace {

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";
constexpr std::string_view WorkDirectoryTail = "\\NWORK";
constexpr std::size_t RecordsPerBlock = 256;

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
  const platform::HostResult<platform::MappedName> file =
      platform::MapName(nodeWord, EventFileTail);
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

platform::File OpenForReading(const std::string& path) {
  platform::HostResult<platform::File> opened =
      platform::OpenRegularFile(path, platform::Access::ReadOnly);
  if (!opened.Succeeded()) {
    // The opening refuses anything but a regular file with EACCES as well.
    const std::string reason = opened.Error() == EACCES
                                   ? "access refused: no permission, or not a regular file"
                                   : platform::DescribeHostError(opened.Error());
    throw ListError(path + ": cannot open: " + reason);
  }
  return std::move(opened.Value());
}

}  // namespace

EventReader::EventReader(const std::string& nodeWord)
    : path_(FindEventFile(nodeWord)), file_(OpenForReading(path_)) {}

void EventReader::Rewind() {
  blockFill_ = 0;
  blockStart_ = 0;
  blockOffset_ = 0;
  nextNumber_ = 1;
  atEnd_ = false;
  trailingBytes_ = 0;
}

bool EventReader::Next(EventRow& row) {
  if (atEnd_) return false;
  if (block_.empty()) block_.resize(RecordsPerBlock * events::RecordSize);
  if (blockFill_ - blockStart_ < events::RecordSize) {
    // Whatever is left of the block is the start of a record cut by the
    // file's end, so the next block begins with it.
    blockOffset_ += static_cast<std::int64_t>(blockStart_);
    const std::size_t kept = blockFill_ - blockStart_;
    std::memmove(block_.data(), block_.data() + blockStart_, kept);
    const std::span<std::byte> rest = std::span(block_).subspan(kept);
    const platform::HostResult<std::size_t> got =
        file_.ReadAt(blockOffset_ + static_cast<std::int64_t>(kept), rest);
    if (!got.Succeeded()) {
      throw ListError(path_ + ": cannot read record " + std::to_string(nextNumber_) + ": " +
                      platform::DescribeHostError(got.Error()));
    }
    blockStart_ = 0;
    blockFill_ = kept + got.Value();
    if (blockFill_ < events::RecordSize) {
      // The block is given back at the end, so of many readers only the
      // one being read holds one.
      atEnd_ = true;
      trailingBytes_ = blockFill_;
      block_ = {};
      return false;
    }
  }
  const events::EventRecord record = events::EventRecord::FromBytes(
      std::span(block_).subspan(blockStart_).first<events::RecordSize>());
  blockStart_ += events::RecordSize;
  row = {nextNumber_++,     record.GetFlag0(), record.GetFlag1(),
         record.GetValue(), record.GetText5(), record.GetText12()};
  return true;
}

}  // namespace eventlist
