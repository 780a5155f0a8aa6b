// The named field routines: readers and writers of EventBuffer's fields by
// the record's own rules. They change only the record image; a change reaches
// the file with the next write of the record.
#include "events/events.hpp"

namespace events {

std::int16_t GetFlag0() { return EventBuffer.GetFlag0(); }
void SetFlag0(const std::int16_t& v) { EventBuffer.SetFlag0(v); }
std::int16_t GetFlag1() { return EventBuffer.GetFlag1(); }
void SetFlag1(const std::int16_t& v) { EventBuffer.SetFlag1(v); }

std::string GetText5() { return EventBuffer.GetText5(); }
void SetText5(std::string& s) { EventBuffer.SetText5(s); }
void SetText5(std::string_view s) { EventBuffer.SetText5(s); }
std::string GetText12() { return EventBuffer.GetText12(); }
void SetText12(std::string& s) { EventBuffer.SetText12(s); }
void SetText12(std::string_view s) { EventBuffer.SetText12(s); }

std::int16_t GetValue() { return EventBuffer.GetValue(); }
void SetValue(const std::int16_t& n) { EventBuffer.SetValue(n); }

}  // namespace events
