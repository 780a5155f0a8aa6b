// One event record of EVENTS.DAT: 256 bytes, little-endian, no gaps, kept in
// memory exactly as it lies in the file so it moves as one block. A record
// is a plain value; its field readers and writers keep the file's rules.
#pragma once

#if __cplusplus < 202002L
#error \
    "the event file library's C++ headers need C++20 (-std=c++20); from C, include events/eventfile.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "events/version.h"

// The library is built with hidden visibility; what this header declares is
// its interface, exported from the shared library.
#pragma GCC visibility push(default)

namespace events {

inline constexpr std::size_t RecordSize = 256;

/// A record's number in the object interface: records count from 1.
using RecordNumber = std::int64_t;

struct EventRecord {
  std::array<std::uint8_t, 6> Text5;       ///< up to 5 characters, a NUL, spaces
  std::array<std::uint8_t, 13> Text12;     ///< up to 12 characters, a NUL, spaces
  std::array<std::uint8_t, 2> Value;       ///< 16-bit signed integer, little-endian
  std::uint8_t Flags;                      ///< bit 0 is Flag0, bit 1 is Flag1
  std::array<std::uint8_t, 234> Reserved;  ///< carried through as read

  /// 1 when bit 0 of Flags is set, else 0.
  [[nodiscard]] std::int16_t GetFlag0() const noexcept;
  /// v = 0 clears bit 0, v = 1 sets it, any other v changes nothing.
  void SetFlag0(std::int16_t v) noexcept;
  /// 1 when bit 1 of Flags is set, else 0.
  [[nodiscard]] std::int16_t GetFlag1() const noexcept;
  /// v = 0 clears bit 1, v = 1 sets it, any other v changes nothing.
  void SetFlag1(std::int16_t v) noexcept;

  /// Text5 without its trailing spaces and NULs and its leading spaces.
  [[nodiscard]] std::string GetText5() const;
  /// Stores the first 5 bytes of s in Text5 (a NUL among them included);
  /// the caller's text is not touched.
  void SetText5(std::string_view s) noexcept;
  /// Text12 read as Text5 is.
  [[nodiscard]] std::string GetText12() const;
  /// Stores the first 12 bytes of s in Text12; the caller's text is not touched.
  void SetText12(std::string_view s) noexcept;

  /// The 16-bit signed integer at Value.
  [[nodiscard]] std::int16_t GetValue() const noexcept;
  /// Stores n in Value when 0 <= n <= 7; otherwise changes nothing.
  void SetValue(std::int16_t n) noexcept;

  /// The record's 256 bytes as they lie in the file.
  [[nodiscard]] std::span<const std::byte, RecordSize> Bytes() const noexcept;
  [[nodiscard]] std::span<std::byte, RecordSize> Bytes() noexcept;
  /// A record made of 256 bytes as they lie in the file.
  static EventRecord FromBytes(std::span<const std::byte, RecordSize> bytes) noexcept;

  /// Two records are equal when all their 256 bytes are.
  friend bool operator==(const EventRecord&, const EventRecord&) = default;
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
