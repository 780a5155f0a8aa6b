// The node's event file, read for listing: found by the same name mapping as
// every other use of it, opened read-only, never created, changed or locked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace eventlist {

/// One record as the event file library reads its fields.
struct EventRow {
  std::int64_t number = 0;
  std::int16_t flag0 = 0;
  std::int16_t flag1 = 0;
  std::int16_t value = 0;
  std::string text5;   ///< code page 437 bytes, by the library's reading rule
  std::string text12;  ///< likewise
};

/// Every whole record of the file, and what lies after the last one.
struct EventListing {
  std::string path;  ///< the host path of the file read
  std::vector<EventRow> rows;
  std::size_t trailingBytes = 0;  ///< bytes of an incomplete last record, not listed
};

/// Why the event file could not be listed, naming the path concerned.
class ListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads every record of nodeWord + "\NWORK\EVENTS.DAT"; throws ListError.
EventListing ReadEventListing(const std::string& nodeWord);

}  // namespace eventlist
