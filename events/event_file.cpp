// EventNode and EventFile: the node found by the host's name rules, and its
// event file with records counted, read, written and cleared at their
// offsets. Every failure carries the host's error code, the file's path and
// the reason.
#include "events/event_file.hpp"
#include "events/record_text.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include "events/host_access.hpp"
#include "platform/file.hpp"

namespace events {

struct EventFile::Handle {
  platform::File file;
  std::string path;
  bool written = false;
  /// Why the file could not be opened for writing, where it opened for reading only.
  std::string readOnlyReason;
};

namespace {

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";

// The last record whose offset and end the host's file offsets can hold.
constexpr RecordNumber LastRecordNumber =
    std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(RecordSize);

std::int64_t RecordOffset(RecordNumber n) {
  return (n - 1) * static_cast<std::int64_t>(RecordSize);
}

std::shared_ptr<const EventNode::Directory> FindNode(std::string_view nodeDirectory) {
  platform::HostResult<platform::NodeDirectory> found = platform::NodeDirectory::Find(nodeDirectory);
  // A name refused before the host was asked is reported as it was formed.
  if (!found.Succeeded()) {
    throw ErrorAt(found.Failure(), Place::EventFileName,
                  std::string(nodeDirectory) + std::string(EventFileTail));
  }
  return std::make_shared<const EventNode::Directory>(
      EventNode::Directory{std::move(found.Value())});
}

// Read and write, else write only, else read only: a file that allows only
// one of them still opens, and the refused operation fails when it comes.
// What kept it from opening for writing is kept, so that failure can say why.
platform::File OpenExisting(const platform::NodeDirectory& node, const std::string& entry,
                            Access access, std::string& readOnlyReason) {
  static constexpr platform::Access ReadWriteTries[] = {
      platform::Access::ReadWrite, platform::Access::WriteOnly, platform::Access::ReadOnly};
  static constexpr platform::Access ReadOnlyTries[] = {platform::Access::ReadOnly};
  const std::span<const platform::Access> tries =
      access == Access::ReadOnly ? std::span<const platform::Access>(ReadOnlyTries)
                                 : ReadWriteTries;
  platform::HostFailure first;
  platform::HostFailure last;
  for (const platform::Access attempt : tries) {
    platform::HostResult<platform::File> opened = node.OpenFile(entry, attempt);
    if (opened.Succeeded()) {
      if (attempt == platform::Access::ReadOnly && access == Access::ReadWrite) {
        readOnlyReason = first.Reason();
      }
      return std::move(opened.Value());
    }
    // What is in the file's place is no matter of access: no other try can help.
    if (!opened.Failure().reason.empty()) throw ErrorAt(opened.Failure(), Place::OpenEventFile);
    if (attempt == tries.front()) first = opened.Failure();
    last = opened.Failure();
  }
  throw ErrorAt(last, Place::OpenEventFile, node.PathOf(entry));
}

}  // namespace

EventNode::EventNode(std::string_view nodeDirectory) : directory_(FindNode(nodeDirectory)) {}

const std::string& EventNode::Path() const noexcept { return directory_->node.Path(); }

EventFile::EventFile(std::string_view nodeDirectory, Missing missing, Access access)
    : EventFile(EventNode(nodeDirectory), missing, access) {}

EventFile::EventFile(const EventNode& eventNode, Missing missing, Access access) {
  const platform::NodeDirectory& node = eventNode.HostDirectory().node;
  const platform::Entry entry =
      ValueOrThrow(node.FindEntry(EventFileName), Place::EventFileName, node.Path());
  const std::string path = node.PathOf(entry.name);
  if (!entry.exists) {
    if (missing == Missing::Fail) {
      throw EventError(ErrorNumber::PathNotFound, Place::OpenEventFile, ENOENT, path);
    }
    const platform::HostStatus created = node.CreateEmptyFile(entry.name);
    // Another program may have created it meanwhile: that file serves as well.
    if (!created.Succeeded() && created.Error() != EEXIST) {
      throw ErrorAt(created.Failure(), Place::CreateEventFile, path);
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->file = OpenExisting(node, entry.name, access, handle->readOnlyReason);
  handle->path = path;
  handle_ = std::move(handle);
}

EventFile::EventFile(EventFile&& other) noexcept = default;
EventFile& EventFile::operator=(EventFile&& other) noexcept = default;
EventFile::~EventFile() = default;

const std::string& EventFile::Path() const noexcept {
  static const std::string none;
  return handle_ ? handle_->path : none;
}

bool EventFile::IsOpen() const noexcept { return handle_ != nullptr; }

RecordNumber EventFile::Count() const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const std::int64_t length = ValueOrThrow(handle_->file.Length(), Place::CountEvents, handle_->path);
  return length / static_cast<std::int64_t>(RecordSize);
}

bool EventFile::Read(RecordNumber n, EventRecord& record) const {
  if (n < 1 || n > Count()) return false;
  EventRecord read{};
  ValueOrThrow(handle_->file.ReadAt(RecordOffset(n), read.Bytes()), Place::ReadEvent,
               handle_->path);
  record = read;
  return true;
}

std::size_t EventFile::ReadRecords(RecordNumber first, std::span<EventRecord> records) const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  if (first < 1 || first > LastRecordNumber || records.empty()) return 0;
  const std::span<std::byte> bytes = std::as_writable_bytes(records);
  const std::size_t got =
      ValueOrThrow(handle_->file.ReadAt(RecordOffset(first), bytes), Place::ReadEvent,
                   handle_->path);
  return got / RecordSize;
}

std::size_t EventFile::TrailingBytes() const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const std::int64_t length = ValueOrThrow(handle_->file.Length(), Place::CountEvents, handle_->path);
  return static_cast<std::size_t>(length % static_cast<std::int64_t>(RecordSize));
}

bool EventFile::Write(RecordNumber n, const EventRecord& record) {
  if (n < 1) return false;
  Store(n, record, Place::WriteEvent);
  return true;
}

void EventFile::Clear(RecordNumber n) {
  if (n < 1) throw EventError(ErrorNumber::BadRecordNumber, Place::ClearEventNumber, 0, Path());
  Store(n, ClearedRecord(), Place::ClearEventWrite);
}

bool EventFile::Update(std::int64_t n, const std::function<void(EventRecord&)>& change) {
  EventRecord record{};
  if (!Read(n, record)) return false;
  change(record);
  Store(n, record, Place::WriteEvent);
  return true;
}

// One write of the record. A write that fails after lengthening the file is
// cut back, so a failed record never leaves a part record or a gap behind.
void EventFile::Store(RecordNumber n, const EventRecord& record, Place place) {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, place);
  if (n > LastRecordNumber) throw EventError(ErrorNumber::Overflow, place, 0, handle_->path);
  const platform::File& file = handle_->file;
  const std::int64_t offset = RecordOffset(n);
  const platform::HostResult<std::int64_t> before = file.Length();
  handle_->written = true;
  platform::HostStatus written = file.WriteAt(offset, record.Bytes());
  if (written.Succeeded()) return;
  if (before.Succeeded() && offset + static_cast<std::int64_t>(RecordSize) > before.Value()) {
    [[maybe_unused]] const platform::HostStatus cut = file.Truncate(before.Value());
  }
  platform::HostFailure& failure = written.Failure();
  // A write through an opening for reading only: why it could not be opened for writing.
  std::string reason = failure.Reason();
  if (failure.hostError == EACCES && !handle_->readOnlyReason.empty()) {
    reason = handle_->readOnlyReason;
  }
  throw EventError(ErrorNumberOf(failure), place, failure.hostError, handle_->path, reason);
}

void EventFile::Flush() {
  if (!handle_ || !handle_->written) return;
  ValueOrThrow(handle_->file.SyncData(), Place::WriteEvent, handle_->path);
}

void EventFile::Close() {
  if (!handle_) return;
  const std::unique_ptr<Handle> closing = std::move(handle_);
  if (!closing->written) {
    // A file only read has nothing to lose on closing.
    [[maybe_unused]] const platform::HostStatus closed = closing->file.Close();
    return;
  }
  const platform::HostStatus flushed = closing->file.SyncData();
  const platform::HostStatus closed = closing->file.Close();
  if (!flushed.Succeeded()) throw ErrorAt(flushed.Failure(), Place::WriteEvent, closing->path);
  if (!closed.Succeeded()) throw ErrorAt(closed.Failure(), Place::WriteEvent, closing->path);
}

}  // namespace events
