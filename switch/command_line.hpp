// The command line: three words separated by single spaces, the node
// directory, the event number and YES or NO. Each later word starts at a
// position computed from the lengths of the earlier ones, so any other
// spacing makes the line one that is not accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace eventswitch {

/// The arguments after the program's name joined by single spaces, without leading spaces.
std::string CommandTail(int argc, const char* const* argv);

struct Words {
  std::string NodeWord;
  std::string NumberWord;
  std::string AnswerWord;  ///< everything after the second word
};

/// Splits the tail by the positions the words must stand at.
Words SplitTail(std::string_view tail);

/// The event number of NumberWord; a value outside -32768..32767 is fatal (error 6).
std::int16_t EventNumberOf(std::string_view numberWord);

/// AnswerWord with a-z and the accented letters of code page 437 in upper case.
std::string UpperAnswer(std::string_view answerWord);

enum class Answer { Yes, No, Neither };

/// YES or NO exactly, or neither.
Answer AnswerOf(std::string_view upperAnswer);

}  // namespace eventswitch
