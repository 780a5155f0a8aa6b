// A node and its event file as objects. An EventNode is the node's NWORK
// directory, found once by the host's name rules and held open, so that
// everything done through it happens in the one directory found first. An
// EventFile is the node's open EVENTS.DAT: closed by its destructor, moved
// but never copied. It counts, reads, writes and clears records with the
// same bounds, error numbers and places as the named routines, and holds no
// state but its own open file.
//
// Flushing: Flush() and Close() of a file that was written flush its data to
// the storage (fdatasync) before they return, so a record written and then
// flushed or closed survives a power cut. Write() alone does not flush.
//
// Sharing: the file is shared with the live system and its other programs,
// so each call takes advisory record locks (open file description locks
// over the records' bytes) for its own duration and no longer: a shared lock
// over the records it reads (one for a block), an exclusive lock over a
// record it writes, and one exclusive lock from the read to the write of
// Update. No lock is held from one call to the next, nor while the file is
// flushed, so no sequence of calls can wait on itself. A lock in the way is
// tried again every 10 ms for at most 10 seconds; past that, a write that
// only readers' locks keep out goes ahead, and one that another writer's
// lock keeps out fails with error 70. A file system whose locks are
// mandatory (SMB/CIFS without nobrl) or that has none is used without them.
//
// A file removed or replaced under an open EventFile (its last name gone, or
// its name in NWORK leading to another file) fails the next call with error
// 76 instead of reading or writing a file that nobody else sees.
//
// Threads: one EventFile may be used from several threads at once, its
// calls taking turns; separate ones from separate threads, also on the same
// node. Close or destroy it only once no other thread uses it. After fork
// both processes may go on using an EventFile opened before it: the first
// call in the process that did not open it reopens the very file through
// /proc/self/fd, with the same access and rights, so that the two
// processes' locks exclude each other. Its descriptors are closed on exec.
//
// The change function of Update may use records; a call that works on a
// file (opening, or any call of an EventFile or of the named routines) made
// from inside it by the thread running it is refused with error 5, and the
// record stays locked. A change function that waits for another thread
// using the same EventFile waits for ever.
#pragma once

#if __cplusplus < 202002L
#error \
    "the event file library's C++ headers need C++20 (-std=c++20); from C, include events/eventfile.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/error.hpp"
#include "events/record.hpp"

// The library is built with hidden visibility; what this header declares is
// its interface, exported from the shared library.
#pragma GCC visibility push(default)

namespace events {

/// A node's NWORK directory, found and held open. A run as root inside a
/// node that belongs to another user acts there with that user's rights.
class EventNode {
 public:
  /// Finds nodeDirectory + "\NWORK"; failures throw EventError at the place EventFileName.
  explicit EventNode(std::string_view nodeDirectory);

  /// The host path of the NWORK directory as found.
  [[nodiscard]] const std::string& Path() const noexcept;

  /// The host layer's view of the directory, for the library's own code.
  struct Directory;

 private:
  friend class EventFile;
  friend struct NodeAccess;
  std::shared_ptr<const Directory> directory_;
};

/// What opening does when the node's NWORK directory holds no EVENTS.DAT.
enum class Missing {
  Create,  ///< create it empty (the named OpenEvents does so)
  Fail,    ///< fail with error 76 at the opening place ("no such file"), creating nothing
};

/// What the file is opened for.
enum class Access {
  /// Reading and writing; a file that allows only one of them opens for that
  /// one, and the other then fails with error 75 (as the named OpenEvents).
  ReadWrite,
  /// Reading only: no write is attempted, and writes fail with error 75.
  ReadOnly,
};

class EventFile {
 public:
  /// Opens nodeDirectory's event file, nodeDirectory + "\NWORK\EVENTS.DAT".
  /// Failures throw EventError at the places EventFileName, CreateEventFile
  /// or OpenEventFile.
  explicit EventFile(std::string_view nodeDirectory, Missing missing = Missing::Create,
                     Access access = Access::ReadWrite);
  /// Opens the event file of a node already found.
  explicit EventFile(const EventNode& node, Missing missing = Missing::Create,
                     Access access = Access::ReadWrite);
  EventFile(EventFile&& other) noexcept;
  EventFile& operator=(EventFile&& other) noexcept;
  EventFile(const EventFile&) = delete;
  EventFile& operator=(const EventFile&) = delete;
  /// Closes a file still open without flushing it and without reporting a
  /// failure: what was written is in the host's cache and reaches the disk
  /// later, unless a power cut comes first or a network file system refuses
  /// it then. Call Close() (or Flush()) first to know it is on disk.
  ~EventFile();

  /// The host path of the open file; empty once closed or moved from.
  [[nodiscard]] const std::string& Path() const noexcept;
  /// Whether the object holds an open file (false once closed or moved from).
  [[nodiscard]] bool IsOpen() const noexcept;

  /// The file's length divided by 256, rounded down: the number of its last
  /// whole record.
  [[nodiscard]] RecordNumber Count() const;
  /// Reads record n into record when 1 <= n <= Count() and returns true;
  /// otherwise leaves record as it was and returns false. A record cut short
  /// by the end of the file is filled with zero bytes.
  bool Read(RecordNumber n, EventRecord& record) const;
  /// Reads the whole records from record first on into records, as many as
  /// fit, with no limit on the file's length; the number read, fewer only at
  /// the end of the file. For reading a file front to back in blocks.
  std::size_t ReadRecords(RecordNumber first, std::span<EventRecord> records) const;
  /// The file's length in bytes, with no limit.
  [[nodiscard]] std::int64_t Length() const;
  /// The bytes after the last whole record (0 to 255).
  [[nodiscard]] std::size_t TrailingBytes() const;
  /// Writes record as record n when n >= 1 and returns true, lengthening the
  /// file past its end; n < 1 writes nothing and returns false. A write that
  /// fails past the end is cut back, leaving the file as long as it was. A
  /// record that would end past the largest offset of the host is error 6.
  bool Write(RecordNumber n, const EventRecord& record);
  /// Writes a cleared record as record n; n < 1 is error 63.
  void Clear(RecordNumber n);
  /// Reads record n, lets change alter it, writes it back, all under one
  /// exclusive lock of the record; returns false (nothing done) unless 1 <=
  /// n <= Count(). An exception from change writes nothing and passes on.
  bool Update(std::int64_t n, const std::function<void(EventRecord&)>& change);
  /// Sets (v = 1) or clears (v = 0) Flag0 of record n by writing its flag
  /// byte alone, read again under a shared lock of the record that is held
  /// until the byte is written: every other byte that another program writes
  /// meanwhile is kept. The flag byte as read, or nothing (nothing written)
  /// when n is not a record of the file once the lock is held.
  std::optional<std::uint8_t> SwitchFlag0(std::int64_t n, std::int16_t v);

  /// Flushes what was written to the storage (fdatasync); a failure is an
  /// error at the place WriteEvent. Does nothing for a file not written.
  void Flush();
  /// Flushes a file that was written, then closes it. A failure of either,
  /// a delayed write error a network file system reports only on closing
  /// among them, is thrown at the place WriteEvent; the file is closed all
  /// the same. Closing a closed file does nothing.
  void Close();

 private:
  struct Handle;
  void Store(RecordNumber n, const EventRecord& record, Place place);
  std::unique_ptr<Handle> handle_;
};

}  // namespace events

#pragma GCC visibility pop
