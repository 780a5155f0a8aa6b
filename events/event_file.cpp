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
#include <mutex>
#include <new>
#include <utility>

#include "events/host_access.hpp"
#include "platform/file.hpp"
#include "platform/host_calls.hpp"
#include "platform/wiped_page.hpp"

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

// Whether the calling thread is running a change function of Update. A call
// that works on a file, made from there, is refused: on the same handle it
// would wait for ever for the turn the thread itself holds, and on any
// handle it could let go of the record's lock that the change relies on.
thread_local bool InsideChange = false;

// Marks the calling thread while a change function runs.
class ChangeRunning {
 public:
  ChangeRunning() { InsideChange = true; }
  ~ChangeRunning() { InsideChange = false; }
  ChangeRunning(const ChangeRunning&) = delete;
  ChangeRunning& operator=(const ChangeRunning&) = delete;
};

// What the calls on one handle take in turn, in a page that a fork gives
// the child zeroed: a zeroed mutex is an unlocked one (the C library's
// PTHREAD_MUTEX_INITIALIZER is all zero bytes), so no child starts with a
// mutex that one of its parent's threads held, and a zeroed mark tells the
// child that the handle's opening is its parent's.
struct Turn {
  std::mutex mutex;
  /// Set in the process whose file description the handle holds.
  bool opened = false;
};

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
  platform::WipedPage page;
  Turn* turn = nullptr;

  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (turn == nullptr) return;
    // In a process that never took its own description, the number the
    // handle inherited may hold a file of that process's own by now: it is
    // that process's to close, not the handle's.
    if (!turn->opened && !Holds(file)) file.Forget();
    turn->~Turn();
  }

  // Whether open is the handle's file.
  bool Holds(const platform::File& open) const {
    const platform::HostResult<struct stat> status = open.Status();
    return status.Succeeded() && status.Value().st_dev == device && status.Value().st_ino == inode;
  }

  // This call's turn on the handle, waiting for another thread's call to
  // end. A process that does not hold the handle's opening (a child after
  // fork) first takes a file description of its own for the very file, so
  // that its locks exclude its parent's; a reopening the host refuses fails
  // this call and is tried again by the next.
  std::unique_lock<std::mutex> TakeTurn(Place place) {
    std::unique_lock<std::mutex> taken(turn->mutex);
    if (!turn->opened) {
      // The process may have closed the number it inherited and opened a
      // file of its own there (a daemon does): that file is neither opened
      // anew (which could reach a device, or let go of the process's locks
      // on closing) nor written nor closed, and the handle has no file in
      // this process any more. The look after the opening covers a number
      // that another thread changed meanwhile.
      if (!Holds(file)) throw Elsewhere(place);
      platform::File own = ValueOrThrow(file.Reopen(), place, path);
      if (!Holds(own)) throw Elsewhere(place);
      file = std::move(own);
      turn->opened = true;
    }
    return taken;
  }

  // The handle's file is not at its descriptor in this process.
  EventError Elsewhere(Place place) {
    file.Forget();
    return EventError(ErrorNumber::PathNotFound, place, 0, path,
                      "the file the handle held is no longer at its descriptor in this process");
  }

  // The file's status, once it is known to be the file its name in NWORK
  // leads to: a file removed or replaced meanwhile is one nobody else sees.
  // One look at the name tells both: where it still leads to the open file,
  // its status is that file's.
  struct stat Checked(Place place) const {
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
      return named.Value();
    }
    if (named.Error() != ENOENT) throw ErrorAt(named.Failure(), place, path);
    // Whether it has a name elsewhere only changes the words.
    const struct stat status = ValueOrThrow(file.Status(), place, path);
    throw gone(status.st_nlink == 0 ? "was removed" : "lost its name in NWORK");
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

void RefuseInsideChange(Place place, const std::string& path) {
  if (InsideChange) {
    throw EventError(ErrorNumber::IllegalFunctionCall, place, 0, path,
                     "called from inside a change function, which may not call the library "
                     "on any event file");
  }
}

struct EventFile::Handle : OpenFile {};

EventNode::EventNode(std::string_view nodeDirectory) {
  RefuseInsideChange(Place::EventFileName, {});
  directory_ = FindNode(nodeDirectory);
}

const std::string& EventNode::Path() const noexcept { return directory_->node.Path(); }

EventFile::EventFile(std::string_view nodeDirectory, Missing missing, Access access)
    : EventFile(EventNode(nodeDirectory), missing, access) {}

EventFile::EventFile(const EventNode& eventNode, Missing missing, Access access) {
  RefuseInsideChange(Place::OpenEventFile, {});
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
  handle->page = ValueOrThrow(platform::WipedPage::Map(), Place::OpenEventFile, path);
  handle->turn = new (handle->page.Address()) Turn{};
  handle->turn->opened = true;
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
  RefuseInsideChange(Place::CountEvents, Path());
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const auto turn = handle_->TakeTurn(Place::CountEvents);
  return handle_->Checked(Place::CountEvents).st_size / RecordBytes;
}

bool EventFile::Read(RecordNumber n, EventRecord& record) const {
  RefuseInsideChange(Place::ReadEvent, Path());
  if (n < 1) return false;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const auto turn = handle_->TakeTurn(Place::ReadEvent);
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Shared, n, 1, Place::ReadEvent);
  handle_->Checked(Place::CountEvents);
  if (n > LastRecordNumber) return false;
  // A read that comes short tells that n is past the last whole record.
  EventRecord read{};
  const std::size_t got = ValueOrThrow(handle_->file.ReadAt(RecordOffset(n), read.Bytes()),
                                       Place::ReadEvent, handle_->path);
  if (got < RecordSize) return false;
  record = read;
  return true;
}

std::size_t EventFile::ReadRecords(RecordNumber first, std::span<EventRecord> records) const {
  RefuseInsideChange(Place::ReadEvent, Path());
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  if (first < 1 || first > LastRecordNumber || records.empty()) return 0;
  const auto turn = handle_->TakeTurn(Place::ReadEvent);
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
  RefuseInsideChange(Place::CountEvents, Path());
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::CountEvents);
  const auto turn = handle_->TakeTurn(Place::CountEvents);
  return handle_->Checked(Place::CountEvents).st_size;
}

std::size_t EventFile::TrailingBytes() const {
  return static_cast<std::size_t>(Length() % RecordBytes);
}

bool EventFile::Write(RecordNumber n, const EventRecord& record) {
  RefuseInsideChange(Place::WriteEvent, Path());
  if (n < 1) return false;
  Store(n, record, Place::WriteEvent);
  return true;
}

void EventFile::Clear(RecordNumber n) {
  RefuseInsideChange(Place::ClearEventWrite, Path());
  if (n < 1) throw EventError(ErrorNumber::BadRecordNumber, Place::ClearEventNumber, 0, Path());
  Store(n, ClearedRecord(), Place::ClearEventWrite);
}

// One write of the record, under its exclusive lock.
void EventFile::Store(RecordNumber n, const EventRecord& record, Place place) {
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, place);
  if (n > LastRecordNumber) {
    throw EventError(
        ErrorNumber::Overflow, place, 0, handle_->path,
        "record " + std::to_string(n) + " would end past the largest file offset of the host");
  }
  const auto turn = handle_->TakeTurn(place);
  const platform::RangeLock lock = handle_->LockRecords(platform::LockKind::Exclusive, n, 1, place);
  const std::int64_t before = handle_->Checked(place).st_size;
  handle_->Put(RecordOffset(n), record.Bytes(), before, place);
}

bool EventFile::Update(std::int64_t n, const std::function<void(EventRecord&)>& change) {
  RefuseInsideChange(Place::WriteEvent, Path());
  if (n < 1) return false;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  const auto turn = handle_->TakeTurn(Place::WriteEvent);
  const platform::RangeLock lock =
      handle_->LockRecords(platform::LockKind::Exclusive, n, 1, Place::WriteEvent);
  const std::int64_t length = handle_->Checked(Place::CountEvents).st_size;
  if (n > length / RecordBytes) return false;
  EventRecord record{};
  ValueOrThrow(handle_->file.ReadAt(RecordOffset(n), record.Bytes()), Place::ReadEvent,
               handle_->path);
  {
    const ChangeRunning running;
    change(record);
  }
  handle_->Put(RecordOffset(n), record.Bytes(), length, Place::WriteEvent);
  return true;
}

std::optional<std::uint8_t> EventFile::SwitchFlag0(std::int64_t n, std::int16_t v) {
  RefuseInsideChange(Place::WriteEvent, Path());
  if (n < 1) return std::nullopt;
  if (!handle_) throw EventError(ErrorNumber::BadFileNumber, Place::ReadEvent);
  const auto turn = handle_->TakeTurn(Place::WriteEvent);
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
  RefuseInsideChange(Place::WriteEvent, Path());
  if (!handle_) return;
  const auto turn = handle_->TakeTurn(Place::WriteEvent);
  if (!handle_->written) return;
  ValueOrThrow(handle_->file.SyncData(), Place::WriteEvent, handle_->path);
}

void EventFile::Close() {
  RefuseInsideChange(Place::WriteEvent, Path());
  if (!handle_) return;
  std::unique_ptr<Handle> closing;
  {
    // A call in progress on another thread ends first. The process's own
    // descriptor is closed, whichever process opened the file.
    const std::lock_guard<std::mutex> turn(handle_->turn->mutex);
    closing = std::move(handle_);
  }
  // A copy of another process's opening holds nothing this process wrote:
  // dropping it closes it, where it is still the handle's file.
  if (!closing->turn->opened) return;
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
