// The event file code on a real file of any length and content: the input
// becomes a node's EVENTS.DAT, lengthened by as many zero bytes as it asks
// for (a hole, so that files of up to 16 MiB, and counts past the largest
// record number, cost nothing to make), then one record of any number is
// opened, counted, read, switched and written back as the switch does. The
// count must be the length divided by 256; a record inside the file is read
// exactly and written back changed at most in bit 0 of its flag byte; a
// record number below 1 leaves the file alone; one past the end lengthens
// the file by writing the record image there and nothing else. No other
// byte changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "events/error.hpp"
#include "events/events.hpp"
#include "events/shared_state.hpp"
#include "fuzz/require.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::Require;

fs::path NodeDirectory;

void RemoveNode() { fs::remove_all(NodeDirectory); }

fs::path EventFile() { return NodeDirectory / "NWORK" / "EVENTS.DAT"; }

// The file's expected content: head, then zero bytes up to length, with
// record at recordAt when one was written.
struct Image {
  std::string head;
  off_t length = 0;
  off_t recordAt = -1;
  std::string record;

  [[nodiscard]] char At(off_t i) const {
    if (recordAt >= 0 && i >= recordAt && i < recordAt + 256) {
      return record[static_cast<std::size_t>(i - recordAt)];
    }
    return i < static_cast<off_t>(head.size()) ? head[static_cast<std::size_t>(i)] : '\0';
  }
  // Whether every byte from from to to is zero: only the head and the record hold others.
  [[nodiscard]] bool ZerosIn(off_t from, off_t to) const {
    const off_t headEnd = static_cast<off_t>(head.size());
    for (off_t i = from; i < std::min(to, headEnd); ++i) {
      if (At(i) != '\0') return false;
    }
    for (off_t i = std::max(from, recordAt); recordAt >= 0 && i < std::min(to, recordAt + 256);
         ++i) {
      if (At(i) != '\0') return false;
    }
    return true;
  }
  [[nodiscard]] std::string Bytes(off_t from, std::size_t count) const {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = At(from + static_cast<off_t>(i));
    return bytes;
  }
};

void WriteFile(const Image& image) {
  {
    std::ofstream out(EventFile(), std::ios::binary | std::ios::trunc);
    out.write(image.head.data(), static_cast<std::streamsize>(image.head.size()));
    Require(out.good(), "the test can write EVENTS.DAT");
  }
  Require(::truncate(EventFile().c_str(), image.length) == 0, "the test can lengthen EVENTS.DAT");
}

// Whether the file holds image, read only where it has data: a hole reads as zeros.
bool FileHolds(const Image& image) {
  const int file = ::open(EventFile().c_str(), O_RDONLY | O_CLOEXEC);
  Require(file >= 0, "the test can read EVENTS.DAT");
  struct stat status {};
  bool same = ::fstat(file, &status) == 0 && status.st_size == image.length;
  for (off_t at = 0; same && at < image.length;) {
    off_t data = ::lseek(file, at, SEEK_DATA);
    if (data < 0) data = image.length;  // only a hole is left
    same = image.ZerosIn(at, data);
    if (data >= image.length) break;
    const off_t hole = std::min<off_t>(::lseek(file, data, SEEK_HOLE), image.length);
    std::string bytes(static_cast<std::size_t>(std::min<off_t>(hole - data, 1 << 16)), '\0');
    const ssize_t got = ::pread(file, bytes.data(), bytes.size(), data);
    same = same && got == static_cast<ssize_t>(bytes.size()) &&
           bytes == image.Bytes(data, bytes.size());
    at = data + static_cast<off_t>(bytes.size());
  }
  ::close(file);
  return same;
}

std::string BufferBytes() {
  return {reinterpret_cast<const char*>(&events::EventBuffer), events::RecordSize};
}

void Check(std::int16_t n, std::int16_t flagValue, std::uint8_t fill, Image image) {
  events::ResetEvents();
  std::memset(&events::EventBuffer, fill, sizeof events::EventBuffer);
  events::NodePath = NodeDirectory.string();
  const std::string filled = BufferBytes();

  events::OpenEvents();
  const std::int32_t count = events::EventCount();
  Require(count == static_cast<std::int32_t>(image.length / 256), "the count is the length / 256");
  events::GetEvent(n);
  const bool inside = n >= 1 && n <= count;
  const off_t offset = n >= 1 ? static_cast<off_t>(n - 1) * 256 : 0;
  std::string record = inside ? image.Bytes(offset, 256) : filled;
  Require(BufferBytes() == record,
          "a record inside the file is read exactly, one outside not at all");

  events::SetFlag0(flagValue);
  if (flagValue == 0) record[21] = static_cast<char>(record[21] & ~1);
  if (flagValue == 1) record[21] = static_cast<char>(record[21] | 1);
  Require(BufferBytes() == record, "SetFlag0 changes bit 0 as told, or nothing");
  events::PutAndCloseEvent(n);
  events::CloseEvents();
  events::ResetEvents();

  if (n >= 1) {
    // Past the end the file grows; the gap before the record holds nothing written.
    image.length = std::max(image.length, offset + 256);
    image.recordAt = offset;
    image.record = record;
  }
  Require(FileHolds(image), "only the record written changes, and only as switched");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (fs::temp_directory_path() / "event_file_fuzz.XXXXXX").string();
  Require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
  NodeDirectory = pattern;
  fs::create_directory(NodeDirectory / "NWORK");
  std::atexit(RemoveNode);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const auto n = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
  const auto flagValue = static_cast<std::int16_t>(static_cast<std::int8_t>(data[2]));
  const std::uint8_t fill = data[3];
  // Zero bytes after the input's own: up to 65,535 records and 255 bytes more.
  const auto zeros = static_cast<off_t>((data[4] | (data[5] << 8)) * 256 + data[6]);
  Image image;
  image.head.assign(reinterpret_cast<const char*>(data + 7), size - 7);
  image.length = static_cast<off_t>(image.head.size()) + zeros;
  WriteFile(image);
  try {
    Check(n, flagValue, fill, image);
  } catch (const events::EventError& error) {
    std::fprintf(stderr, "Error %d at pgm-ctr: %d\n", error.Number(),
                 static_cast<int>(error.Where()));
    Require(false, "a readable, writable event file gives no fatal error");
  }
  return 0;
}
