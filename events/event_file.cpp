// The event file: its shared state, opening, counting, and moving records
// between the file and EventBuffer. File numbers are the library's own, from
// 1 upward, each standing for one host file.
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>

#include "events/events.hpp"
#include "platform/file.hpp"
#include "platform/names.hpp"

namespace events {

std::string NodePath;
std::int16_t FileNumber = 0;
EventRecord EventBuffer{};

namespace {

using platform::Place;

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";
// A record routine used while no event file is open: a fault of the caller.
constexpr std::int16_t BadFileNumber = 52;

std::map<std::int16_t, platform::File>& OpenFiles() {
  static std::map<std::int16_t, platform::File> files;
  return files;
}

const platform::File& CurrentFile(Place place) {
  const auto found = OpenFiles().find(FileNumber);
  if (found == OpenFiles().end()) throw platform::FatalError(BadFileNumber, place);
  return found->second;
}

std::int16_t LowestFreeFileNumber() {
  std::int16_t number = 1;
  for (const auto& entry : OpenFiles()) {
    if (entry.first != number) break;
    if (number == std::numeric_limits<std::int16_t>::max()) {
      platform::FailHost(EMFILE, Place::OpenEventFile);
    }
    ++number;
  }
  return number;
}

std::int64_t RecordOffset(std::int16_t n) { return static_cast<std::int64_t>(n - 1) * 256; }

std::span<std::byte> BufferBytes() {
  return {reinterpret_cast<std::byte*>(&EventBuffer), RecordSize};  // NOLINT
}

// One write of the record. A write that fails after lengthening the file is
// cut back, so a failed record never leaves a part record or a gap behind.
void WriteRecord(std::int16_t n, Place place) {
  const platform::File& file = CurrentFile(place);
  const std::int64_t offset = RecordOffset(n);
  platform::HostResult<std::int64_t> before = file.Length();
  platform::HostStatus written = file.WriteAt(offset, BufferBytes());
  if (written.Succeeded()) return;
  if (before.Succeeded() && offset + static_cast<std::int64_t>(RecordSize) > before.Value()) {
    [[maybe_unused]] const auto ignored = file.Truncate(before.Value());
  }
  platform::FailHost(written.Error(), place);
}

}  // namespace

void ResetEvents() {
  OpenFiles().clear();
  NodePath.clear();
  FileNumber = 0;
  std::memset(&EventBuffer, 0, sizeof EventBuffer);
}

void OpenEvents() {
  FileNumber = LowestFreeFileNumber();
  const platform::MappedName name =
      platform::MapName(NodePath, EventFileTail).OrFatal(Place::EventFileName);
  const std::string path = name.Path();
  if (!name.exists) {
    platform::HostStatus created = platform::CreateEmptyFile(path);
    if (!created.Succeeded() && created.Error() != EEXIST) {
      platform::FailHost(created.Error(), Place::CreateEventFile, path);
    }
  }
  int lastError = 0;
  for (const platform::Access access :
       {platform::Access::ReadWrite, platform::Access::WriteOnly, platform::Access::ReadOnly}) {
    platform::HostResult<platform::File> opened = platform::OpenRegularFile(path, access);
    if (opened.Succeeded()) {
      OpenFiles().emplace(FileNumber, std::move(opened.Value()));
      return;
    }
    lastError = opened.Error();
  }
  platform::FailHost(lastError, Place::OpenEventFile, path);
}

void CloseEvents() { OpenFiles().erase(FileNumber); }

std::int32_t EventCount() {
  const std::int64_t length = CurrentFile(Place::CountEvents).Length().OrFatal(Place::CountEvents);
  if (length > std::numeric_limits<std::int32_t>::max()) {
    throw platform::FatalError(platform::OverflowError, Place::CountEvents);
  }
  return static_cast<std::int32_t>(length / static_cast<std::int64_t>(RecordSize));
}

void GetEvent(const std::int16_t& n) {
  if (n < 1 || n > EventCount()) return;
  const platform::File& file = CurrentFile(Place::ReadEvent);
  const std::size_t got = file.ReadAt(RecordOffset(n), BufferBytes()).OrFatal(Place::ReadEvent);
  std::memset(reinterpret_cast<std::byte*>(&EventBuffer) + got, 0, RecordSize - got);  // NOLINT
}

void PutEvent(const std::int16_t& n) {
  if (n < 1) return;
  WriteRecord(n, Place::WriteEvent);
}

void OpenAndGetEvent(const std::int16_t& n) {
  OpenEvents();
  GetEvent(n);
}

void PutAndCloseEvent(const std::int16_t& n) {
  if (n < 1) return;
  PutEvent(n);
  CloseEvents();
}

void ReadEvent(const std::int16_t& n) {
  OpenEvents();
  GetEvent(n);
  CloseEvents();
}

void WriteEvent(const std::int16_t& n) {
  OpenEvents();
  if (n < 1) return;
  PutEvent(n);
  CloseEvents();
}

void ClearEvent(const std::int16_t& n) {
  EventBuffer = ClearedRecord();
  if (n < 1) throw platform::FatalError(platform::BadRecordNumberError, Place::ClearEventNumber);
  WriteRecord(n, Place::ClearEventWrite);
}

}  // namespace events
