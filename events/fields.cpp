// The named field routines: readers and writers of EventBuffer's fields by
// the record's own rules. They change only the record image; a change reaches
// the file with the next write of the record.
#include "events/events.hpp"

namespace events {

namespace {

// The named setters cut the caller's own variable to what the field keeps,
// as the event system's routines do; the record's setters leave it alone.
void CutTo(std::string& s, std::size_t width) {
  if (s.size() > width) s.resize(width);
}

constexpr std::size_t Text5Width = sizeof(EventRecord::Text5) - 1;
constexpr std::size_t Text12Width = sizeof(EventRecord::Text12) - 1;

}  // namespace

std::int16_t GetFlag0() { return EventBuffer.GetFlag0(); }
void SetFlag0(const std::int16_t& v) { EventBuffer.SetFlag0(v); }
std::int16_t GetFlag1() { return EventBuffer.GetFlag1(); }
void SetFlag1(const std::int16_t& v) { EventBuffer.SetFlag1(v); }

std::string GetText5() { return EventBuffer.GetText5(); }
void SetText5(std::string& s) {
  CutTo(s, Text5Width);
  EventBuffer.SetText5(s);
}
void SetText5(std::string_view s) { EventBuffer.SetText5(s); }
std::string GetText12() { return EventBuffer.GetText12(); }
void SetText12(std::string& s) {
  CutTo(s, Text12Width);
  EventBuffer.SetText12(s);
}
void SetText12(std::string_view s) { EventBuffer.SetText12(s); }

std::int16_t GetValue() { return EventBuffer.GetValue(); }
void SetValue(const std::int16_t& n) { EventBuffer.SetValue(n); }

}  // namespace events
