// The record's fields: the text rules of its two text fields, the flag bits,
// the value, and the cleared record. They change only the record in memory.
#include "events/record.hpp"
#include "events/record_text.hpp"

#include <algorithm>
#include <cstring>

namespace events {

namespace {

constexpr std::uint8_t Nul = 0x00;
constexpr std::uint8_t Space = 0x20;
constexpr std::uint8_t Flag0Mask = 0x01;
constexpr std::uint8_t Flag1Mask = 0x02;

std::int16_t TestBit(std::uint8_t flags, std::uint8_t mask) { return (flags & mask) != 0 ? 1 : 0; }

// The mask confines the change to one bit, so the other seven bits of the flag byte keep what the
// file held.
void SwitchBit(std::uint8_t& flags, std::uint8_t mask, std::int16_t v) {
  if (v == 0) {
    flags = static_cast<std::uint8_t>(flags & ~mask);
  } else if (v == 1) {
    flags = static_cast<std::uint8_t>(flags | mask);
  }
}

}  // namespace

void WriteText(std::span<std::uint8_t> field, std::string_view text) noexcept {
  // One byte is kept back for the NUL, so the field must not be empty or the subtraction would
  // wrap. In a 6-byte field "AB" becomes A, B, NUL and three spaces, and "ABCDEFG" becomes ABCDE
  // and a NUL.
  const std::size_t length = std::min(text.size(), field.size() - 1);
  for (std::size_t i = 0; i < field.size(); ++i) {
    field[i] = i < length ? static_cast<std::uint8_t>(text[i]) : i == length ? Nul : Space;
  }
}

std::string_view TextOf(std::span<const std::uint8_t> field) noexcept {
  // The end is trimmed first, so a blank field leaves end at 0 and the scan for leading spaces
  // stops at once. A space, A, NUL and three spaces give end 2, start 1 and the text "A"; a NUL
  // between characters stays.
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == Space || field[end - 1] == Nul)) --end;
  std::size_t start = 0;
  while (start < end && field[start] == Space) ++start;
  // The view points into the field itself, so it holds only while those bytes live and stay
  // unchanged.
  return {reinterpret_cast<const char*>(field.data()) + start, end - start};  // NOLINT
}

std::string ReadText(std::span<const std::uint8_t> field) { return std::string(TextOf(field)); }

EventRecord ClearedRecord() {
  EventRecord record{};
  WriteText(record.Text5, "");
  WriteText(record.Text12, "");
  record.Value = {0, 0};
  record.Flags = 0;
  // Reserved gets a NUL and 233 spaces, so a cleared record differs from a zeroed one.
  WriteText(record.Reserved, "");
  return record;
}

std::int16_t EventRecord::GetFlag0() const noexcept { return TestBit(Flags, Flag0Mask); }
void EventRecord::SetFlag0(std::int16_t v) noexcept { SwitchBit(Flags, Flag0Mask, v); }
std::int16_t EventRecord::GetFlag1() const noexcept { return TestBit(Flags, Flag1Mask); }
void EventRecord::SetFlag1(std::int16_t v) noexcept { SwitchBit(Flags, Flag1Mask, v); }

std::string EventRecord::GetText5() const { return ReadText(Text5); }
void EventRecord::SetText5(std::string_view s) noexcept { WriteText(Text5, s); }
std::string EventRecord::GetText12() const { return ReadText(Text12); }
void EventRecord::SetText12(std::string_view s) noexcept { WriteText(Text12, s); }

std::int16_t EventRecord::GetValue() const noexcept {
  const auto low = static_cast<std::uint16_t>(Value[0]);
  const auto high = static_cast<std::uint16_t>(Value[1]);
  // Bytes 0x34 0x12 give 0x1234, or 4660; 0xFF 0xFF give -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

void EventRecord::SetValue(std::int16_t n) noexcept {
  if (n < 0 || n > 7) return;
  // Both bytes are replaced, so no old high byte survives.
  Value = {static_cast<std::uint8_t>(n), 0};
}

std::span<const std::byte, RecordSize> EventRecord::Bytes() const noexcept {
  return std::span<const std::byte, RecordSize>(reinterpret_cast<const std::byte*>(this),  // NOLINT
                                                RecordSize);
}

// Writes through this span change the record directly, past the setters' limits.
std::span<std::byte, RecordSize> EventRecord::Bytes() noexcept {
  return std::span<std::byte, RecordSize>(reinterpret_cast<std::byte*>(this),
                                          RecordSize);  // NOLINT
}

EventRecord EventRecord::FromBytes(std::span<const std::byte, RecordSize> bytes) noexcept {
  EventRecord record{};
  // Bytes are taken unchecked, so a Value outside 0 to 7 is kept.
  std::memcpy(&record, bytes.data(), RecordSize);
  return record;
}

}  // namespace events
