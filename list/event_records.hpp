// A node's event file, read for listing: found by the same name mapping as
// every other use of it, opened read-only, never created, changed or locked,
// and read front to back a block at a time, so reading a file of any length
// takes the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.hpp"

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
  [[nodiscard]] const std::string& Path() const { return path_; }
  /// Reads the next whole record into row; false at the end. Throws ListError.
  bool Next(EventRow& row);
  /// Starts again at record 1.
  void Rewind();
  /// Bytes of an incomplete last record, known once Next returned false.
  [[nodiscard]] std::size_t TrailingBytes() const { return trailingBytes_; }

 private:
  std::string path_;
  platform::File file_;
  std::vector<std::byte> block_;
  std::size_t blockFill_ = 0;     // bytes of the block that hold file data
  std::size_t blockStart_ = 0;    // offset in the block of the next record
  std::int64_t blockOffset_ = 0;  // file offset of the block
  std::int64_t nextNumber_ = 1;
  bool atEnd_ = false;
  std::size_t trailingBytes_ = 0;
};

}  // namespace eventlist
