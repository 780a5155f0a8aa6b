// The README's lists of error numbers and of places are the program's and
// the library's own tables, row for row.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "events/error.hpp"
#include "support/node_files.hpp"
#include "switch/places.hpp"

namespace {

std::string Readme() {
  return testsupport::ReadBytes(std::string(EVENTSWITCH_SOURCE_DIR) + "/README.md");
}

// The README's table that starts with header, as far as the rows expected.
void ExpectTable(const std::string& header, const std::string& rows) {
  const std::string readme = Readme();
  const std::size_t table = readme.find(header);
  ASSERT_NE(table, std::string::npos) << header;
  const std::string expected = header + "\n| --- | --- |\n" + rows;
  EXPECT_EQ(readme.substr(table, expected.size() + 1), expected + "\n")
      << "the table ends after its last row";
}

TEST(Readme, ListsEveryPlaceOfTheProgram) {
  std::string rows;
  for (const events::PlaceEntry& entry : eventswitch::ProgramPlaces) {
    EXPECT_NE(static_cast<int>(entry.place), 0);
    rows += "| " + std::to_string(static_cast<int>(entry.place)) + " | " +
            std::string(entry.where) + " |\n";
  }
  ExpectTable("| M | place |", rows);
}

TEST(Readme, ListsEveryErrorNumberWithItsMeaning) {
  // The library's numbers, the program's own for running out of memory
  // among them, in the order of their numbers.
  EXPECT_FALSE(events::ErrorMeaning(eventswitch::OutOfMemory).empty());
  std::map<int, std::string> meanings;
  for (const events::ErrorEntry& entry : events::ErrorTable) {
    EXPECT_FALSE(entry.meaning.empty());
    EXPECT_TRUE(meanings.emplace(static_cast<int>(entry.number), entry.meaning).second)
        << static_cast<int>(entry.number);
  }
  std::string rows;
  for (const auto& [number, meaning] : meanings) {
    rows += "| " + std::to_string(number) + " | " + meaning + " |\n";
  }
  ExpectTable("| N | meaning |", rows);
}

}  // namespace
