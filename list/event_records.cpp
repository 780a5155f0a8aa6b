// Finding and reading the event file for listing, through the library's
// object interface: its read-only opening that creates nothing, and its
// reading of whole records in blocks, with no limit on the file's length.
// Each record is read by its own field accessors, so the list shows exactly
// what the library sees. A failure of the library becomes a message that
// names the path concerned and says what is wrong in plain words.
#include "list/event_records.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

#include "events/error.hpp"
#include "platform/names.hpp"

namespace eventlist {

namespace {

// A block of 256 KiB: few enough locks and reads that their price is small
// beside the listing's own work.
constexpr std::size_t RecordsPerBlock = 1024;
constexpr std::int64_t RecordBytes = static_cast<std::int64_t>(events::RecordSize);
constexpr std::string_view WorkDirectoryName = "/NWORK";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether path names the node's NWORK, in whatever spelling it was found.
bool IsWorkDirectory(std::string_view path) {
  return path.size() >= WorkDirectoryName.size() &&
         platform::SameIgnoringCase(path.substr(path.size() - WorkDirectoryName.size()),
                                    WorkDirectoryName);
}

// The library's error in the words of a listing.
ListError Problem(const events::EventError& error, const std::string& nodeWord) {
  using events::ErrorNumber;
  const auto is = [&](ErrorNumber number) {
    return error.Number() == static_cast<std::int16_t>(number);
  };
  if (is(ErrorNumber::DeviceName))
    return ListError(nodeWord + ": begins with a device name, not a directory");
  if (is(ErrorNumber::NoSuchDrive))
    return ListError(nodeWord + ": begins with a drive letter; this host has none");
  if (error.HostError() == 0 && is(ErrorNumber::BadFileName)) {
    const char wildcard = nodeWord.find('*') != std::string::npos ? '*' : '?';
    return ListError(nodeWord + ": bad file name: " + wildcard + " in it");
  }
  if (error.Where() == events::Place::EventFileName) {
    if (error.HostError() == ENOENT && EndsWith(error.Path(), WorkDirectoryName)) {
      return ListError(error.Path() + ": no such directory: the node has no NWORK directory");
    }
    // NWORK found, but it refuses: it is the directory to name.
    if (IsWorkDirectory(error.Path())) {
      return ListError(error.Path() +
                       ": cannot reach the event file's directory: " + error.Reason());
    }
    return ListError(nodeWord + ": cannot reach the node directory: " + error.Reason());
  }
  if (error.Where() == events::Place::OpenEventFile && error.HostError() == ENOENT &&
      is(ErrorNumber::PathNotFound)) {
    return ListError(error.Path() + ": no such file: the node has no event file");
  }
  return ListError(error.Path() + ": cannot open: " + error.Reason());
}

events::EventFile OpenForListing(const std::string& nodeWord) {
  try {
    return events::EventFile(nodeWord, events::Missing::Fail, events::Access::ReadOnly);
  } catch (const events::EventError& error) {
    throw Problem(error, nodeWord);
  }
}

}  // namespace

EventReader::EventReader(const std::string& nodeWord) : file_(OpenForListing(nodeWord)) {
  try {
    lengthAtOpening_ = file_.Length();
  } catch (const events::EventError& error) {
    throw ListError(file_.Path() + ": cannot read its length: " + error.Reason());
  }
}

void EventReader::Rewind() {
  blockFill_ = 0;
  blockNext_ = 0;
  nextNumber_ = 1;
  atEnd_ = false;
  trailingBytes_ = 0;
}

bool EventReader::Next(EventRow& row) {
  if (atEnd_) return false;
  if (blockNext_ == blockFill_) {
    const std::int64_t held = lengthAtOpening_ / RecordBytes;
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(RecordsPerBlock), held - nextNumber_ + 1));
    // No larger than the file: a small file takes a small block.
    if (block_.size() < wanted) block_.resize(wanted);
    try {
      blockFill_ =
          wanted == 0 ? 0 : file_.ReadRecords(nextNumber_, std::span(block_).first(wanted));
      blockNext_ = 0;
      if (blockFill_ == 0) {
        atEnd_ = true;
        // A file cut since it was opened ends where it ends now.
        trailingBytes_ = nextNumber_ > held
                             ? static_cast<std::size_t>(lengthAtOpening_ % RecordBytes)
                             : file_.TrailingBytes();
        // The block is given back at the end, so of many readers only the
        // one being read holds one.
        block_ = {};
        return false;
      }
    } catch (const events::EventError& error) {
      throw ListError(file_.Path() + ": cannot read record " + std::to_string(nextNumber_) + ": " +
                      error.Reason());
    }
  }
  const events::EventRecord& record = block_[blockNext_++];
  row = {nextNumber_++,     record.GetFlag0(), record.GetFlag1(),
         record.GetValue(), record.GetText5(), record.GetText12()};
  return true;
}

}  // namespace eventlist
