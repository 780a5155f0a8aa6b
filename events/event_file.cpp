// EventNode and EventFile: the node found by the host's name rules, and its
// event file with records counted, read, written and cleared at their
// offsets, each call under the record locks of its own records and after a
// look that the file is still the one NWORK names. Every failure carries the
// host's error code, the file's path and the reason.
#include "events/event_file.hpp"
#include "events/record_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#include "events/host_access.hpp"
#include "platform/file.hpp"
#include "platform/host_calls.hpp"

namespace events {

namespace {

constexpr std::string_view EventFileTail = "\\NWORK\\EVENTS.DAT";

constexpr std::int64_t RecordBytes = static_cast<std::int64_t>(RecordSize);
constexpr std::int64_t FlagsOffset = static_cast<std::int64_t>(offsetof(EventRecord, Flags));

// The last record whose offset and end the host's file offsets can hold.
constexpr RecordNumber LastRecordNumber = std::numeric_limits<std::int64_t>::max() / RecordBytes;

std::int64_t RecordOffset(RecordNumber n) { return (n - 1) * RecordBytes; }

// Which records a lock that another writer holds keeps out, in words.
std::string LockedReason(std::int64_t first, std::int64_t count) {
  const std::string records =
      count == 1 ? "record " + std::to_string(first)
                 : "records " + std::to_string(first) + " to " + std::to_string(first + count - 1);
  return records + " of EVENTS.DAT locked for writing by another program for 10 seconds";
}

// The open file and what tells that it is still the file NWORK names: the
// node's directory, the entry's name in it and the file's identity.
struct OpenFile {
  platform::File file;
  std::string path;
  bool written = false;
  bool locks = true;
  /// Why the file could not be opened for writing, where it opened for reading only.
  std::string readOnlyReason;
  std::shared_ptr<const EventNode::Directory> node;
  std::string entry;
  dev_t device = 0;
  ino_t inode = 0;

  // The file's status, once it is known to be the file its name in NWORK
  // leads to: a file removed or replaced meanwhile is one nobody else sees.
  struct stat Checked(Place place) const {
    const struct stat status = ValueOrThrow(file.Status(), place, path);
    const auto gone = [&](std::string_view what) {
      return EventError(ErrorNumber::PathNotFound, place, ENOENT, path,
                        "EVENTS.DAT " + std::string(what) + " while it was open");
    };
    platform::HostResult<struct stat> named = [&] {
      const platform::ActingAs acting(file.ActingIdentity());
      return platform::StatusAtCall(node->node.Descriptor(), entry.c_str(), 0, path);
    }();
    if (named.Succeeded()) {
      if (named.Value().st_dev != device || named.Value().st_ino != inode) {
        throw gone("was replaced by another file");
      }
    } else if (named.Error() != ENOENT) {
      throw ErrorAt(named.Failure(), place, path);
    } else {
      throw gone(status.st_nlink == 0 ? "was removed" : "lost its name in NWORK");
    }
    return status;
  }

  // A lock over count records from first on, for this call only.
  platform::RangeLock LockRecords(platform::LockKind kind, std::int64_t first, std::int64_t count,
                                  Place place) const {
    // Records past the host's last offset hold nothing to lock.
    if (!locks || first > LastRecordNumber) return {};
    count = std::min(count, LastRecordNumber - first + 1);
    platform::HostResult<platform::RangeLock> locked =
        file.Lock(kind, RecordOffset(first), count * RecordBytes);
    if (locked.Succeeded()) return std::move(locked.Value());
    const platform::HostFailure& failure = locked.Failure();
    if (failure.hostError == EAGAIN) {
      throw EventError(ErrorNumber::WriteProtected, place, EAGAIN, path,
                       LockedReason(first, count));
    }
    // A lock that the opening's access cannot take is refused as the read or
    // write would be; a write lock's, with why the file opened for reading only.
    if (failure.hostError == EBADF) {
      throw EventError(ErrorNumber::AccessRefused, place, EACCES, path,
                       kind == platform::LockKind::Exclusive ? readOnlyReason : std::string());
    }
    throw ErrorAt(failure, place, path);
  }

  // Writes bytes at offset. A write that fails after lengthening the file
  // is cut back to lengthBefore, so a failed record never leaves a part
  // record or a gap behind.
  void Put(std::int64_t offset, std::span<const std::byte> bytes, std::int64_t lengthBefore,
           Place place) {
    written = true;
    platform::HostStatus stored = file.WriteAt(offset, bytes);
    if (stored.Succeeded()) return;
    if (offset + static_cast<std::int64_t>(bytes.size()) > lengthBefore) {
      [[maybe_unused]] const platform::HostStatus cut = file.Truncate(lengthBefore);
    }
    const platform::HostFailure& failure = stored.Failure();
    // A write through an opening for reading only: why it could not be opened for writing.
    std::string reason = failure.Reason();
    if (failure.hostError == EACCES && !readOnlyReason.empty()) reason = readOnlyReason;
    throw EventError(ErrorNumberOf(failure), place, failure.hostError, path, reason);
  }
};

std::shared_ptr<const EventNode::Directory> FindNode(std::string_view nodeDirectory) {
  platform::HostResult<platform::NodeDirectory> found =
      platform::NodeDirectory::Find(nodeDirectory);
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
  static constexpr platform::OpenMode ReadWriteTries[] = {
      platform::OpenMode::ReadWrite, platform::OpenMode::WriteOnly, platform::OpenMode::ReadOnly};
  static constexpr platform::OpenMode ReadOnlyTries[] = {platform::OpenMode::ReadOnly};
  const std::span<const platform::OpenMode> tries =
      access == Access::ReadOnly ? std::span<const platform::OpenMode>(ReadOnlyTries)
                                 : ReadWriteTries;
  platform::HostFailure first;
  platform::HostFailure last;
  for (const platform::OpenMode attempt : tries) {
    platform::HostResult<platform::File> opened = node.OpenFile(entry, attempt);
    if (opened.Succeeded()) {
      if (attempt == platform::OpenMode::ReadOnly && access == Access::ReadWrite) {
        readOnlyReason = first.Reason();
      }
      return std::move(opened.Value());
    }
    // What is in the file's place, or a lease kept past the wait, is no
    // matter of access: no other try can help.
    if (!opened.Failure().reason.empty()) throw ErrorAt(opened.Failure(), Place::OpenEventFile);
    if (attempt == tries.front()) first = opened.Failure();
    last = opened.Failure();
  }
  throw ErrorAt(last, Place::OpenEventFile, node.PathOf(entry));
}

}  // namespace

struct EventFile::Handle : OpenFile {};

EventNode::EventNode(std::string_view nodeDirectory) : directory_(FindNode(nodeDirectory)) {}

const std::string& EventNode::Path() const noexcept { return directory_->node.Path(); }

EventFile::EventFile(std::string_view nodeDirectory, Missing missing, Access access)
    : EventFile(EventNode(nodeDirectory), missing, access) {}

EventFile::EventFile(const EventNode& eventNode, Missing missing, Access access) {
  const platform::NodeDirectory& node = NodeAccess::DirectoryOf(eventNode);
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
  handle->node = eventNode.directory_;
  handle->entry = entry.name;
  const struct stat status = ValueOrThrow(handle->file.Status(), Place::OpenEventFile, path);
  handle->device = status.st_dev;
  handle->inode = status.st_ino;
  handle->locks = ValueOrThrow(handle->file.TakesLocks(), Place::OpenEventFile, path);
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
  return handle_->Checked(Place::CountEvents).st_size / RecordBytes;
}

bool EventFile::Read(RecordNumber n, EventRecord& record) const {
  if (n < 1) return false;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Shared, n, 1, Place::ReadEvent);
  if (n > Count()) return false;
  EventRecord read{};
  ValueOrThrow(handle_->file.ReadAt(RecordOffset(n), read.Bytes()), Place::ReadEvent,
               handle_->path);
  record = read;
  return true;
}

std::size_t EventFile::ReadRecords(RecordNumber first, std::span<EventRecord> records) const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  if (first < 1 || first > LastRecordNumber || records.empty()) return 0;
  handle_->Checked(Place::ReadEvent);
  // One lock for the block, not one for each record.
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Shared, first,
                           static_cast<std::int64_t>(records.size()), Place::ReadEvent);
  const std::span<std::byte> bytes = std::as_writable_bytes(records);
  const std::size_t got = ValueOrThrow(handle_->file.ReadAt(RecordOffset(first), bytes),
                                       Place::ReadEvent, handle_->path);
  return got / RecordSize;
}

std::int64_t EventFile::Length() const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  return handle_->Checked(Place::CountEvents).st_size;
}

std::size_t EventFile::TrailingBytes() const {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const std::int64_t length = handle_->Checked(Place::CountEvents).st_size;
  return static_cast<std::size_t>(length % RecordBytes);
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

// One write of the record, under its exclusive lock.
void EventFile::Store(RecordNumber n, const EventRecord& record, Place place) {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, place);
  if (n > LastRecordNumber) throw EventError(ErrorNumber::Overflow, place, 0, handle_->path);
  const platform::RangeLock lock = handle_->LockRecords(platform::LockKind::Exclusive, n, 1, place);
  const std::int64_t before = handle_->Checked(place).st_size;
  handle_->Put(RecordOffset(n), record.Bytes(), before, place);
}

bool EventFile::Update(std::int64_t n, const std::function<void(EventRecord&)>& change) {
  if (n < 1) return false;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Exclusive, n, 1, Place::WriteEvent);
  const std::int64_t length = handle_->Checked(Place::CountEvents).st_size;
  if (n > length / RecordBytes) return false;
  EventRecord record{};
  ValueOrThrow(handle_->file.ReadAt(RecordOffset(n), record.Bytes()), Place::ReadEvent,
               handle_->path);
  change(record);
  handle_->Put(RecordOffset(n), record.Bytes(), length, Place::WriteEvent);
  return true;
}

std::optional<std::uint8_t> EventFile::SwitchFlag0(std::int64_t n, std::int16_t v) {
  if (n < 1) return std::nullopt;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  // A shared lock: the one byte tears nothing for a reader, and a writer's
  // exclusive lock keeps its read-modify-write of the record apart.
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Shared, n, 1, Place::WriteEvent);
  const std::int64_t length = handle_->Checked(Place::CountEvents).st_size;
  if (n > length / RecordBytes) return std::nullopt;
  EventRecord record{};
  const std::span<std::byte> flags = record.Bytes().subspan(FlagsOffset, 1);
  ValueOrThrow(handle_->file.ReadAt(RecordOffset(n) + FlagsOffset, flags), Place::ReadEvent,
               handle_->path);
  const std::uint8_t before = record.Flags;
  record.SetFlag0(v);
  handle_->Put(RecordOffset(n) + FlagsOffset, flags, length, Place::WriteEvent);
  return before;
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
