// The record's fields: text rules, flags, value and the cleared record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "events/events.hpp"
#include "events/record_text.hpp"
#include "events/shared_state.hpp"

namespace events {
namespace {

// These tests work on a record in memory and open no file. They set fields through the shared
// routines on EventBuffer or through an EventRecord's own methods, then check both the raw bytes
// and the text or number read back. Both views are needed, since reading strips padding and would
// hide a wrongly stored byte. The expected strings carry the s suffix because a plain literal
// would end at its first NUL.
std::string Bytes(std::span<const std::uint8_t> field) { return {field.begin(), field.end()}; }

// The string must fill the field exactly, so a test cannot leave old bytes behind or write past
// the end.
void Fill(std::span<std::uint8_t> field, const std::string& bytes) {
  ASSERT_EQ(bytes.size(), field.size());
  std::memcpy(field.data(), bytes.data(), bytes.size());
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEvents(); }
  void TearDown() override { ResetEvents(); }
};

// One input is tried on both text fields. The caller column belongs to Text5 alone; what SetText12
// does to its variable is not compared.
struct TextCase {
  std::string given;
  std::string caller;  // the caller's variable afterwards
  std::string text5;   // the 6 bytes of Text5
  std::string text12;  // the 13 bytes of Text12
  std::string read5;
  std::string read12;
};

TEST_F(RecordTest, TextSettersCutTheCallersTextAndStoreItWithANulAndSpaces) {
  using namespace std::string_literals;
  // A text is cut to 5 or 12 bytes, then a NUL follows, then spaces up to the field's 6 or 13.
  // "AB" thus becomes A, B, NUL and three spaces in Text5, while "ABCDE" leaves room for the NUL
  // only. Spaces in the given text are stored, and vanish only on reading.
  const TextCase cases[] = {
      {"AB", "AB", "AB\0   "s, "AB\0          "s, "AB", "AB"},
      {"", "", "\0     "s, "\0            "s, "", ""},
      {"ABCDE", "ABCDE", "ABCDE\0"s, "ABCDE\0       "s, "ABCDE", "ABCDE"},
      {"ABCDEFG", "ABCDE", "ABCDE\0"s, "ABCDEFG\0     "s, "ABCDE", "ABCDEFG"},
      {"HELLO WORLD", "HELLO", "HELLO\0"s, "HELLO WORLD\0 "s, "HELLO", "HELLO WORLD"},
      {"ABCDEFGHIJKLMNO", "ABCDE", "ABCDE\0"s, "ABCDEFGHIJKL\0"s, "ABCDE", "ABCDEFGHIJKL"},
      {"  AB  ", "  AB ", "  AB \0"s, "  AB  \0      "s, "AB", "AB"},
      {"A\0B"s, "A\0B"s, "A\0B\0  "s, "A\0B\0         "s, "A\0B"s, "A\0B"s},
      {"\x81\xE1\xFF", "\x81\xE1\xFF", "\x81\xE1\xFF\0  "s, "\x81\xE1\xFF\0         "s,
       "\x81\xE1\xFF", "\x81\xE1\xFF"},
      {"ab\t", "ab\t", "ab\t\0  "s, "ab\t\0         "s, "ab\t", "ab\t"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.given);
    // Each setter gets a fresh copy, because SetText5 shortens the variable it is given.
    std::string five = c.given;
    SetText5(five);
    EXPECT_EQ(five, c.caller);
    EXPECT_EQ(Bytes(EventBuffer.Text5), c.text5);
    EXPECT_EQ(GetText5(), c.read5);
    std::string twelve = c.given;
    SetText12(twelve);
    EXPECT_EQ(Bytes(EventBuffer.Text12), c.text12);
    EXPECT_EQ(GetText12(), c.read12);
  }
}

TEST_F(RecordTest, TextSettersTakeATemporaryOrAConstantAndCutNothingOfTheCallers) {
  using namespace std::string_literals;
  SetText5(std::string("HELLO WORLD"));
  EXPECT_EQ(Bytes(EventBuffer.Text5), "HELLO\0"s);
  SetText5("AB");
  EXPECT_EQ(Bytes(EventBuffer.Text5), "AB\0   "s);
  // A constant cannot be cut, so only the stored text is shortened.
  const std::string kept = "ABCDEFGHIJKLMNO";
  SetText12(kept);
  EXPECT_EQ(kept, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(Bytes(EventBuffer.Text12), "ABCDEFGHIJKL\0"s);
  std::string moved = "HELLO WORLD";
  SetText5(std::move(moved));
  EXPECT_EQ(moved, "HELLO WORLD");  // NOLINT(bugprone-use-after-move): a temporary loses nothing

  // A record of its own stores by the same rules but leaves the caller's
  // variable alone, and the record image is untouched.
  const EventRecord image = EventBuffer;
  EventRecord record = ClearedRecord();
  std::string variable = "HELLO WORLD";
  record.SetText5(variable);
  record.SetText12(std::string("HELLO WORLD"));
  record.SetFlag1(1);
  record.SetValue(7);
  EXPECT_EQ(variable, "HELLO WORLD");
  EXPECT_EQ(record.GetText5(), "HELLO");
  EXPECT_EQ(record.GetText12(), "HELLO WORLD");
  EXPECT_EQ(record.GetFlag1(), 1);
  EXPECT_EQ(record.GetFlag0(), 0);
  EXPECT_EQ(record.GetValue(), 7);
  EXPECT_EQ(std::memcmp(&image, &EventBuffer, RecordSize), 0);
  // A record rebuilt from its own bytes must be identical, which makes the bytes a complete copy
  // of it.
  EventRecord copy = EventRecord::FromBytes(record.Bytes());
  EXPECT_EQ(std::memcmp(&copy, &record, RecordSize), 0);
  EXPECT_TRUE(copy == record);
  // ClearedRecord leaves a space in this last byte, so a zero there is a real difference.
  copy.Reserved.back() = 0;  // every byte counts, the reserved ones too
  EXPECT_FALSE(copy == record);
}

TEST_F(RecordTest, TextSettersTouchNoOtherByte) {
  std::memset(&EventBuffer, 0xAA, sizeof EventBuffer);
  std::string text = "HELLO WORLD";
  SetText5(text);
  SetText12(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&EventBuffer);
  // The two texts take 6 + 13 = 19 bytes, so everything from offset 19 on must keep its filler.
  for (std::size_t i = 19; i < RecordSize; ++i) ASSERT_EQ(bytes[i], 0xAA) << "offset " << i;
}

TEST_F(RecordTest, ReadingStripsTrailingSpacesAndNulsThenLeadingSpacesOnly) {
  using namespace std::string_literals;
  // Spaces and NULs go from the end in any mixture, but only spaces go from the front: "\0AB   "
  // keeps its leading NUL and a tab stays too. A field without a NUL, "ABCDEF", is read to its
  // full six bytes.
  const std::pair<std::string, std::string> fives[] = {
      {"AB\0   "s, "AB"},    {"   AB\0"s, "AB"},    {" \0 \0  "s, ""},  {"\0\0\0\0\0\0"s, ""},
      {"\0AB   "s, "\0AB"s}, {"ABCDEF"s, "ABCDEF"}, {"A B   "s, "A B"}, {"\tAB\0  "s, "\tAB"},
  };
  for (const auto& [field, text] : fives) {
    Fill(EventBuffer.Text5, field);
    EXPECT_EQ(GetText5(), text);
  }
  Fill(EventBuffer.Text12, "A\0B          "s);
  EXPECT_EQ(GetText12(), "A\0B"s);
}

TEST_F(RecordTest, FlagsChangeOneBitAndOnlyForZeroOrOne) {
  struct FlagCase {
    std::uint8_t before;
    void (*set)(const std::int16_t&);
    std::int16_t v;
    std::uint8_t after;
  };
  // The starting values have other bits set to show that they survive, as in 0x86 to 0x87. With 2
  // or -1 the byte stays as it was.
  const FlagCase cases[] = {
      {0x00, SetFlag0, 1, 0x01}, {0x01, SetFlag0, 1, 0x01},  {0xFF, SetFlag0, 0, 0xFE},
      {0x86, SetFlag0, 1, 0x87}, {0x87, SetFlag0, 0, 0x86},  {0xFF, SetFlag1, 0, 0xFD},
      {0x00, SetFlag1, 1, 0x02}, {0x55, SetFlag0, 2, 0x55},  {0x55, SetFlag0, -1, 0x55},
      {0xAA, SetFlag1, 2, 0xAA}, {0xAA, SetFlag1, -1, 0xAA},
  };
  for (const FlagCase& c : cases) {
    EventBuffer.Flags = c.before;
    c.set(c.v);
    // The conversion to int makes the message show a number, since a uint8_t would print as a
    // character.
    EXPECT_EQ(EventBuffer.Flags, c.after) << "from " << int{c.before} << " with " << c.v;
  }
  // 0x02 has only Flag1 set and 0xFD everything but Flag1, so getters that mixed up the two bits
  // would fail on both.
  EventBuffer.Flags = 0x02;
  EXPECT_EQ(GetFlag1(), 1);
  EXPECT_EQ(GetFlag0(), 0);
  EventBuffer.Flags = 0xFD;
  EXPECT_EQ(GetFlag1(), 0);
  EXPECT_EQ(GetFlag0(), 1);
}

TEST_F(RecordTest, ValueIsLittleEndianAndOnlyZeroToSevenAreStored) {
  // The low byte comes first: FE FF is 0xFFFE, which is -2 as a signed 16-bit number. The getter
  // returns whatever is stored, even outside 0 to 7.
  EventBuffer.Value = {0xFE, 0xFF};
  EXPECT_EQ(GetValue(), -2);
  EventBuffer.Value = {0x34, 0x12};
  EXPECT_EQ(GetValue(), 0x1234);
  SetValue(7);
  EXPECT_EQ(GetValue(), 7);
  // The high byte held 0x12 before, so storing 7 has to write both bytes.
  EXPECT_EQ(EventBuffer.Value[1], 0);
  // 8 and -1 are the nearest values outside the range, the other two the extremes of the type;
  // each leaves the 7 in place.
  for (const std::int16_t refused : std::initializer_list<std::int16_t>{8, -1, 32767, -32768}) {
    SetValue(refused);
    EXPECT_EQ(GetValue(), 7);
  }
  SetValue(0);
  EXPECT_EQ(GetValue(), 0);
}

TEST(ClearedRecord, HasEmptyTextsZeroValueAndFlagsAndANulAndSpacesReserved) {
  const EventRecord record = ClearedRecord();
  std::string expected(256, ' ');
  // The NULs mark the starts of Text5 at 0 and Text12 at 6, then Value at 19 and 20, Flags at 21
  // and the first reserved byte at 22. Everything else is a space.
  expected[0] = '\0';
  expected[6] = '\0';
  expected[19] = expected[20] = expected[21] = '\0';
  expected[22] = '\0';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record), sizeof record), expected);
}

}  // namespace
}  // namespace events
