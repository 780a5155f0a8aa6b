// eventlist [--json] NODEDIR
//
// Lists every record of the node's NWORK\EVENTS.DAT: its number, Flag0,
// Flag1, Value, Text5 and Text12, as an aligned table or as one JSON array.
// The file is found as eventswitch finds it, opened read-only and read once;
// nothing is created, changed or locked, so it is safe beside the live
// system. Bytes after the last whole record are told on standard error.
// Exit status: 0 listed, 1 the file could not be listed, 2 a wrong command line.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "list/event_records.hpp"
#include "list/output.hpp"

namespace {

constexpr int ExitUsage = 2;

constexpr std::string_view Usage =
    "Usage: eventlist [--json] NODEDIR\n"
    "       eventlist --help\n"
    "Lists the events of NODEDIR/NWORK/EVENTS.DAT: number, Flag0, Flag1, Value,\n"
    "Text5 and Text12 of every record, texts shown as code page 437 in UTF-8.\n"
    "  --json  print the records as one JSON array of objects\n"
    "  --help  print this text\n"
    "The file is only read: nothing is created, changed or locked.\n"
    "Exit status: 0 listed, 1 the file could not be listed, 2 a wrong command line.\n";

enum class Form { Table, Json };

struct CommandLine {
  bool help = false;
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
      line.help = true;
    } else if (options && word == "--json") {
      line.form = Form::Json;
    } else if (options && word.starts_with("-") && word != "-") {
      return "unknown option " + std::string(word);
    } else {
      line.nodeWords.emplace_back(word);
    }
  }
  if (line.help) return {};
  if (line.nodeWords.size() != 1) return "give exactly one node directory";
  if (line.nodeWords.front().empty()) return "the node directory is empty";
  return {};
}

int Run(const CommandLine& line) {
  const eventlist::EventListing listing = eventlist::ReadEventListing(line.nodeWords.front());
  if (line.form == Form::Json) {
    eventlist::WriteJson(std::cout, listing.rows);
  } else {
    eventlist::WriteTable(std::cout, listing.rows);
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "eventlist: standard output: write error\n";
    return EXIT_FAILURE;
  }
  if (listing.trailingBytes > 0) {
    std::cerr << "eventlist: " << listing.path << ": incomplete last record ("
              << listing.trailingBytes << " bytes) not listed\n";
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine line;
  const std::string problem = Parse(words, line);
  if (!problem.empty()) {
    std::cerr << "eventlist: " << problem << '\n' << Usage;
    return ExitUsage;
  }
  if (line.help) {
    std::cout << Usage;
    return EXIT_SUCCESS;
  }
  try {
    return Run(line);
  } catch (const eventlist::ListError& error) {
    std::cerr << "eventlist: " << error.what() << '\n';
    return EXIT_FAILURE;
  }
}
