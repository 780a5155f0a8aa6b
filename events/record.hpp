// One event record of EVENTS.DAT: 256 bytes, little-endian, no gaps, kept in
// memory exactly as it lies in the file so it moves as one block. A record
// is a plain value; its field readers and writers keep the file's rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// The library is built with hidden visibility; what this header declares is
// its interface, exported from the shared library.
#pragma GCC visibility push(default)

namespace events {

inline constexpr std::size_t RecordSize = 256;

struct EventRecord {
  std::array<std::uint8_t, 6> Text5;       ///< up to 5 characters, a NUL, spaces
  std::array<std::uint8_t, 13> Text12;     ///< up to 12 characters, a NUL, spaces
  std::array<std::uint8_t, 2> Value;       ///< 16-bit signed integer, little-endian
  std::uint8_t Flags;                      ///< bit 0 is Flag0, bit 1 is Flag1
  std::array<std::uint8_t, 234> Reserved;  ///< carried through as read

  /// 1 when bit 0 of Flags is set, else 0.
  [[nodiscard]] std::int16_t GetFlag0() const;
  /// v = 0 clears bit 0, v = 1 sets it, any other v changes nothing.
  void SetFlag0(std::int16_t v);
  /// 1 when bit 1 of Flags is set, else 0.
  [[nodiscard]] std::int16_t GetFlag1() const;
  /// v = 0 clears bit 1, v = 1 sets it, any other v changes nothing.
  void SetFlag1(std::int16_t v);

  /// Text5 without its trailing spaces and NULs and its leading spaces.
  [[nodiscard]] std::string GetText5() const;
  /// Cuts the caller's s itself to 5 characters, then stores it in Text5.
  void SetText5(std::string& s);
  /// Stores the first 5 characters of s in Text5; the caller's text is not touched.
  void SetText5(std::string_view s);
  /// Text12 read as Text5 is.
  [[nodiscard]] std::string GetText12() const;
  /// Cuts the caller's s itself to 12 characters, then stores it in Text12.
  void SetText12(std::string& s);
  /// Stores the first 12 characters of s in Text12; the caller's text is not touched.
  void SetText12(std::string_view s);

  /// The 16-bit signed integer at Value.
  [[nodiscard]] std::int16_t GetValue() const;
  /// Stores n in Value when 0 <= n <= 7; otherwise changes nothing.
  void SetValue(std::int16_t n);

  /// The record's 256 bytes as they lie in the file.
  [[nodiscard]] std::span<const std::byte, RecordSize> Bytes() const;
  [[nodiscard]] std::span<std::byte, RecordSize> Bytes();
  /// A record made of 256 bytes as they lie in the file.
  static EventRecord FromBytes(std::span<const std::byte, RecordSize> bytes);
};

static_assert(sizeof(EventRecord) == RecordSize);
static_assert(offsetof(EventRecord, Text5) == 0);
static_assert(offsetof(EventRecord, Text12) == 6);
static_assert(offsetof(EventRecord, Value) == 19);
static_assert(offsetof(EventRecord, Flags) == 21);
static_assert(offsetof(EventRecord, Reserved) == 22);
static_assert(std::is_trivially_copyable_v<EventRecord> && std::is_standard_layout_v<EventRecord>);

}  // namespace events

#pragma GCC visibility pop
