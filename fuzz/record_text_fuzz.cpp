// The text rules of a record's two text fields on any record and any text.
// Writing stores the text cut to the field's width less one, a NUL and
// spaces to the end of the field, and touches no byte outside the field;
// reading that back gives the cut text without its trailing spaces and NULs
// and without its leading spaces. Reading a field as it was found gives a
// piece of it that only spaces and NULs were taken from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "events/events.hpp"
#include "events/record_text.hpp"
#include "fuzz/require.hpp"

namespace {

using fuzz::Require;

// What reading a field holding text must give.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

std::string_view AsText(std::span<const std::uint8_t> field) {
  return {reinterpret_cast<const char*>(field.data()), field.size()};
}

void CheckReadingAsFound(std::span<const std::uint8_t> field) {
  const std::string read = events::ReadText(field);
  const std::string_view whole = AsText(field);
  const std::size_t at = whole.find(read);
  Require(at != std::string_view::npos, "a field reads as a piece of itself");
  Require(read.empty() || (read.front() != ' ' && read.back() != ' ' && read.back() != '\0'),
          "a read text neither starts with a space nor ends with a space or NUL");
  if (read.empty()) {
    Require(whole.find_first_not_of(std::string_view(" \0", 2)) == std::string_view::npos,
            "only a field of spaces and NULs reads as empty");
    return;
  }
  const std::size_t start = whole.find_first_not_of(' ');
  Require(start == whole.find(read), "only leading spaces are taken from the front");
  Require(whole.substr(start + read.size()).find_first_not_of(std::string_view(" \0", 2)) ==
              std::string_view::npos,
          "only spaces and NULs are taken from the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;
  events::EventRecord record{};
  auto* recordBytes = reinterpret_cast<std::uint8_t*>(&record);
  std::memset(recordBytes, 0x5A, sizeof record);
  const std::size_t given = std::min(size, sizeof record);
  std::memcpy(recordBytes, data, given);
  std::string text(reinterpret_cast<const char*>(data + given), size - given);

  const bool wide = (selector & 1) != 0;
  const bool throughSetter = (selector & 2) != 0;
  const std::size_t offset = wide ? offsetof(events::EventRecord, Text12) : 0;
  const std::size_t width = wide ? record.Text12.size() : record.Text5.size();
  const std::span<std::uint8_t> field(recordBytes + offset, width);
  CheckReadingAsFound(field);

  const events::EventRecord before = record;
  const std::string cut = text.substr(0, width - 1);
  std::string read;
  if (throughSetter) {
    events::EventBuffer = record;
    if (wide) {
      events::SetText12(text);
      read = events::GetText12();
    } else {
      events::SetText5(text);
      read = events::GetText5();
    }
    Require(text == cut, "the setter cuts the caller's text to the field's limit");
    record = events::EventBuffer;
  } else {
    events::WriteText(field, text);
    read = events::ReadText(field);
  }

  const auto* beforeBytes = reinterpret_cast<const std::uint8_t*>(&before);
  Require(std::memcmp(recordBytes, beforeBytes, offset) == 0 &&
              std::memcmp(recordBytes + offset + width, beforeBytes + offset + width,
                          sizeof record - offset - width) == 0,
          "no byte outside the field changes");
  const std::string_view stored = AsText(field);
  Require(stored.substr(0, cut.size()) == cut, "the cut text starts the field");
  Require(stored[cut.size()] == '\0', "a NUL follows the text");
  Require(stored.substr(cut.size() + 1).find_first_not_of(' ') == std::string_view::npos,
          "spaces fill the field after the NUL");
  Require(read == Trimmed(cut), "reading gives the cut text trimmed of spaces and NULs");
  return 0;
}
