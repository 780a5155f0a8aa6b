// The command line on any bytes: the tail rebuilt from the arguments, the
// three words cut from the tail, the event number read from the second word
// and the answer read from the rest. Each result is checked against what the
// command line's rules say it must be, not only for not crashing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/error.hpp"
#include "fuzz/require.hpp"
#include "switch/command_line.hpp"
#include "switch/number.hpp"
#include "switch/places.hpp"

namespace {

using fuzz::Require;

// The arguments a shell would hand over: the input cut at its NUL bytes.
void CheckTailFromArguments(std::string_view input) {
  std::vector<std::string> words{"eventswitch"};
  std::size_t start = 0;
  for (std::size_t end = input.find('\0');; end = input.find('\0', start)) {
    words.emplace_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());

  std::string joined;
  for (std::size_t i = 1; i < words.size(); ++i) joined += (i > 1 ? " " : "") + words[i];
  const std::size_t firstWordAt = joined.find_first_not_of(' ');
  const std::string expected = firstWordAt == std::string::npos ? "" : joined.substr(firstWordAt);
  Require(eventswitch::CommandTail(static_cast<int>(argv.size()), argv.data()) == expected,
          "the tail is the arguments joined by single spaces, without leading spaces");
}

void CheckWords(std::string_view tail) {
  const eventswitch::Words words = eventswitch::SplitTail(tail);
  const std::size_t first = tail.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : tail.find(' ', first + 1);
  if (second != std::string_view::npos) {
    // node SP number SP answer: the words are the three pieces and rebuild the tail.
    Require(words.NodeWord == tail.substr(0, first), "the node word ends at the first space");
    Require(words.NumberWord == tail.substr(first + 1, second - first - 1),
            "the number word ends at the next space");
    Require(words.NodeWord + " " + words.NumberWord + " " + words.AnswerWord == tail,
            "the three words rebuild the tail");
  } else if (first != std::string_view::npos) {
    Require(words.NodeWord + " " + words.NumberWord == tail && words.AnswerWord.empty(),
            "with one space the tail is two words and no answer");
  } else {
    Require(words.NodeWord == tail && words.NumberWord.empty() && words.AnswerWord.empty(),
            "without a space the tail is the node word alone");
  }
}

void CheckNumber(std::string_view numberWord) {
  const double value = eventswitch::NumericValue(numberWord);
  Require(!std::isnan(value), "a numeric value is never NaN");
  if (numberWord.find_first_of("0123456789ABCDEFabcdef") == std::string_view::npos) {
    Require(value == 0, "text without a digit reads as 0");
  }
  if (!numberWord.empty() && numberWord.size() <= 9 &&
      numberWord.find_first_not_of("0123456789") == std::string_view::npos) {
    Require(value == std::stod(std::string(numberWord)), "plain decimal digits read as themselves");
  }
  // Halves go to the even neighbour, so 32767.5 is out and -32768.5 is in.
  const bool fits = value >= -32768.5 && value < 32767.5;
  try {
    const std::int16_t number = eventswitch::EventNumberOf(numberWord);
    Require(fits, "a number that does not fit is refused");
    Require(std::fabs(value - number) <= 0.5, "the event number is the value rounded");
  } catch (const events::EventError& error) {
    Require(!fits, "a number that fits is accepted");
    Require(error.Number() == 6 && error.Where() == eventswitch::EventNumberPlace,
            "a number that does not fit is error 6 at the event number");
  }
}

void CheckAnswer(std::string_view answerWord) {
  auto is = [&](std::string_view word) {
    if (answerWord.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (answerWord[i] != word[i] && answerWord[i] != word[i] - 'A' + 'a') return false;
    }
    return true;
  };
  const eventswitch::Answer answer = eventswitch::AnswerOf(eventswitch::UpperAnswer(answerWord));
  Require((answer == eventswitch::Answer::Yes) == is("YES"), "YES in any letter case, exactly");
  Require((answer == eventswitch::Answer::No) == is("NO"), "NO in any letter case, exactly");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTailFromArguments(input);
  CheckWords(input);
  const eventswitch::Words words = eventswitch::SplitTail(input);
  CheckNumber(words.NumberWord);
  CheckAnswer(words.AnswerWord);
  return 0;
}
