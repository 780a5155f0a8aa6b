// The command line: rebuilding the tail, splitting by position, reading the
// event number, and the answer.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "events/error.hpp"
#include "switch/places.hpp"
#include "switch/command_line.hpp"
#include "switch/number.hpp"

namespace eventswitch {
namespace {

// The program's name is left out. Only spaces at the very start are dropped: inner and trailing
// ones survive, and a leading tab stays. The two empty arguments still add their separators,
// giving "  x", which then shrinks to "x".
TEST(CommandTail, JoinsArgumentsWithOneSpaceAndDropsLeadingSpaces) {
  const char* plain[] = {"eventswitch", "/srv/node1", "3", "YES"};
  EXPECT_EQ(CommandTail(4, plain), "/srv/node1 3 YES");
  const char* quoted[] = {"eventswitch", "  /srv/node1  3 YES "};
  EXPECT_EQ(CommandTail(2, quoted), "/srv/node1  3 YES ");
  const char* empties[] = {"eventswitch", "", "", "x"};
  EXPECT_EQ(CommandTail(4, empties), "x");
  const char* none[] = {"eventswitch"};
  EXPECT_EQ(CommandTail(1, none), "");
  const char* tab[] = {"eventswitch", "\t/srv/node1", "1", "NO"};
  EXPECT_EQ(CommandTail(4, tab), "\t/srv/node1 1 NO");
}

// The words expected from one tail. The answer is everything after the second space, further
// spaces included.
struct SplitCase {
  const char* tail;
  const char* node;
  const char* number;
  const char* answer;
};

// The first two spaces alone decide the split. In "/srv/node1  3 YES" they are adjacent, so the
// number between them is empty and "3 YES" becomes the answer. With a tab after the node, the
// first space comes only before YES, which therefore lands in the number's place.
TEST(SplitTail, TakesEachWordAtItsComputedPosition) {
  const SplitCase cases[] = {
      {"C:\\NODE1 3 YES", "C:\\NODE1", "3", "YES"},
      {"/srv/node1 3 no", "/srv/node1", "3", "no"},
      {"/srv/node1  3 YES", "/srv/node1", "", "3 YES"},        // two spaces: empty number
      {"/srv/node1 3 YES ", "/srv/node1", "3", "YES "},         // trailing space kept
      {"/srv/node1 3 YES PLEASE", "/srv/node1", "3", "YES PLEASE"},
      {"/srv/node1 3", "/srv/node1", "3", ""},
      {"/srv/node1", "/srv/node1", "", ""},
      {"/srv/node1\t3 YES", "/srv/node1\t3", "YES", ""},        // a tab separates nothing
      {"/srv/node1 3  YES", "/srv/node1", "3", " YES"},
      {"a b c", "a", "b", "c"},
      {"a  ", "a", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.tail);
    const Words words = SplitTail(c.tail);
    EXPECT_EQ(words.NodeWord, c.node);
    EXPECT_EQ(words.NumberWord, c.number);
    EXPECT_EQ(words.AnswerWord, c.answer);
  }
}

struct NumberCase {
  const char* word;
  double value;
};

// Reading stops at the first character that does not fit, so "1E+" is 1 and "X" is 0. Spaces, tabs
// and newlines are skipped at the start, but not a carriage return, nor a blank after the sign.
// Prefix letters must be upper case, while the hex digits may be either.
TEST(NumericValue, ReadsDecimalAndRadixFormsAndStopsWhereTheNumberEnds) {
  // Radix values that fit 16 bits can come out signed: &HFFFF is 65535 - 65536 = -1, and so is
  // octal &177777. The digit count matters as well, since &H0FFFF, with a fifth digit, stays
  // 65535.
  const NumberCase cases[] = {
      {"3", 3},           {"+3", 3},           {"-3", -3},          {"2.5", 2.5},
      {".5", 0.5},        {"1E1", 10},         {"1e1", 10},         {"1D2", 100},
      {"1d-1", 0.1},      {"1E+2", 100},       {"1E", 1},           {"1E+", 1},
      {"12X", 12},        {"1.2.3", 1.2},      {"", 0},             {"X", 0},
      {"-", 0},           {".", 0},            {"+.", 0},           {"--1", 0},
      {" \t\n7", 7},      {"\r7", 0},          {"1 2", 1},          {"1,5", 1},
      {"&H10", 16},       {"&HFFFF", -1},      {"&H0FFFF", 65535},  {"&Hff", 255},
      {"&H8000", -32768}, {"&H7FFF", 32767},   {"&H10000", 65536},  {"&O17", 15},
      {"&Q17", 15},       {"&17", 15},         {"&B101", 5},        {"&B1111111111111111", -1},
      {"&", 0},           {"&H", 0},           {"&8", 0},           {"&HG", 0},
      {"&h10", 0},        {"&177777", -1},     {"-&H10", 0},        {"1E400", HUGE_VAL},
      {"0E999999", 0},    {"1E-400", 0},       {"&HFFFFFFFFFFFF", 4294967296.0},
      {"+ 2", 0},         {"-\t2", 0},
  };
  for (const NumberCase& c : cases) {
    // This comparison allows a few units in the last place, which suits decimal fractions such as
    // 0.1, and still accepts equal infinities.
    SCOPED_TRACE(c.word);
    EXPECT_DOUBLE_EQ(NumericValue(c.word), c.value);
  }
}

// The range is checked on the rounded value. -32768.5 lies halfway and goes to the even -32768,
// which fits, while 32767.5 goes to 32768 and -32768.6 to -32769, which do not.
TEST(RoundToInteger, RoundsHalvesToEvenAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(RoundToInteger(2.5), 2);
  EXPECT_EQ(RoundToInteger(3.5), 4);
  EXPECT_EQ(RoundToInteger(-2.5), -2);
  EXPECT_EQ(RoundToInteger(2.51), 3);
  EXPECT_EQ(RoundToInteger(-0.4), 0);
  EXPECT_EQ(RoundToInteger(32767.4), 32767);
  EXPECT_EQ(RoundToInteger(-32768.5), -32768);
  EXPECT_EQ(RoundToInteger(32767.5), std::nullopt);
  EXPECT_EQ(RoundToInteger(-32768.6), std::nullopt);
  EXPECT_EQ(RoundToInteger(65535), std::nullopt);
  EXPECT_EQ(RoundToInteger(HUGE_VAL), std::nullopt);
}

// The same results as the maths library's rounding (to nearest, halves to
// even) for the doubles at and beside every half and whole number in and just
// past the range, the signed zeros, huge values, the infinities and NaN.
TEST(RoundToInteger, AgreesWithNearbyintEverywhere) {
  std::vector<double> values = {
      0.0,    -0.0,         HUGE_VAL,      -HUGE_VAL,    NAN,           -NAN,        1e300,
      -1e300, 4294967296.0, -4294967296.0, 2147483648.5, -2147483649.5, DBL_EPSILON, DBL_TRUE_MIN};
  // Each step adds a half and a whole number, each with its nearest double on either side: six
  // values for each of 65541 steps. The neighbours catch rounding that goes wrong just beside a
  // tie.
  for (int whole = -32770; whole <= 32770; ++whole) {
    for (const double at : {whole - 0.5, whole + 0.0}) {
      values.push_back(at);
      values.push_back(std::nextafter(at, -HUGE_VAL));
      values.push_back(std::nextafter(at, HUGE_VAL));
    }
  }
  for (const double value : values) {
    SCOPED_TRACE(value);
    const double rounded = std::nearbyint(value);
    // The range test comes before the cast, because converting an out-of-range double to a 16-bit
    // integer is undefined. NaN fails both comparisons and so expects no value.
    const std::optional<std::int16_t> expected =
        rounded >= -32768.0 && rounded <= 32767.0
            ? std::optional<std::int16_t>(static_cast<std::int16_t>(rounded))
            : std::nullopt;
    // ASSERT stops at the first mismatch, so one fault does not produce thousands of messages.
    ASSERT_EQ(RoundToInteger(value), expected);
  }
}

// Combines the two steps tested above: "2.5" rounds to 2, and "X" reads as 0 without an error.
// Only a value outside -32768 to 32767 after rounding is fatal, such as &H10000, which is 65536.
TEST(EventNumberOf, IsTheRoundedValueOrFatalErrorSix) {
  EXPECT_EQ(EventNumberOf("3"), 3);
  EXPECT_EQ(EventNumberOf("2.5"), 2);
  EXPECT_EQ(EventNumberOf("X"), 0);
  EXPECT_EQ(EventNumberOf("&H10"), 16);
  EXPECT_EQ(EventNumberOf("-32768"), -32768);
  for (const char* word : {"32768", "32767.5", "1E5", "&H10000", "-32769", "1E400"}) {
    SCOPED_TRACE(word);
    try {
      EventNumberOf(word);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "no fatal error";
    } catch (const events::EventError& error) {
      EXPECT_EQ(error.Number(), 6);
      EXPECT_EQ(error.Where(), eventswitch::EventNumberPlace);
    }
  }
}

// Upper-casing works byte by byte and also maps some bytes above 0x7F; others, such as 0xE1, and
// the "{" just after "z" stay as they are. AnswerOf compares exactly, so "yes" counts only after
// UpperAnswer, and one extra space makes the answer Neither.
TEST(Answer, IsUpperCasedWithoutTrimmingAndMustBeExactlyYesOrNo) {
  EXPECT_EQ(UpperAnswer("yes"), "YES");
  EXPECT_EQ(UpperAnswer("No"), "NO");
  EXPECT_EQ(UpperAnswer("\x84\x94\x81\x82\xA4\x86\x87"), "\x8E\x99\x9A\x90\xA5\x8F\x80");
  EXPECT_EQ(UpperAnswer("\x8E\xE1 z{"), "\x8E\xE1 Z{");
  EXPECT_EQ(AnswerOf("YES"), Answer::Yes);
  EXPECT_EQ(AnswerOf("NO"), Answer::No);
  for (const char* other : {"", "YES ", " YES", "YES PLEASE", "Y", "NOO", "yes", "N\0O"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(AnswerOf(other), Answer::Neither);
  }
}

}  // namespace
}  // namespace eventswitch
