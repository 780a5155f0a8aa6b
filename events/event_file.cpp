// EventFile: one open event file of a node, found by the host's name rules,
// with its records counted, read, written and cleared at their offsets.
// Every failure carries the host's error code and the file's path.
#include "events/event_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/file.hpp"
#include "platform/names.hpp"

namespace events {

struct EventFile::Handle {
  platform::File file;
  std::string path;
  bool written = false;
};

namespace {

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";

std::int64_t RecordOffset(std::int32_t n) {
  return (static_cast<std::int64_t>(n) - 1) * static_cast<std::int64_t>(RecordSize);
}

[[noreturn]] void Fail(const platform::HostFailure& failure, Place place, const std::string& path) {
  throw EventError(failure.number, place, failure.hostError,
                   failure.path.empty() ? path : failure.path);
}

platform::File OpenExisting(const std::string& path, Access access) {
  // Read and write, else write only, else read only: a file that allows only
  // one of them still opens, and the refused operation fails when it comes.
  static constexpr platform::Access ReadWriteTries[] = {
      platform::Access::ReadWrite, platform::Access::WriteOnly, platform::Access::ReadOnly};
  static constexpr platform::Access ReadOnlyTries[] = {platform::Access::ReadOnly};
  const std::span<const platform::Access> tries =
      access == Access::ReadOnly ? std::span<const platform::Access>(ReadOnlyTries)
                                 : ReadWriteTries;
  platform::HostFailure last;
  for (const platform::Access attempt : tries) {
    platform::HostResult<platform::File> opened = platform::OpenRegularFile(path, attempt);
    if (opened.Succeeded()) return std::move(opened.Value());
    last = opened.Failure();
  }
  Fail(last, Place::OpenEventFile, path);
}

}  // namespace

EventFile::EventFile(std::string_view nodeDirectory, Missing missing, Access access) {
  platform::HostResult<platform::MappedName> mapped =
      platform::MapName(nodeDirectory, EventFileTail);
  // A name refused before the host was asked is reported as it was formed.
  if (!mapped.Succeeded()) {
    Fail(mapped.Failure(), Place::EventFileName,
         std::string(nodeDirectory) + std::string(EventFileTail));
  }
  std::string path = mapped.Value().Path();
  if (!mapped.Value().exists) {
    if (missing == Missing::Fail)
      throw EventError(ErrorNumber::PathNotFound, Place::OpenEventFile, ENOENT, path);
    const platform::HostStatus created = platform::CreateEmptyFile(path);
    // Another program may have created it meanwhile: that file serves as well.
    if (!created.Succeeded() && created.Error() != EEXIST)
      Fail(created.Failure(), Place::CreateEventFile, path);
  }
  platform::File file = OpenExisting(path, access);
  handle_ = std::make_unique<Handle>(Handle{std::move(file), std::move(path), false});
}

EventFile::EventFile(EventFile&& other) noexcept = default;
EventFile& EventFile::operator=(EventFile&& other) noexcept = default;
EventFile::~EventFile() = default;

const std::string& EventFile::Path() const {
  static const std::string none;
  return handle_ ? handle_->path : none;
}

bool EventFile::IsOpen() const { return handle_ != nullptr; }

std::int32_t EventFile::Count() const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const platform::HostResult<std::int64_t> length = handle_->file.Length();
  if (!length.Succeeded()) Fail(length.Failure(), Place::CountEvents, handle_->path);
  if (length.Value() > std::numeric_limits<std::int32_t>::max()) {
    throw EventError(ErrorNumber::Overflow, Place::CountEvents, 0, handle_->path);
  }
  return static_cast<std::int32_t>(length.Value() / static_cast<std::int64_t>(RecordSize));
}

bool EventFile::Read(std::int32_t n, EventRecord& record) const {
  if (n < 1 || n > Count()) return false;
  EventRecord read{};
  const platform::HostResult<std::size_t> got = handle_->file.ReadAt(RecordOffset(n), read.Bytes());
  if (!got.Succeeded()) Fail(got.Failure(), Place::ReadEvent, handle_->path);
  record = read;
  return true;
}

bool EventFile::Write(std::int32_t n, const EventRecord& record) {
  if (n < 1) return false;
  Store(n, record, Place::WriteEvent);
  return true;
}

void EventFile::Clear(std::int32_t n) {
  if (n < 1) throw EventError(ErrorNumber::BadRecordNumber, Place::ClearEventNumber, 0, Path());
  Store(n, ClearedRecord(), Place::ClearEventWrite);
}

// One write of the record. A write that fails after lengthening the file is
// cut back, so a failed record never leaves a part record or a gap behind.
void EventFile::Store(std::int32_t n, const EventRecord& record, Place place) {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, place);
  const platform::File& file = handle_->file;
  const std::int64_t offset = RecordOffset(n);
  const platform::HostResult<std::int64_t> before = file.Length();
  handle_->written = true;
  const platform::HostStatus written = file.WriteAt(offset, record.Bytes());
  if (written.Succeeded()) {
    while (::fdatasync(file.Descriptor()) != 0 && errno == EINTR) {
    }
    return;
  }
  if (before.Succeeded() && offset + static_cast<std::int64_t>(RecordSize) > before.Value()) {
    [[maybe_unused]] const platform::HostStatus cut = file.Truncate(before.Value());
  }
  Fail(written.Failure(), place, handle_->path);
}

void EventFile::Close() {
  if (!handle_) return;
  const std::unique_ptr<Handle> closing = std::move(handle_);
  const platform::HostStatus closed = closing->file.Close();
  // A file only read has nothing to lose on closing.
  if (!closed.Succeeded() && closing->written)
    Fail(closed.Failure(), Place::WriteEvent, closing->path);
}

}  // namespace events
