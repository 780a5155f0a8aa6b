// The C interface over the object interface: a handle owns an EventFile,
// records travel as their 256 bytes, and every C++ exception is caught here
// and turned into the caller's eventfile_error, whose texts are kept in the
// calling thread until its next call replaces them. Each entry point checks
// its pointers before anything else; a missing one is the caller's fault,
// error 5, with the argument named.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "events/event_file.hpp"
#include "events/record_text.hpp"

// The C functions are the library's interface, exported from the shared library.
#pragma GCC visibility push(default)
#include "events/eventfile.h"
#pragma GCC visibility pop

namespace {

using events::ErrorNumber;
using events::EventError;
using events::EventFile;
using events::EventRecord;
using events::Place;
using events::RecordSize;

// The caller's arrays are sized by the C constant while the copies below move RecordSize bytes, so
// a difference between the two would read or write past a caller's array. It stops the build
// instead.
static_assert(EVENTFILE_RECORD_SIZE == RecordSize);

// The header's names of the error numbers, each held to the error table:
// every number of the table has its name, and every name its number.
struct ErrorName {
  int value;
  ErrorNumber number;
};
constexpr ErrorName ErrorNames[] = {
    {EVENTFILE_ERROR_ILLEGAL_FUNCTION_CALL, ErrorNumber::IllegalFunctionCall},
    {EVENTFILE_ERROR_OVERFLOW, ErrorNumber::Overflow},
    {EVENTFILE_ERROR_OUT_OF_MEMORY, ErrorNumber::OutOfMemory},
    {EVENTFILE_ERROR_BAD_FILE_NUMBER, ErrorNumber::BadFileNumber},
    {EVENTFILE_ERROR_DEVICE_NAME, ErrorNumber::DeviceName},
    {EVENTFILE_ERROR_HOST_FAILURE, ErrorNumber::HostFailure},
    {EVENTFILE_ERROR_DISK_FULL, ErrorNumber::DiskFull},
    {EVENTFILE_ERROR_BAD_RECORD_NUMBER, ErrorNumber::BadRecordNumber},
    {EVENTFILE_ERROR_BAD_FILE_NAME, ErrorNumber::BadFileName},
    {EVENTFILE_ERROR_NO_FREE_HANDLE, ErrorNumber::NoFreeHandle},
    {EVENTFILE_ERROR_NO_SUCH_DRIVE, ErrorNumber::NoSuchDrive},
    {EVENTFILE_ERROR_WRITE_PROTECTED, ErrorNumber::WriteProtected},
    {EVENTFILE_ERROR_NO_MEDIUM, ErrorNumber::NoMedium},
    {EVENTFILE_ERROR_DISK_FAULT, ErrorNumber::DiskFault},
    {EVENTFILE_ERROR_ACCESS_REFUSED, ErrorNumber::AccessRefused},
    {EVENTFILE_ERROR_PATH_NOT_FOUND, ErrorNumber::PathNotFound},
};
constexpr bool NamesMatchTable() {
  if (std::size(ErrorNames) != events::ErrorTable.size()) return false;
  for (std::size_t i = 0; i < std::size(ErrorNames); ++i) {
    if (ErrorNames[i].value != static_cast<int>(ErrorNames[i].number)) return false;
    if (ErrorNames[i].number != events::ErrorTable[i].number) return false;
  }
  return true;
}
static_assert(NamesMatchTable(), "eventfile.h names the error numbers of events::ErrorTable");

// Where an error's texts live until the thread's next call replaces them.
struct ErrorTexts {
  // An eventfile_error only points at these strings, so assigning new ones ends the life of the
  // texts an earlier error showed.
  std::string path;
  std::string words;
  // For a failure whose words could not be allocated: no allocation needed.
  std::array<char, 160> fixed{};
};

// One set for each thread, so failures without a handle in two threads don't overwrite each
// other's words. They last until the same thread's next such failure, or until the thread ends.
ErrorTexts& ThreadTexts() {
  thread_local ErrorTexts texts;
  return texts;
}

// Every report ends here: a NULL error is a caller that wants no details.
void Fill(eventfile_error* error, int number, Place place, int hostError, const char* path,
          const char* words) noexcept {
  // A caller that passes NULL for the error still learns of the failure from the function's
  // result.
  if (error == nullptr) return;
  *error = {number, static_cast<int>(place), hostError, path, words};
}

// A failure reported without allocating anything.
void FillFixed(eventfile_error* error, ErrorTexts& texts, std::int16_t number, Place place,
               int hostError, const char* reason) noexcept {
  // snprintf cuts the words to the array's 160 bytes, closing zero included, so a long reason is
  // shortened and can't overrun.
  std::snprintf(texts.fixed.data(), texts.fixed.size(), "Error %d at pgm-ctr: %d: %s", number,
                static_cast<int>(place), reason);
  Fill(error, number, place, hostError, "", texts.fixed.data());
}

constexpr auto OutOfMemory = static_cast<std::int16_t>(ErrorNumber::OutOfMemory);
constexpr auto HostFailure = static_cast<std::int16_t>(ErrorNumber::HostFailure);

void Report(eventfile_error* error, ErrorTexts& texts, const EventError& failure) noexcept {
  try {
    texts.path = failure.Path();
    texts.words = failure.what();
    Fill(error, failure.Number(), failure.Where(), failure.HostError(), texts.path.c_str(),
         texts.words.c_str());
  } catch (const std::bad_alloc&) {
    FillFixed(error, texts, failure.Number(), failure.Where(), failure.HostError(),
              "no memory was left for the words of the failure");
  }
}

// Runs call, returning its result; any exception becomes the error and failed.
template <typename Result, typename Call>
Result Guarded(ErrorTexts& texts, Place place, eventfile_error* error, Result failed,
               const Call& call) noexcept {
  try {
    return call();
  } catch (const EventError& failure) {
    Report(error, texts, failure);
  } catch (const std::bad_alloc&) {
    FillFixed(error, texts, OutOfMemory, place, ENOMEM, "out of memory");
  } catch (...) {
    FillFixed(error, texts, HostFailure, place, 0, "an unexpected failure inside the library");
  }
  return failed;
}

// An argument that no call can serve, a fault of the calling program.
[[noreturn]] void Refuse(Place place, const std::string& what) {
  throw EventError(ErrorNumber::IllegalFunctionCall, place, 0, {}, "invalid argument: " + what);
}

// A pointer the call needs, checked before anything else.
void Need(const void* pointer, Place place, const char* argument) {
  if (pointer == nullptr) Refuse(place, argument);
}

// What the change function of eventfile_update said when it refused the
// change: leaves EventFile::Update as any exception from its change does,
// with nothing written.
struct ChangeRefused {};

// Gives a copy, so a setter that changes it has to Store it back for the caller to see the change.
EventRecord RecordOf(const unsigned char* bytes) noexcept {
  EventRecord record{};
  std::memcpy(&record, bytes, RecordSize);
  return record;
}

void Store(const EventRecord& record, unsigned char* bytes) noexcept {
  std::memcpy(bytes, &record, RecordSize);
}

}  // namespace

struct eventfile {
  EventFile file;
};

namespace {

// Runs body on the handle's EventFile; a NULL handle is error 52 at the place.
template <typename Result, typename Handle, typename Body>
Result OnFile(Handle* file, Place place, eventfile_error* error, Result failed,
              const Body& body) noexcept {
  return Guarded(ThreadTexts(), place, error, failed, [&] {
    if (file == nullptr) throw EventError(ErrorNumber::BadFileNumber, place);
    return body(file->file);
  });
}

constexpr const char* UnknownNumber = "not an error number of the event file library";

std::span<std::uint8_t> Field(unsigned char* record, std::size_t offset,
                              std::size_t size) noexcept {
  return {record + offset, size};
}

std::span<const std::uint8_t> Field(const unsigned char* record, std::size_t offset,
                                    std::size_t size) noexcept {
  return {record + offset, size};
}

std::size_t GetText(std::span<const std::uint8_t> field, const char** text) noexcept {
  if (text == nullptr) return 0;
  const std::string_view read = events::TextOf(field);
  *text = read.data();
  return read.size();
}

// A NULL text, whatever its length, stores nothing.
std::size_t SetText(std::span<std::uint8_t> field, const char* text, std::size_t length) noexcept {
  if (text == nullptr) return 0;
  const std::size_t stored = std::min(length, field.size() - 1);
  events::WriteText(field, std::string_view(text, stored));
  return stored;
}

}  // namespace

extern "C" {

const char* eventfile_version(void) { return EVENTFILE_VERSION_STRING; }

const char* eventfile_words(int number) {
  if (number < std::numeric_limits<std::int16_t>::min() ||
      number > std::numeric_limits<std::int16_t>::max()) {
    return UnknownNumber;
  }
  // The table's titles are literals, each ended by a NUL.
  const std::string_view title = events::ErrorTitle(static_cast<std::int16_t>(number));
  return title.empty() ? UnknownNumber : title.data();
}

eventfile* eventfile_open(const char* nodeDirectory, int flags, eventfile_error* error) {
  return Guarded<eventfile*>(ThreadTexts(), Place::OpenEventFile, error, nullptr, [&] {
    Need(nodeDirectory, Place::EventFileName, "node");
    if ((flags & ~(EVENTFILE_READ_ONLY | EVENTFILE_NO_CREATE)) != 0) {
      Refuse(Place::OpenEventFile, "flags (" + std::to_string(flags) + " holds unknown flags)");
    }
    const auto missing =
        (flags & EVENTFILE_NO_CREATE) != 0 ? events::Missing::Fail : events::Missing::Create;
    const auto access =
        (flags & EVENTFILE_READ_ONLY) != 0 ? events::Access::ReadOnly : events::Access::ReadWrite;
    EventFile file(nodeDirectory, missing, access);
    return new eventfile{std::move(file)};
  });
}

int eventfile_close(eventfile* file, eventfile_error* error) {
  if (file == nullptr) return 0;
  const int closed = Guarded(ThreadTexts(), Place::WriteEvent, error, -1, [&] {
    file->file.Close();
    return 0;
  });
  // A close refused (from inside a change function) leaves the file open
  // and the handle as it was; any other failure still closed the file.
  if (!file->file.IsOpen()) delete file;
  return closed;
}

const char* eventfile_path(const eventfile* file) {
  return file != nullptr ? file->file.Path().c_str() : "";
}

int64_t eventfile_count(const eventfile* file, eventfile_error* error) {
  return OnFile(file, Place::CountEvents, error, std::int64_t{-1},
                [](const EventFile& open) { return open.Count(); });
}

int eventfile_read(const eventfile* file, int64_t n, unsigned char record[EVENTFILE_RECORD_SIZE],
                   eventfile_error* error) {
  return OnFile(file, Place::ReadEvent, error, -1, [&](const EventFile& open) {
    Need(record, Place::ReadEvent, "record");
    EventRecord read{};
    if (!open.Read(n, read)) return 0;
    Store(read, record);
    return 1;
  });
}

int64_t eventfile_read_records(const eventfile* file, int64_t first, unsigned char* records,
                               size_t count, eventfile_error* error) {
  return OnFile(file, Place::ReadEvent, error, std::int64_t{-1}, [&](const EventFile& open) {
    Need(records, Place::ReadEvent, "records");
    // Records have no alignment of their own: the caller's bytes take them as
    // they are, and are only ever written as bytes.
    static_assert(alignof(EventRecord) == 1);
    const std::size_t fit = std::min(count, std::numeric_limits<std::size_t>::max() / RecordSize);
    const std::span<EventRecord> block(reinterpret_cast<EventRecord*>(records), fit);  // NOLINT
    return static_cast<std::int64_t>(open.ReadRecords(first, block));
  });
}

int eventfile_write(eventfile* file, int64_t n, const unsigned char record[EVENTFILE_RECORD_SIZE],
                    eventfile_error* error) {
  return OnFile(file, Place::WriteEvent, error, -1, [&](EventFile& open) {
    Need(record, Place::WriteEvent, "record");
    return open.Write(n, RecordOf(record)) ? 1 : 0;
  });
}

int eventfile_clear(eventfile* file, int64_t n, eventfile_error* error) {
  // Unlike a write, which returns 0 for n < 1, this has no such result: Clear throws error 63 and
  // the caller gets -1.
  return OnFile(file, Place::ClearEventWrite, error, -1, [&](EventFile& open) {
    open.Clear(n);
    return 0;
  });
}

int eventfile_flush(eventfile* file, eventfile_error* error) {
  return OnFile(file, Place::WriteEvent, error, -1, [](EventFile& open) {
    open.Flush();
    return 0;
  });
}

int eventfile_update(eventfile* file, int64_t n, eventfile_change change, void* context,
                     eventfile_error* error) {
  return OnFile(file, Place::WriteEvent, error, -1, [&](EventFile& open) {
    Need(reinterpret_cast<const void*>(change), Place::WriteEvent, "change");  // NOLINT
    try {
      // unsigned char may reach the bytes of any object.
      const bool changed = open.Update(n, [&](EventRecord& record) {
        if (change(reinterpret_cast<unsigned char*>(&record), context) != 0) {  // NOLINT
          throw ChangeRefused{};
        }
      });
      return changed ? 1 : 0;
    } catch (const ChangeRefused&) {
      return 2;
    }
  });
}

int eventfile_get_flag0(const unsigned char record[EVENTFILE_RECORD_SIZE]) {
  if (record == nullptr) return 0;
  return RecordOf(record).GetFlag0();
}

void eventfile_set_flag0(unsigned char record[EVENTFILE_RECORD_SIZE], int v) {
  if (record == nullptr) return;
  EventRecord changed = RecordOf(record);
  if (v == 0 || v == 1) changed.SetFlag0(static_cast<std::int16_t>(v));
  Store(changed, record);
}

int eventfile_get_flag1(const unsigned char record[EVENTFILE_RECORD_SIZE]) {
  if (record == nullptr) return 0;
  return RecordOf(record).GetFlag1();
}

void eventfile_set_flag1(unsigned char record[EVENTFILE_RECORD_SIZE], int v) {
  if (record == nullptr) return;
  EventRecord changed = RecordOf(record);
  if (v == 0 || v == 1) changed.SetFlag1(static_cast<std::int16_t>(v));
  Store(changed, record);
}

size_t eventfile_get_text5(const unsigned char record[EVENTFILE_RECORD_SIZE], const char** text) {
  if (record == nullptr) return 0;
  return GetText(Field(record, offsetof(EventRecord, Text5), sizeof(EventRecord::Text5)), text);
}

size_t eventfile_set_text5(unsigned char record[EVENTFILE_RECORD_SIZE], const char* text,
                           size_t length) {
  if (record == nullptr) return 0;
  return SetText(Field(record, offsetof(EventRecord, Text5), sizeof(EventRecord::Text5)), text,
                 length);
}

size_t eventfile_get_text12(const unsigned char record[EVENTFILE_RECORD_SIZE], const char** text) {
  if (record == nullptr) return 0;
  return GetText(Field(record, offsetof(EventRecord, Text12), sizeof(EventRecord::Text12)), text);
}

size_t eventfile_set_text12(unsigned char record[EVENTFILE_RECORD_SIZE], const char* text,
                            size_t length) {
  if (record == nullptr) return 0;
  return SetText(Field(record, offsetof(EventRecord, Text12), sizeof(EventRecord::Text12)), text,
                 length);
}

int eventfile_get_value(const unsigned char record[EVENTFILE_RECORD_SIZE]) {
  if (record == nullptr) return 0;
  return RecordOf(record).GetValue();
}

void eventfile_clear_record(unsigned char record[EVENTFILE_RECORD_SIZE]) {
  if (record == nullptr) return;
  Store(events::ClearedRecord(), record);
}

void eventfile_set_value(unsigned char record[EVENTFILE_RECORD_SIZE], int n) {
  if (record == nullptr) return;
  EventRecord changed = RecordOf(record);
  if (n >= 0 && n <= 7) changed.SetValue(static_cast<std::int16_t>(n));
  Store(changed, record);
}

}  // extern "C"
