// The two forms of the list on standard output: an aligned table for people,
// a JSON array for scripts. Texts are shown as code page 437 in UTF-8. Both
// write one record at a time and hold none: the table learns its column
// widths from a first pass over the records, the JSON needs none.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "list/event_records.hpp"

namespace eventlist {

/// Whether the list names the node of each record (it does for several nodes).
enum class NodeColumn { Without, With };

/// A header line and one line per record; columns aligned by the characters
/// shown, numbers to the right, texts and the node to the left.
class TableWriter {
 public:
  explicit TableWriter(NodeColumn nodeColumn);
  /// Widens the columns to hold the row (the first pass).
  void Measure(std::string_view node, const EventRow& row);
  void WriteHeader(std::ostream& out) const;
  void WriteRow(std::ostream& out, std::string_view node, const EventRow& row) const;

  static constexpr std::size_t ColumnCount = 7;

 private:
  NodeColumn nodeColumn_;
  std::array<std::size_t, ColumnCount> widths_{};
};

/// One JSON array of objects with number, flag0, flag1, value, text5, text12,
/// and node first when the list names it.
class JsonWriter {
 public:
  explicit JsonWriter(NodeColumn nodeColumn) : nodeColumn_(nodeColumn) {}
  void WriteRow(std::ostream& out, std::string_view node, const EventRow& row);
  /// Closes the array; an array without a row is "[]".
  void Finish(std::ostream& out) const;

 private:
  NodeColumn nodeColumn_;
  bool started_ = false;
  std::string object_;
};

}  // namespace eventlist
