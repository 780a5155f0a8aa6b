// Splitting and reading the command line.
#include "switch/command_line.hpp"

#include "events/error.hpp"
#include "switch/number.hpp"
#include "switch/places.hpp"

namespace eventswitch {

namespace {

// The word that starts at index start and ends before the next space.
std::string WordAt(std::string_view tail, std::size_t start) {
  // A start past the end, as when the tail has only one word, gives an empty word; substr would
  // throw there.
  if (start >= tail.size()) return {};
  const std::size_t end = tail.find(' ', start);
  return std::string(tail.substr(start, end == std::string_view::npos ? end : end - start));
}

unsigned char UpperLetter(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  switch (c) {
    case 0x84:
      return 0x8E;  // a diaeresis
    case 0x94:
      return 0x99;  // o diaeresis
    case 0x81:
      return 0x9A;  // u diaeresis
    case 0x82:
      return 0x90;  // e acute
    case 0xA4:
      return 0xA5;  // n tilde
    case 0x86:
      return 0x8F;  // a ring
    case 0x87:
      return 0x80;  // c cedilla
    default:
      return c;
  }
}

}  // namespace

// An empty argument still adds its space, so A, "" and YES give "A  YES", and the number word
// comes out empty.
std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail.push_back(' ');
    tail += argv[i];
  }
  // SplitTail reads the first word at index 0, so a leading space would leave the node word empty.
  const std::size_t first = tail.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : tail.substr(first);
}

Words SplitTail(std::string_view tail) {
  Words words;
  words.NodeWord = WordAt(tail, 0);
  words.NumberWord = WordAt(tail, words.NodeWord.size() + 1);
  // The 2 counts the two separating spaces: "NODE 12 YES" gives 4 + 2 + 2 = 8, where YES starts.
  // With two spaces after NODE the number word is empty and the answer becomes "12 YES".
  const std::size_t answerStart = words.NodeWord.size() + words.NumberWord.size() + 2;
  if (answerStart < tail.size()) words.AnswerWord = std::string(tail.substr(answerStart));
  return words;
}

std::int16_t EventNumberOf(std::string_view numberWord) {
  const std::optional<std::int16_t> number = RoundToInteger(NumericValue(numberWord));
  if (!number) throw events::EventError(events::ErrorNumber::Overflow, EventNumberPlace);
  return *number;
}

std::string UpperAnswer(std::string_view answerWord) {
  std::string upper(answerWord);
  // Where char is signed, 0x84 would be negative and match no case without the cast to unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(UpperLetter(static_cast<unsigned char>(c)));
  return upper;
}

// The comparison is exact, so trailing spaces left in the answer, as in "YES ", give Neither.
Answer AnswerOf(std::string_view upperAnswer) {
  if (upperAnswer == "YES") return Answer::Yes;
  if (upperAnswer == "NO") return Answer::No;
  return Answer::Neither;
}

}  // namespace eventswitch
