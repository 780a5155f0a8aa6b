// One event record of EVENTS.DAT: 256 bytes, little-endian, no gaps, kept in
// memory exactly as it lies in the file so it moves as one block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace events {

inline constexpr std::size_t RecordSize = 256;

struct EventRecord {
  std::array<std::uint8_t, 6> Text5;       ///< up to 5 characters, a NUL, spaces
  std::array<std::uint8_t, 13> Text12;     ///< up to 12 characters, a NUL, spaces
  std::array<std::uint8_t, 2> Value;       ///< 16-bit signed integer, little-endian
  std::uint8_t Flags;                      ///< bit 0 is Flag0, bit 1 is Flag1
  std::array<std::uint8_t, 234> Reserved;  ///< carried through as read
};

static_assert(sizeof(EventRecord) == RecordSize);
static_assert(offsetof(EventRecord, Text5) == 0);
static_assert(offsetof(EventRecord, Text12) == 6);
static_assert(offsetof(EventRecord, Value) == 19);
static_assert(offsetof(EventRecord, Flags) == 21);
static_assert(offsetof(EventRecord, Reserved) == 22);

/// Stores text in a field: cut to the field's width less one, a NUL, then
/// spaces to the end of the field. Bytes are stored as they are.
void WriteText(std::span<std::uint8_t> field, std::string_view text);

/// Reads a field: trailing spaces and NULs removed, then leading spaces.
std::string ReadText(std::span<const std::uint8_t> field);

/// A cleared record: empty texts, Value and Flags 0, Reserved a NUL and spaces.
EventRecord ClearedRecord();

}  // namespace events
