// The two forms of the list on standard output: an aligned table for people,
// a JSON array for scripts. Texts are shown as code page 437 in UTF-8.
#pragma once

#include <ostream>
#include <vector>

#include "list/event_records.hpp"

namespace eventlist {

/// A header line and one line per record; columns aligned by the characters
/// shown, numbers to the right, texts to the left.
void WriteTable(std::ostream& out, const std::vector<EventRow>& rows);

/// One JSON array of objects with number, flag0, flag1, value, text5, text12.
void WriteJson(std::ostream& out, const std::vector<EventRow>& rows);

}  // namespace eventlist
