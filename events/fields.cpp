// Readers and writers of EventBuffer's fields. They change only the record
// image; a change reaches the file with the next write of the record.
#include "events/events.hpp"

namespace events {

namespace {

constexpr std::uint8_t Flag0Mask = 0x01;
constexpr std::uint8_t Flag1Mask = 0x02;

std::int16_t TestBit(std::uint8_t mask) { return (EventBuffer.Flags & mask) != 0 ? 1 : 0; }

void SwitchBit(std::uint8_t mask, std::int16_t v) {
  if (v == 0) {
    EventBuffer.Flags = static_cast<std::uint8_t>(EventBuffer.Flags & ~mask);
  } else if (v == 1) {
    EventBuffer.Flags = static_cast<std::uint8_t>(EventBuffer.Flags | mask);
  }
}

void CutTo(std::string& s, std::size_t limit) {
  if (s.size() > limit) s.resize(limit);
}

}  // namespace

std::int16_t GetFlag0() { return TestBit(Flag0Mask); }
void SetFlag0(const std::int16_t& v) { SwitchBit(Flag0Mask, v); }
std::int16_t GetFlag1() { return TestBit(Flag1Mask); }
void SetFlag1(const std::int16_t& v) { SwitchBit(Flag1Mask, v); }

std::string GetText5() { return ReadText(EventBuffer.Text5); }

void SetText5(std::string& s) {
  CutTo(s, EventBuffer.Text5.size() - 1);
  WriteText(EventBuffer.Text5, s);
}

std::string GetText12() { return ReadText(EventBuffer.Text12); }

void SetText12(std::string& s) {
  CutTo(s, EventBuffer.Text12.size() - 1);
  WriteText(EventBuffer.Text12, s);
}

std::int16_t GetValue() {
  const auto low = static_cast<std::uint16_t>(EventBuffer.Value[0]);
  const auto high = static_cast<std::uint16_t>(EventBuffer.Value[1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

void SetValue(const std::int16_t& n) {
  if (n < 0 || n > 7) return;
  EventBuffer.Value = {static_cast<std::uint8_t>(n), 0};
}

}  // namespace events
