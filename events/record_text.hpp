// The record's text and clearing rules that the library's own code and its
// tests share: not part of the installed interface, which offers them
// through EventRecord's field accessors and ClearEvent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "events/record.hpp"

namespace events {

/// Stores text in a field: cut to the field's width less one, a NUL, then
/// spaces to the end of the field. Bytes are stored as they are.
void WriteText(std::span<std::uint8_t> field, std::string_view text) noexcept;

/// The text of a field inside it: trailing spaces and NULs removed, then leading spaces.
std::string_view TextOf(std::span<const std::uint8_t> field) noexcept;

/// Reads a field: TextOf as a string of its own.
std::string ReadText(std::span<const std::uint8_t> field);

/// A cleared record: empty texts, Value and Flags 0, Reserved a NUL and spaces.
EventRecord ClearedRecord();

}  // namespace events
