// The table and the JSON form of the list.
#include "list/output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "list/cp437.hpp"

namespace eventlist {

namespace {

enum class Align { Right, Left };

struct Column {
  std::string_view title;
  Align align;
};

constexpr std::array<Column, 6> Columns{{
    {"Number", Align::Right},
    {"Flag0", Align::Right},
    {"Flag1", Align::Right},
    {"Value", Align::Right},
    {"Text5", Align::Left},
    {"Text12", Align::Left},
}};

using Line = std::array<std::string, Columns.size()>;

constexpr std::string_view ColumnGap = "  ";

Line Cells(const EventRow& row) {
  return {std::to_string(row.number), std::to_string(row.flag0), std::to_string(row.flag1),
          std::to_string(row.value),  DisplayText(row.text5),    DisplayText(row.text12)};
}

void WriteLine(std::ostream& out, const Line& line,
               const std::array<std::size_t, Columns.size()>& widths) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const std::string padding(widths[i] - DisplayWidth(line[i]), ' ');
    if (i > 0) text += ColumnGap;
    text += Columns[i].align == Align::Right ? padding + line[i] : line[i] + padding;
  }
  // No cell ends in a space (texts lose theirs when read), so this only cuts
  // the padding after the last cell that shows something.
  text.erase(text.find_last_not_of(' ') + 1);
  text += '\n';
  out << text;
}

void AppendJsonString(std::string& out, std::string_view bytes) {
  static constexpr std::string_view Hex = "0123456789abcdef";
  out += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += Hex[byte >> 4];
      out += Hex[byte & 0x0F];
    } else {
      AppendUtf8(out, Cp437ToUnicode(byte));
    }
  }
  out += '"';
}

}  // namespace

void WriteTable(std::ostream& out, const std::vector<EventRow>& rows) {
  Line header;
  std::array<std::size_t, Columns.size()> widths{};
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    header[i] = Columns[i].title;
    widths[i] = Columns[i].title.size();
  }
  std::vector<Line> lines;
  lines.reserve(rows.size());
  for (const EventRow& row : rows) {
    lines.push_back(Cells(row));
    for (std::size_t i = 0; i < Columns.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(lines.back()[i]));
    }
  }
  WriteLine(out, header, widths);
  for (const Line& line : lines) WriteLine(out, line, widths);
}

void WriteJson(std::ostream& out, const std::vector<EventRow>& rows) {
  if (rows.empty()) {
    out << "[]\n";
    return;
  }
  out << "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EventRow& row = rows[i];
    std::string object = "  {\"number\": " + std::to_string(row.number) +
                         ", \"flag0\": " + std::to_string(row.flag0) +
                         ", \"flag1\": " + std::to_string(row.flag1) +
                         ", \"value\": " + std::to_string(row.value) + ", \"text5\": ";
    AppendJsonString(object, row.text5);
    object += ", \"text12\": ";
    AppendJsonString(object, row.text12);
    object += i + 1 < rows.size() ? "},\n" : "}\n";
    out << object;
  }
  out << "]\n";
}

}  // namespace eventlist
