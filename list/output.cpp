// The table and the JSON form of the list.
#include "list/output.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "list/cp437.hpp"
#include "platform/host_error.hpp"
#include "platform/printable.hpp"
#include "platform/standard_streams.hpp"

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

constexpr std::string_view ColumnGap = "  ";

// Written out in pieces of this size: few writes, little memory.
constexpr std::size_t OutputChunk = std::size_t{64} << 10;

// The columns by their place in Columns.
enum Cell : std::size_t {
  NodeCell,
  NumberCell,
  Flag0Cell,
  Flag1Cell,
  ValueCell,
  Text5Cell,
  Text12Cell
};

struct Digits {
  std::array<char, 24> characters{};
  std::size_t length = 0;
};

Digits DigitsOf(std::int64_t number) {
  Digits digits;
  const std::to_chars_result end = std::to_chars(
      digits.characters.data(), digits.characters.data() + digits.characters.size(), number);
  digits.length = static_cast<std::size_t>(end.ptr - digits.characters.data());
  return digits;
}

void AppendPadding(std::string& out, std::size_t width, std::size_t shown) {
  // A cell may outgrow its column only when the file changed between the
  // passes; it then pushes the rest of its line to the right.
  if (width > shown) out.append(width - shown, ' ');
}

void AppendNumberCell(std::string& out, std::int64_t number, std::size_t width) {
  const Digits digits = DigitsOf(number);
  AppendPadding(out, width, digits.length);
  out.append(digits.characters.data(), digits.length);
}

void AppendTextCell(std::string& out, std::string_view text, std::size_t width) {
  AppendDisplayText(out, text);
  AppendPadding(out, width, DisplayTextWidth(text));
}

// Ends the line that began at start. No text cell ends in a space (texts
// lose theirs when read), so this only cuts the padding after the last cell
// that shows something.
void EndLine(std::string& out, std::size_t start) {
  while (out.size() > start && out.back() == ' ') out.pop_back();
  out += '\n';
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
  const Digits digits = DigitsOf(number);
  out.append(digits.characters.data(), digits.length);
}

}  // namespace

StandardOutput::StandardOutput() { text_.reserve(OutputChunk + 1024); }

void StandardOutput::Written() {
  if (text_.size() >= OutputChunk) Flush();
}

void StandardOutput::Flush() {
  if (error_ == 0 && !text_.empty()) {
    const platform::HostStatus written = platform::WriteStandardOutput(text_);
    if (!written.Succeeded()) error_ = written.Error();
  }
  text_.clear();
}

TableWriter::TableWriter(NodeColumn nodeColumn) : nodeColumn_(nodeColumn) {
  for (std::size_t i = 0; i < Columns.size(); ++i) widths_[i] = Columns[i].title.size();
}

void TableWriter::SetNode(std::string_view node) {
  node_ = platform::Printable(node);
  nodeWidth_ = DisplayWidth(node_);
}

void TableWriter::Measure(const EventRow& row) {
  const auto widen = [this](Cell cell, std::size_t width) {
    widths_[cell] = std::max(widths_[cell], width);
  };
  widen(NodeCell, nodeWidth_);
  widen(NumberCell, DigitsOf(row.number).length);
  widen(Flag0Cell, DigitsOf(row.flag0).length);
  widen(Flag1Cell, DigitsOf(row.flag1).length);
  widen(ValueCell, DigitsOf(row.value).length);
  widen(Text5Cell, DisplayTextWidth(row.text5));
  widen(Text12Cell, DisplayTextWidth(row.text12));
}

void TableWriter::WriteHeader(StandardOutput& out) const {
  std::string& text = out.Text();
  const std::size_t start = text.size();
  for (std::size_t i = nodeColumn_ == NodeColumn::With ? NodeCell : NumberCell; i < Columns.size();
       ++i) {
    if (text.size() != start) text += ColumnGap;
    const std::string_view title = Columns[i].title;
    if (Columns[i].align == Align::Right) AppendPadding(text, widths_[i], title.size());
    text += title;
    if (Columns[i].align == Align::Left) AppendPadding(text, widths_[i], title.size());
  }
  EndLine(text, start);
  out.Written();
}

void TableWriter::WriteRow(StandardOutput& out, const EventRow& row) const {
  std::string& text = out.Text();
  const std::size_t start = text.size();
  if (nodeColumn_ == NodeColumn::With) {
    text += node_;
    AppendPadding(text, widths_[NodeCell], nodeWidth_);
    text += ColumnGap;
  }
  AppendNumberCell(text, row.number, widths_[NumberCell]);
  text += ColumnGap;
  AppendNumberCell(text, row.flag0, widths_[Flag0Cell]);
  text += ColumnGap;
  AppendNumberCell(text, row.flag1, widths_[Flag1Cell]);
  text += ColumnGap;
  AppendNumberCell(text, row.value, widths_[ValueCell]);
  text += ColumnGap;
  AppendTextCell(text, row.text5, widths_[Text5Cell]);
  text += ColumnGap;
  AppendTextCell(text, row.text12, widths_[Text12Cell]);
  EndLine(text, start);
  out.Written();
}

void JsonWriter::SetNode(std::string_view node) {
  node_.clear();
  AppendJsonNode(node_, node);
}

void JsonWriter::WriteRow(StandardOutput& out, const EventRow& row) {
  std::string& object = out.Text();
  object += started_ ? ",\n  {" : "[\n  {";
  started_ = true;
  if (nodeColumn_ == NodeColumn::With) {
    object += "\"node\": ";
    object += node_;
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
  out.Written();
}

void JsonWriter::Finish(StandardOutput& out) const {
  out.Text() += started_ ? "\n]\n" : "[]\n";
  out.Written();
}

}  // namespace eventlist
