// A node's event file, read for listing through the event file library:
// found by the same name rules as every other use of it, opened read-only,
// never created or changed, and read front to back a block of records at a
// time under the block's shared lock, so reading a file of any length takes
// the same memory. Only the records the file held when it was opened are
// read: a file that its owner keeps lengthening does not keep the list going.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/event_file.hpp"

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

/// Why an event file could not be listed, naming the path concerned.
class ListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The open event file of one node, read record by record from the start.
class EventReader {
 public:
  /// Finds and opens nodeWord + "\NWORK\EVENTS.DAT"; throws ListError.
  explicit EventReader(const std::string& nodeWord);

  /// The host path of the file.
  [[nodiscard]] const std::string& Path() const { return file_.Path(); }
  /// Reads the next whole record into row; false at the end. Throws ListError.
  bool Next(EventRow& row);
  /// Starts again at record 1.
  void Rewind();
  /// Bytes of an incomplete last record, known once Next returned false.
  [[nodiscard]] std::size_t TrailingBytes() const { return trailingBytes_; }

 private:
  events::EventFile file_;
  std::vector<events::EventRecord> block_;
  std::size_t blockFill_ = 0;  // records of the block read from the file
  std::size_t blockNext_ = 0;  // the block's next record to give
  std::int64_t nextNumber_ = 1;
  std::int64_t lengthAtOpening_ = 0;
  bool atEnd_ = false;
  std::size_t trailingBytes_ = 0;
};

}  // namespace eventlist
