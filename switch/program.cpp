// Start and Finish of a run around the switch.
#include "switch/program.hpp"

#include "platform/directory.hpp"
#include "switch/command_line.hpp"
#include "switch/switch_run.hpp"

namespace eventswitch {

void RunProgram(std::string_view tail, platform::Screen& screen, platform::Clock& clock) {
  screen.Clear();
  const platform::StartDirectory start =
      platform::StartDirectory::Hold().OrFatal(platform::Place::SaveDirectory);

  if (!tail.empty()) {
    const Words words = SplitTail(tail);
    const std::int16_t eventNumber = EventNumberOf(words.NumberWord);
    const Answer answer = AnswerOf(UpperAnswer(words.AnswerWord));
    if (answer != Answer::Neither) {
      RunSwitch({words.NodeWord, eventNumber, answer}, screen, clock);
    }
  }

  start.Restore().OrFatal(platform::Place::RestoreDirectory);
}

std::string FatalReportText(const platform::FatalError& error) {
  return "Error " + std::to_string(error.Number()) +
         " at pgm-ctr: " + std::to_string(static_cast<int>(error.Where()));
}

void ReportFatal(platform::Screen& screen, const platform::FatalError& error) {
  screen.NewLine();
  screen.Write(FatalReportText(error));
  screen.EndFatalReport();
}

}  // namespace eventswitch
