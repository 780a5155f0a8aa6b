// The text rules of the record's two text fields, and the cleared record.
#include "events/record.hpp"

#include <algorithm>

namespace events {

namespace {

constexpr std::uint8_t Nul = 0x00;
constexpr std::uint8_t Space = 0x20;

}  // namespace

void WriteText(std::span<std::uint8_t> field, std::string_view text) {
  const std::size_t length = std::min(text.size(), field.size() - 1);
  std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), field.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  field[length] = Nul;
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(length) + 1, field.end(), Space);
}

std::string ReadText(std::span<const std::uint8_t> field) {
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == Space || field[end - 1] == Nul)) --end;
  std::size_t start = 0;
  while (start < end && field[start] == Space) ++start;
  return {field.begin() + static_cast<std::ptrdiff_t>(start),
          field.begin() + static_cast<std::ptrdiff_t>(end)};
}

EventRecord ClearedRecord() {
  EventRecord record{};
  WriteText(record.Text5, "");
  WriteText(record.Text12, "");
  record.Value = {0, 0};
  record.Flags = 0;
  WriteText(record.Reserved, "");
  return record;
}

}  // namespace events
