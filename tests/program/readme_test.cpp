// The README's list of places is the program's own table.
#include <gtest/gtest.h>

#include <string>

#include "platform/fatal.hpp"
#include "support/node_files.hpp"

namespace {

TEST(Readme, ListsEveryPlaceOfTheProgram) {
  const std::string readme = testsupport::ReadBytes(std::string(EVENTSWITCH_SOURCE_DIR) + "/README.md");
  const std::size_t table = readme.find("| M | place |");
  ASSERT_NE(table, std::string::npos);
  std::string expected = "| M | place |\n| --- | --- |\n";
  for (const platform::PlaceEntry& entry : platform::PlaceTable) {
    EXPECT_NE(static_cast<int>(entry.place), 0);
    expected += "| " + std::to_string(static_cast<int>(entry.place)) + " | " + std::string(entry.where) + " |\n";
  }
  EXPECT_EQ(readme.substr(table, expected.size()), expected);
}

}  // namespace
