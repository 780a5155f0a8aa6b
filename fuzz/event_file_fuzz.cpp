// The event file code on a real file of any length and content: the input
// becomes a node's EVENTS.DAT, then one record is opened, counted, read,
// switched and written back as the switch does. The count must be the
// length divided by 256; a record inside the file is read exactly and
// written back changed at most in bit 0 of its flag byte; a record number
// below 1 leaves the file alone; one past the end lengthens the file by
// writing the record image there and nothing else. No other byte changes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "events/events.hpp"
#include "events/shared_state.hpp"
#include "fuzz/require.hpp"
#include "events/error.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::Require;

fs::path NodeDirectory;

void RemoveNode() { fs::remove_all(NodeDirectory); }

fs::path EventFile() { return NodeDirectory / "NWORK" / "EVENTS.DAT"; }

void WriteFile(const std::string& bytes) {
  std::ofstream out(EventFile(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Require(out.good(), "the test can write EVENTS.DAT");
}

std::string ReadFile() {
  std::ifstream in(EventFile(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string BufferBytes() {
  return {reinterpret_cast<const char*>(&events::EventBuffer), events::RecordSize};
}

void Check(std::int16_t n, std::int16_t flagValue, std::uint8_t fill, const std::string& before) {
  events::ResetEvents();
  std::memset(&events::EventBuffer, fill, sizeof events::EventBuffer);
  events::NodePath = NodeDirectory.string();
  const std::string filled = BufferBytes();

  events::OpenEvents();
  const std::int32_t count = events::EventCount();
  Require(count == static_cast<std::int32_t>(before.size() / 256), "the count is the length / 256");
  events::GetEvent(n);
  const bool inside = n >= 1 && n <= count;
  const std::size_t offset = n >= 1 ? static_cast<std::size_t>(n - 1) * 256 : 0;
  std::string record = inside ? before.substr(offset, 256) : filled;
  Require(BufferBytes() == record,
          "a record inside the file is read exactly, one outside not at all");

  events::SetFlag0(flagValue);
  if (flagValue == 0) record[21] = static_cast<char>(record[21] & ~1);
  if (flagValue == 1) record[21] = static_cast<char>(record[21] | 1);
  Require(BufferBytes() == record, "SetFlag0 changes bit 0 as told, or nothing");
  events::PutAndCloseEvent(n);
  events::CloseEvents();
  events::ResetEvents();

  std::string expected = before;
  if (n >= 1) {
    // Past the end the file grows; the gap before the record holds nothing written.
    if (expected.size() < offset + 256) expected.resize(offset + 256, '\0');
    expected.replace(offset, 256, record);
  }
  Require(ReadFile() == expected, "only the record written changes, and only as switched");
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
  if (size < 5) return 0;
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
  const auto flagValue = static_cast<std::int16_t>(static_cast<std::int8_t>(data[2]));
  const std::uint8_t fill = data[3];
  const std::string before(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto count = static_cast<std::int16_t>(before.size() / 256);
  // Numbers far past the end would only make large sparse files; one to three past is the edge.
  const std::int16_t n = raw > count + 3 ? static_cast<std::int16_t>(count + 1 + raw % 3) : raw;
  WriteFile(before);
  try {
    Check(n, flagValue, fill, before);
  } catch (const events::EventError& error) {
    std::fprintf(stderr, "Error %d at pgm-ctr: %d\n", error.Number(),
                 static_cast<int>(error.Where()));
    Require(false, "a readable, writable event file gives no fatal error");
  }
  return 0;
}
