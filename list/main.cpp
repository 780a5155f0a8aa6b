// eventlist [--json] NODEDIR...
//
// Lists every record of each node's NWORK\EVENTS.DAT: its number, Flag0,
// Flag1, Value, Text5 and Text12, as an aligned table or as one JSON array;
// with several nodes each record also names its node. A file is found as
// eventswitch finds it and opened read-only; nothing is created, changed or
// locked, so it is safe beside the live system. No record is held: the JSON
// is written as the file is read, and the table reads the files twice, first
// for the widths of its columns, then for its lines, the second time no
// further than the first. A node that cannot be listed is reported on
// standard error and the others are listed. Bytes after the last whole
// record are told on standard error. Standard output goes through one
// buffer of the program's own, with no stream library to set up; a write to
// it that fails ends the listing, and the message gives the host's reason.
// Paths and words in the messages show their control characters as \xNN.
// Exit status: 0 all listed, 1 a node could not be listed, 2 a wrong command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "list/event_records.hpp"
#include "list/output.hpp"
#include "platform/host_error.hpp"
#include "platform/printable.hpp"
#include "platform/standard_streams.hpp"

namespace {

constexpr int ExitUsage = 2;

constexpr std::string_view Usage =
    "Usage: eventlist [--json] [--] NODEDIR...\n"
    "       eventlist --help | --version\n"
    "Lists the events of NODEDIR/NWORK/EVENTS.DAT: number, Flag0, Flag1, Value,\n"
    "Text5 and Text12 of every record, texts shown as code page 437 in UTF-8.\n"
    "With several nodes, each record also names its node.\n"
    "  --json     print the records as one JSON array of objects\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "  --         end the options: every later word is a node directory\n"
    "The files are only read: nothing is created, changed or locked.\n"
    "Exit status: 0 listed, 1 a node could not be listed, 2 a wrong command line.\n";

constexpr std::string_view VersionText = "eventlist " EVENTSWITCH_VERSION "\n";

constexpr std::string_view TryHelp = "Try 'eventlist --help' for more information.\n";

enum class Form { Table, Json };

// What the command line asks for besides a listing.
enum class Answer { None, Help, Version };

struct CommandLine {
  Answer answer = Answer::None;
  Form form = Form::Table;
  std::vector<std::string> nodeWords;
};

// Options may stand anywhere; "--" ends them, for a node directory that
// begins with a dash. Returns the problem, or an empty text.
std::string Parse(const std::vector<std::string_view>& words, CommandLine& line) {
  bool options = true;
  for (const std::string_view word : words) {
    if (options && word == "--") {
      options = false;
    } else if (options && word == "--help") {
      line.answer = Answer::Help;
    } else if (options && word == "--version") {
      if (line.answer == Answer::None) line.answer = Answer::Version;
    } else if (options && word == "--json") {
      line.form = Form::Json;
    } else if (options && word.starts_with("-") && word != "-") {
      return "unknown option " + std::string(word);
    } else {
      line.nodeWords.emplace_back(word);
    }
  }
  if (line.answer != Answer::None) return {};
  if (line.nodeWords.empty()) return "give a node directory";
  for (const std::string& nodeWord : line.nodeWords) {
    if (nodeWord.empty()) return "a node directory is empty";
  }
  return {};
}

// One message on standard error. Where standard error is gone too, the exit
// status still tells.
void Tell(const std::string& message) {
  (void)platform::WriteStandardError("eventlist: " + message + "\n");
}

// Says what could not be listed, and remembers that something could not.
class Problems {
 public:
  void Report(const eventlist::ListError& error) {
    Tell(platform::Printable(error.what()));
    any_ = true;
  }
  static void NoteTrailingBytes(const std::string& path, std::size_t bytes) {
    if (bytes == 0) return;
    Tell(platform::Printable(path) + ": incomplete last record (" + std::to_string(bytes) +
         " bytes) not listed");
  }
  [[nodiscard]] bool Any() const { return any_; }

 private:
  bool any_ = false;
};

// Each node in turn, its records written as they are read. Once standard
// output has failed, nothing more is read.
void ListJson(const std::vector<std::string>& nodeWords, eventlist::NodeColumn nodeColumn,
              eventlist::StandardOutput& out, Problems& problems) {
  eventlist::JsonWriter json(nodeColumn);
  bool opened = false;
  for (const std::string& nodeWord : nodeWords) {
    if (out.Error() != 0) return;
    try {
      eventlist::EventReader reader(nodeWord);
      opened = true;
      json.SetNode(nodeWord);
      eventlist::EventRow row;
      while (out.Error() == 0 && reader.Next(row)) json.WriteRow(out, row);
      Problems::NoteTrailingBytes(reader.Path(), reader.TrailingBytes());
    } catch (const eventlist::ListError& error) {
      problems.Report(error);
    }
  }
  if (opened) json.Finish(out);
}

struct OpenNode {
  const std::string* nodeWord;
  eventlist::EventReader reader;
  std::int64_t count;  // whole records found by the first pass
};

// The first pass opens every node and measures its records; the second
// writes them, no more of each file than the first pass measured.
void ListTable(const std::vector<std::string>& nodeWords, eventlist::NodeColumn nodeColumn,
               eventlist::StandardOutput& out, Problems& problems) {
  eventlist::TableWriter table(nodeColumn);
  std::vector<OpenNode> nodes;
  for (const std::string& nodeWord : nodeWords) {
    try {
      OpenNode node{&nodeWord, eventlist::EventReader(nodeWord), 0};
      table.SetNode(nodeWord);
      eventlist::EventRow row;
      while (node.reader.Next(row)) {
        table.Measure(row);
        ++node.count;
      }
      nodes.push_back(std::move(node));
    } catch (const eventlist::ListError& error) {
      problems.Report(error);
    }
  }
  if (nodes.empty()) return;
  table.WriteHeader(out);
  for (OpenNode& node : nodes) {
    if (out.Error() != 0) return;
    eventlist::EventReader reader = std::move(node.reader);
    const std::size_t trailingBytes = reader.TrailingBytes();
    reader.Rewind();
    table.SetNode(*node.nodeWord);
    try {
      eventlist::EventRow row;
      for (std::int64_t number = 1; number <= node.count && out.Error() == 0 && reader.Next(row);
           ++number) {
        table.WriteRow(out, row);
      }
    } catch (const eventlist::ListError& error) {
      problems.Report(error);
    }
    Problems::NoteTrailingBytes(reader.Path(), trailingBytes);
  }
}

int Run(const CommandLine& line) {
  const eventlist::NodeColumn nodeColumn =
      line.nodeWords.size() > 1 ? eventlist::NodeColumn::With : eventlist::NodeColumn::Without;
  Problems problems;
  eventlist::StandardOutput out;
  if (line.form == Form::Json) {
    ListJson(line.nodeWords, nodeColumn, out, problems);
  } else {
    ListTable(line.nodeWords, nodeColumn, out, problems);
  }
  out.Flush();
  if (out.Error() != 0) {
    Tell("standard output: " + platform::DescribeHostError(out.Error()));
    return EXIT_FAILURE;
  }
  return problems.Any() ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine line;
  const std::string problem = Parse(words, line);
  if (!problem.empty()) {
    (void)platform::WriteStandardError("eventlist: " + platform::Printable(problem) + "\n" +
                                       std::string(TryHelp));
    return ExitUsage;
  }
  if (line.answer != Answer::None) {
    const platform::HostStatus written =
        platform::WriteStandardOutput(line.answer == Answer::Help ? Usage : VersionText);
    if (written.Succeeded()) return EXIT_SUCCESS;
    Tell("standard output: " + platform::DescribeHostError(written.Error()));
    return EXIT_FAILURE;
  }
  return Run(line);
}
