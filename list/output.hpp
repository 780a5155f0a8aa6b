// The two forms of the list on standard output: an aligned table for people,
// a JSON array for scripts. Texts are shown as code page 437 in UTF-8. Both
// write one record at a time and hold none: the table learns its column
// widths from a first pass over the records, the JSON needs none. Each line
// is built straight into the output's buffer, with no text of its own per
// cell, so a listing of millions of records allocates nothing per record.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "list/event_records.hpp"

namespace eventlist {

/// Standard output through one buffer, written out whenever it fills and at
/// the end. The first failure is kept, and nothing is written after it.
class StandardOutput {
 public:
  StandardOutput();
  /// The buffer, to append to; call Written after appending.
  std::string& Text() { return text_; }
  /// Writes the buffer out once it holds enough.
  void Written();
  /// Writes out what the buffer holds.
  void Flush();
  /// The host's error code of the first failed write; 0 while none failed.
  [[nodiscard]] int Error() const { return error_; }

 private:
  std::string text_;
  int error_ = 0;
};

/// Whether the list names the node of each record (it does for several nodes).
enum class NodeColumn { Without, With };

/// A header line and one line per record; columns aligned by the characters
/// shown, numbers to the right, texts and the node to the left.
class TableWriter {
 public:
  explicit TableWriter(NodeColumn nodeColumn);
  /// The node of the rows that follow, as typed.
  void SetNode(std::string_view node);
  /// Widens the columns to hold the row (the first pass).
  void Measure(const EventRow& row);
  void WriteHeader(StandardOutput& out) const;
  void WriteRow(StandardOutput& out, const EventRow& row) const;

  static constexpr std::size_t ColumnCount = 7;

 private:
  NodeColumn nodeColumn_;
  std::array<std::size_t, ColumnCount> widths_{};
  std::string node_;  // the node as shown
  std::size_t nodeWidth_ = 0;
};

/// One JSON array of objects with number, flag0, flag1, value, text5, text12,
/// and node first when the list names it.
class JsonWriter {
 public:
  explicit JsonWriter(NodeColumn nodeColumn) : nodeColumn_(nodeColumn) {}
  /// The node of the rows that follow, as typed.
  void SetNode(std::string_view node);
  void WriteRow(StandardOutput& out, const EventRow& row);
  /// Closes the array; an array without a row is "[]".
  void Finish(StandardOutput& out) const;

 private:
  NodeColumn nodeColumn_;
  bool started_ = false;
  std::string node_;  // the node as a JSON string
};

}  // namespace eventlist
