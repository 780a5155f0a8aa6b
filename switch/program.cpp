// Start and Finish of a run around the switch, and the two words that ask
// about the program instead of running it.
#include "switch/program.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include "events/host_failure.hpp"
#include "platform/directory.hpp"
#include "platform/host_error.hpp"
#include "platform/printable.hpp"
#include "switch/command_line.hpp"
#include "switch/log_line.hpp"
#include "switch/places.hpp"
#include "switch/switch_run.hpp"

namespace eventswitch {

namespace {

// Takes a command tail from the cleared screen to the restored start directory, and turns whatever
// stops it into a report. RunProgram lets fatal errors out as exceptions; the program's entry
// hands them to FatalErrorOf, which gives them the one form that the screen text and the log line
// are made from. InformationRequested is asked before any of this, and where it returns a text
// there is no run.
constexpr std::string_view UsageText =
    "Usage: eventswitch NODEDIR N YES|NO\n"
    "       eventswitch --help | --version\n"
    "Backs up NODEDIR/NWORK/EVENTS.DAT as EVENTS.001, then sets (YES) or clears (NO)\n"
    "bit 0 of the flag byte of event N. The words are separated by single spaces.\n"
    "Exit status: 0 event switched, 1 fatal error, 2 command line not accepted,\n"
    "3 event N is not a record of the file.\n";

}  // namespace

ExitStatus RunProgram(std::string_view tail, platform::Screen& screen, platform::Clock& clock,
                      const platform::Invocation& invocation) {
  screen.Clear();
  const platform::SavedDirectory savedDirectory = events::ValueOrThrow(
      platform::SavedDirectory::Hold(invocation.startDirectory), SaveDirectoryPlace);

  // Stays so for an empty tail and for an answer that is neither of the accepted words; both still
  // reach the restoring of the directory below.
  ExitStatus status = ExitStatus::NotAccepted;
  if (!tail.empty()) {
    const Words words = SplitTail(tail);
    // Read before the answer is judged, so an error thrown for the number ends the run even where
    // the answer would have been refused.
    const std::int16_t eventNumber = EventNumberOf(words.NumberWord);
    const Answer answer = AnswerOf(UpperAnswer(words.AnswerWord));
    if (answer != Answer::Neither) {
      const SwitchRequest request{words.NodeWord, eventNumber, DirectionOf(answer)};
      // Logged as soon as the change is on disk: a run ended during the
      // pause has still left its line.
      const SwitchReport report =
          RunSwitch(request, screen, clock, [&invocation, &request](const SwitchReport& written) {
            LogSwitch(invocation, request, written);
          });
      status =
          report.Outcome == SwitchOutcome::Switched ? ExitStatus::Switched : ExitStatus::NotARecord;
    }
  }

  // Reached only when nothing was thrown: an exception from the switch leaves without this
  // explicit, checked restore.
  events::ValueOrThrow(savedDirectory.Restore(), RestoreDirectoryPlace);
  return status;
}

std::optional<std::string> InformationRequested(int argc, const char* const* argv) {
  // argv[0] counts, so 2 means a single word; --help with a second word is taken as an ordinary
  // command tail.
  if (argc != 2) return std::nullopt;
  if (std::strcmp(argv[1], "--help") == 0) return std::string(UsageText);
  if (std::strcmp(argv[1], "--version") == 0) {
    return std::string("eventswitch ") + EVENTSWITCH_VERSION + "\n";
  }
  return std::nullopt;
}

std::string StandardOutputFailure(int hostError) {
  return "eventswitch: standard output: " + platform::DescribeHostError(hostError) + "\n";
}

events::EventError FatalErrorOf(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const events::EventError& error) {
    return error;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must stay above the general one, or
    // running out of memory would be reported as 57 instead of 7.
    return {OutOfMemory, UnforeseenPlace};
  } catch (const std::exception& other) {
    return {events::ErrorNumber::HostFailure, UnforeseenPlace, 0, {}, other.what()};
  } catch (...) {
    return {events::ErrorNumber::HostFailure, UnforeseenPlace, 0, {}, "an unknown exception"};
  }
}

std::string FatalReportText(const events::EventError& error) {
  return "Error " + std::to_string(error.Number()) +
         " at pgm-ctr: " + std::to_string(static_cast<int>(error.Where()));
}

std::string FatalLogLine(const events::EventError& error) {
  // The empty line tells ReportFatal to leave the log alone.
  if (error.Path().empty() || error.Reason().empty()) return {};
  return "eventswitch: " + platform::Printable(error.Path()) + ": " +
         platform::Printable(error.Reason());
}

void ReportFatal(platform::Screen& screen, const events::EventError& error) {
  screen.NewLine();
  screen.Write(FatalReportText(error));
  screen.EndFatalReport();
  const std::string logLine = FatalLogLine(error);
  if (!logLine.empty()) screen.LogLine(logLine);
}

}  // namespace eventswitch
