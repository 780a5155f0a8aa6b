// The table and the JSON form of the list.
#include "list/output.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "list/cp437.hpp"
#include "platform/printable.hpp"

namespace eventlist {

namespace {

enum class Align { Right, Left };

struct Column {
  std::string_view title;
  Align align;
};

constexpr std::array<Column, TableWriter::ColumnCount> Columns{{
    {"Node", Align::Left},
    {"Number", Align::Right},
    {"Flag0", Align::Right},
    {"Flag1", Align::Right},
    {"Value", Align::Right},
    {"Text5", Align::Left},
    {"Text12", Align::Left},
}};

using Line = std::array<std::string, Columns.size()>;

constexpr std::string_view ColumnGap = "  ";

Line Cells(std::string_view node, const EventRow& row) {
  return {platform::Printable(node), std::to_string(row.number), std::to_string(row.flag0),
          std::to_string(row.flag1), std::to_string(row.value),  DisplayText(row.text5),
          DisplayText(row.text12)};
}

void WriteLine(std::ostream& out, const Line& line,
               const std::array<std::size_t, Columns.size()>& widths, NodeColumn nodeColumn) {
  std::string text;
  for (std::size_t i = nodeColumn == NodeColumn::With ? 0 : 1; i < line.size(); ++i) {
    // A cell may outgrow its column only when the file changed between the
    // passes; it then pushes the rest of its line to the right.
    const std::size_t width = DisplayWidth(line[i]);
    const std::string padding(widths[i] > width ? widths[i] - width : 0, ' ');
    if (!text.empty()) text += ColumnGap;
    text += Columns[i].align == Align::Right ? padding + line[i] : line[i] + padding;
  }
  // No text cell ends in a space (texts lose theirs when read), so this only
  // cuts the padding after the last cell that shows something.
  text.erase(text.find_last_not_of(' ') + 1);
  text += '\n';
  out << text;
}

// A quote, a backslash or a control byte as JSON must show it; false for any
// other byte, which the caller appends in its own way.
bool AppendJsonEscape(std::string& out, std::uint8_t byte) {
  static constexpr std::string_view Hex = "0123456789abcdef";
  if (byte == '"' || byte == '\\') {
    out += '\\';
    out += static_cast<char>(byte);
  } else if (byte < 0x20 || byte == 0x7F) {
    out += "\\u00";
    out += Hex[byte >> 4];
    out += Hex[byte & 0x0F];
  } else {
    return false;
  }
  return true;
}

// Code page 437 bytes as a JSON string of their Unicode characters.
void AppendJsonText(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (!AppendJsonEscape(out, byte)) AppendUtf8(out, Cp437ToUnicode(byte));
  }
  out += '"';
}

// The node as typed, a host path, as a JSON string: its UTF-8 as it is, a
// byte that is not part of well-formed UTF-8 as U+FFFD.
void AppendJsonNode(std::string& out, std::string_view node) {
  constexpr char16_t Replacement = 0xFFFD;
  out += '"';
  for (std::size_t at = 0; at < node.size();) {
    const std::size_t length = platform::Utf8Length(node, at);
    if (length == 0) {
      AppendUtf8(out, Replacement);
    } else if (length > 1 || !AppendJsonEscape(out, static_cast<std::uint8_t>(node[at]))) {
      out.append(node.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  out += '"';
}

void AppendNumber(std::string& out, std::int64_t number) {
  std::array<char, 24> digits{};
  const std::to_chars_result end =
      std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out.append(digits.data(), end.ptr);
}

}  // namespace

TableWriter::TableWriter(NodeColumn nodeColumn) : nodeColumn_(nodeColumn) {
  for (std::size_t i = 0; i < Columns.size(); ++i) widths_[i] = Columns[i].title.size();
}

void TableWriter::Measure(std::string_view node, const EventRow& row) {
  const Line line = Cells(node, row);
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    widths_[i] = std::max(widths_[i], DisplayWidth(line[i]));
  }
}

void TableWriter::WriteHeader(std::ostream& out) const {
  Line header;
  for (std::size_t i = 0; i < Columns.size(); ++i) header[i] = Columns[i].title;
  WriteLine(out, header, widths_, nodeColumn_);
}

void TableWriter::WriteRow(std::ostream& out, std::string_view node, const EventRow& row) const {
  WriteLine(out, Cells(node, row), widths_, nodeColumn_);
}

void JsonWriter::WriteRow(std::ostream& out, std::string_view node, const EventRow& row) {
  // One text reused for every object: a listing of millions of records
  // should not cost an allocation per field.
  std::string& object = object_;
  object.assign(started_ ? ",\n  {" : "[\n  {");
  started_ = true;
  if (nodeColumn_ == NodeColumn::With) {
    object += "\"node\": ";
    AppendJsonNode(object, node);
    object += ", ";
  }
  object += "\"number\": ";
  AppendNumber(object, row.number);
  object += ", \"flag0\": ";
  AppendNumber(object, row.flag0);
  object += ", \"flag1\": ";
  AppendNumber(object, row.flag1);
  object += ", \"value\": ";
  AppendNumber(object, row.value);
  object += ", \"text5\": ";
  AppendJsonText(object, row.text5);
  object += ", \"text12\": ";
  AppendJsonText(object, row.text12);
  object += '}';
  out.write(object.data(), static_cast<std::streamsize>(object.size()));
}

void JsonWriter::Finish(std::ostream& out) const { out << (started_ ? "\n]\n" : "[]\n"); }

}  // namespace eventlist
