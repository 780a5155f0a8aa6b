// The built eventlist as a process on real node directories: the table it
// prints, for one node or several, the problems it reports, that it leaves
// the node as it found it, and that its memory does not grow with the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/node_files.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testsupport::ReadBytes;
using testsupport::RunWithoutTerminal;

// A macro set by the build gives the path. The memory test hands it to posix_spawn, which makes no
// PATH search, so it has to be a path and not a bare command name. The tests that go through
// /bin/sh pass it as $0.
const std::string Program = EVENTLIST_PROGRAM;

// A record from its two text fields (6 and 13 bytes as they lie in the
// file), its value and its flag byte; the reserved bytes are a pattern.
std::string Record(const std::string& text5, const std::string& text12, std::int16_t value,
                   std::uint8_t flags) {
  // The replace calls below would accept a text of another width, but they would then move the
  // value and all that follows it, so a miscounted literal must stop the test here.
  if (text5.size() != 6 || text12.size() != 13)
    throw std::invalid_argument("a field of wrong width");
  std::string record = testsupport::PatternRecord(9, flags);
  record.replace(0, 6, text5);
  record.replace(6, 13, text12);
  // The value lies after the texts (6 + 13 = 19) with its low byte first. Going through the
  // unsigned type keeps the bit pattern of negative numbers: -300 is 0xFED4, so byte 19 gets 0xD4
  // and byte 20 gets 0xFE.
  const auto bits = static_cast<std::uint16_t>(value);
  record[19] = static_cast<char>(bits & 0xFF);
  record[20] = static_cast<char>(bits >> 8);
  return record;
}

// Everything under a directory with its bytes and modification time.
std::vector<std::string> Snapshot(const fs::path& directory) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    struct stat status {};
    // lstat describes a symbolic link itself and not its target, so a replaced link shows up as a
    // change.
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    // Appended piece by piece: g++ 12 sees a false overlap in a chain of + (-Wrestrict).
    std::string line = entry.path().string();
    line.append(" ").append(std::to_string(status.st_mtim.tv_sec));
    line.append(".").append(std::to_string(status.st_mtim.tv_nsec));
    // is_regular_file follows links, hence the second test. Other kinds of entry are not read:
    // opening a FIFO for reading, as one of the problem cases has in its tree, would wait for a
    // writer.
    if (entry.is_regular_file() && !entry.is_symlink())
      line.append(" ").append(ReadBytes(entry.path()));
    entries.push_back(line);
  }
  // Directory iteration has no fixed order. Sorting lets two snapshots of an unchanged tree
  // compare equal.
  std::sort(entries.begin(), entries.end());
  return entries;
}

class EventListTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so no test sees the files of another.
  testsupport::TempDir dir_;
};

struct ListCase {
  std::string name;
  std::string bytes;
  std::string table;
  std::string note;  // after "eventlist: PATH: " on standard error; empty for none
};

TEST_F(EventListTest, ListsEveryWholeRecordAsATableAlignedByTheCharactersShown) {
  const std::string header = "Number  Flag0  Flag1  Value  Text5  Text12\n";
  // The s suffix keeps the NULs inside the literals, which a plain C string would end at. The flag
  // bytes show that only the two lowest bits count: 0x87 gives 1 and 1, 0x02 gives 0 and 1, 0x01
  // gives 1 and 0, and 0xFC gives 0 and 0 in spite of its six higher bits.
  const std::string texts =
      Record("AB\0   "s, "HELLO\0       "s, 3, 0x87) +
      Record("\201ber\x01\0"s, "A\0B          "s, -1, 0x02) +
      Record("   \0\0\0"s, "  x  y\\z\0    "s, 7, 0x01) +
      Record("\xE0\xE1\xE2\xE3\xE4\0"s, "\tTAB\x7F\xFF\0      "s, -32768, 0xFC);
  // The expected tables pin the text rules. Trailing NULs and spaces go, while a NUL before other
  // text is shown as \x00. Control bytes are escaped, a backslash is doubled, and high bytes turn
  // into UTF-8 as in code page 437, so 0x81 is u with diaeresis. Widths count shown characters:
  // the second Text5 takes 8 (four letters and the four of \x01), so its column is 8 wide. An
  // empty last field leaves no spaces at the end of the line.
  const ListCase cases[] = {
      {"no records", "", header, ""},
      {"texts with NULs, spaces, control bytes and bytes above 0x7F", texts,
       "Number  Flag0  Flag1   Value  Text5     Text12\n"
       "     1      1      1       3  AB        HELLO\n"
       "     2      0      1      -1  \u00FCber\\x01  A\\x00B\n"
       "     3      1      0       7            x  y\\\\z\n"
       "     4      0      0  -32768  \u03B1\u00DF\u0393\u03C0\u03A3     \\x09TAB\\x7F\u00A0\n",
       ""},
      {"an incomplete last record",
       Record("ONE\0  "s, "\0            "s, 1, 0x01) + std::string(44, 'x'),
       "Number  Flag0  Flag1  Value  Text5  Text12\n"
       "     1      1      0      1  ONE\n",
       "incomplete last record (44 bytes) not listed"},
      {"only an incomplete record", std::string(255, ' '), header,
       "incomplete last record (255 bytes) not listed"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory of its own, so its snapshot holds nothing from the cases before
    // it.
    const testsupport::TempDir base;
    const fs::path node = testsupport::MakeNode(base.Path(), c.bytes);
    // The snapshot starts at the parent of the node, so the entry and time of the node directory
    // itself are compared too.
    const std::vector<std::string> before = Snapshot(base.Path());
    const testsupport::PlainRun run = RunWithoutTerminal(Program, {node.string()});
    // Bytes after the last whole record are only noted on standard error; the status stays 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.standardOutput, c.table);
    const std::string path = (node / "NWORK" / "EVENTS.DAT").string();
    EXPECT_EQ(run.standardError, c.note.empty() ? "" : "eventlist: " + path + ": " + c.note + "\n");
    EXPECT_EQ(Snapshot(base.Path()), before);
  }
}

TEST_F(EventListTest, FindsTheFileAsEventswitchDoes) {
  // The directories and the file are made in a different letter case from the word given below,
  // and that word uses a backslash. The run succeeds only if names are matched without regard to
  // case and the backslash is taken as a separator.
  const fs::path node = testsupport::MakeNode(
      dir_.Path(), Record("LOW\0  "s, "\0            "s, 0, 0), "Node1", "nwork", "events.dat");
  const std::string nodeWord = dir_.Path().string() + "\\node1";
  const testsupport::PlainRun run = RunWithoutTerminal(Program, {nodeWord});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput,
            "Number  Flag0  Flag1  Value  Text5  Text12\n"
            "     1      0      0      0  LOW\n");
  EXPECT_EQ(run.standardError, "");
}

TEST_F(EventListTest, ShowsTheSampleNodeAsItsPageDoes) {
  const std::string source = EVENTSWITCH_SOURCE_DIR;
  const std::string page = ReadBytes(source + "/doc/eventlist.md");
  // The page runs the command with a relative path and the test with an absolute one. The output
  // can still be the same because a single node gets no node column.
  const std::string command = "$ eventlist sample/node1\n";
  const std::size_t start = page.find(command);
  ASSERT_NE(start, std::string::npos);
  // The expected output is everything between the command line and the fence that closes the code
  // block, so the page must show the listing whole and as the last thing in that block.
  const std::size_t end = page.find("```", start);
  const std::vector<std::string> before = Snapshot(source + "/sample");
  const testsupport::PlainRun run = RunWithoutTerminal(Program, {source + "/sample/node1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput, page.substr(start + command.size(), end - start - command.size()));
  EXPECT_EQ(Snapshot(source + "/sample"), before);
}

struct ProblemCase {
  std::string name;
  std::string nodeWord;
  std::string message;
};

TEST_F(EventListTest, AFileThatCannotBeListedIsReportedByPathWithStatusOneAndNothingIsCreated) {
  const fs::path base = dir_.Path();
  fs::create_directories(base / "empty" / "NWORK");
  fs::create_directories(base / "bare");
  fs::create_directories(base / "directory" / "NWORK" / "EVENTS.DAT");
  fs::create_directories(base / "fifo" / "NWORK");
  ASSERT_EQ(mkfifo((base / "fifo" / "NWORK" / "EVENTS.DAT").c_str(), 0644), 0);
  testsupport::WriteBytes(base / "plain", "");
  // The start shared by the two messages about a wrong kind of file; each case adds the kind it
  // found.
  const std::string refused = ": cannot open: a ";
  // The messages name the first part of the path that fails: the node directory, then NWORK, then
  // EVENTS.DAT. In the device case the first colon belongs to the word and the second to the
  // message. The word e* would match the existing directory "empty", so the case also shows that a
  // pattern is refused and not expanded.
  const ProblemCase cases[] = {
      {"no EVENTS.DAT", (base / "empty").string(),
       (base / "empty" / "NWORK" / "EVENTS.DAT").string() +
           ": no such file: the node has no event file"},
      {"no NWORK", (base / "bare").string(),
       (base / "bare" / "NWORK").string() + ": no such directory: the node has no NWORK directory"},
      {"no node directory", (base / "gone").string(),
       (base / "gone").string() + ": cannot reach the node directory: No such file or directory"},
      {"a file as node directory", (base / "plain").string(),
       (base / "plain").string() + ": cannot reach the node directory: Not a directory"},
      {"a directory as EVENTS.DAT", (base / "directory").string(),
       (base / "directory" / "NWORK" / "EVENTS.DAT").string() + refused +
           "directory is in its place"},
      {"a FIFO as EVENTS.DAT", (base / "fifo").string(),
       (base / "fifo" / "NWORK" / "EVENTS.DAT").string() + refused + "FIFO is in its place"},
      {"a drive letter", "C:\\NODE1", "C:\\NODE1: begins with a drive letter; this host has none"},
      {"a device name", "LPT1:", "LPT1:: begins with a device name, not a directory"},
      {"a wildcard", (base / "e*").string(), (base / "e*").string() + ": bad file name: * in it"},
      {"a question mark", (base / "e?").string(),
       (base / "e?").string() + ": bad file name: ? in it"},
  };
  // One snapshot covers all the cases, as they share one tree; the comparison after the loop fails
  // if a run created or touched anything in it.
  const std::vector<std::string> before = Snapshot(base);
  for (const ProblemCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ordinary open of the FIFO for reading would block, as nothing writes to it, so the runs
    // get a limit of ten seconds.
    const testsupport::PlainRun run =
        RunWithoutTerminal(Program, {c.nodeWord}, {}, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "eventlist: " + c.message + "\n");
  }
  EXPECT_EQ(Snapshot(base), before);
}

TEST_F(EventListTest, AFileThatMayNotBeReadIsRefused) {
  const fs::path node =
      testsupport::MakeNode(dir_.Path(), Record("X\0    "s, "\0            "s, 0, 0));
  const fs::path file = node / "NWORK" / "EVENTS.DAT";
  fs::permissions(file, fs::perms::none);
  testsupport::RunOptions options;
  // Root may read a file whatever its mode bits say, so the refusal can only be seen from a
  // process without that privilege.
  options.unprivileged = true;
  const testsupport::PlainRun run = RunWithoutTerminal(Program, {node.string()}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput, "");
  EXPECT_EQ(run.standardError,
            "eventlist: " + file.string() + ": cannot open: Permission denied\n");
}

TEST_F(EventListTest, AWriteErrorOnStandardOutputIsStatusOneWithTheReason) {
  const fs::path node =
      testsupport::MakeNode(dir_.Path(), Record("X\0    "s, "\0            "s, 0, 0));
  // /dev/full can be opened but fails each write with ENOSPC. The program and the node travel as
  // $0 and $1, so their paths need no quoting inside the script, and exec puts eventlist in place
  // of the shell, so the status is its own.
  const testsupport::PlainRun run = RunWithoutTerminal(
      "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", Program, node.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardError, "eventlist: standard output: No space left on device\n");
}

struct CommandLineCase {
  std::vector<std::string> arguments;
  int status;
  std::string standardOutput;  // all of it, or for the help its first line
  std::string standardError;
};

TEST_F(EventListTest, HelpAndVersionGoToStandardOutputAndAWrongCommandLineIsOneLineAndAHint) {
  const std::string node = testsupport::MakeNode(dir_.Path(), "").string();
  const std::string usage = "Usage: eventlist [--json] [--] NODEDIR...\n";
  const std::string version = "eventlist " EVENTLIST_VERSION "\n";
  const std::string hint = "Try 'eventlist --help' for more information.\n";
  // Help wins over version in either company, and both are recognised after a node word, before
  // any node is listed. Wrong use has status 2, which keeps it apart from the status 1 of a file
  // or write problem. The last case has an ESC in the option, which must come back escaped and not
  // reach the terminal raw.
  const CommandLineCase cases[] = {
      {{"--help"}, 0, usage, ""},
      {{node, "--help"}, 0, usage, ""},
      {{"--version", "--help"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{node, "--version"}, 0, version, ""},
      {{}, 2, "", "eventlist: give a node directory\n" + hint},
      {{"--json"}, 2, "", "eventlist: give a node directory\n" + hint},
      {{""}, 2, "", "eventlist: a node directory is empty\n" + hint},
      {{node, ""}, 2, "", "eventlist: a node directory is empty\n" + hint},
      {{"--list", node}, 2, "", "eventlist: unknown option --list\n" + hint},
      {{"-j", node}, 2, "", "eventlist: unknown option -j\n" + hint},
      {{"--\x1b[2J", node}, 2, "", "eventlist: unknown option --\\x1B[2J\n" + hint},
  };
  for (const CommandLineCase& c : cases) {
    std::string shown;
    // The brackets make empty arguments visible in a failure: no argument shows nothing, one empty
    // argument shows [].
    for (const std::string& argument : c.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    const testsupport::PlainRun run = RunWithoutTerminal(Program, c.arguments);
    EXPECT_EQ(run.status, c.status);
    // The usage line stands for the whole help text in the table, so these cases compare only the
    // start of the output. The others must match in full.
    if (c.standardOutput == usage) {
      EXPECT_TRUE(run.standardOutput.starts_with(usage)) << run.standardOutput;
    } else {
      EXPECT_EQ(run.standardOutput, c.standardOutput);
    }
    EXPECT_EQ(run.standardError, c.standardError);
  }
  // The help names every option.
  const testsupport::PlainRun help = RunWithoutTerminal(Program, {"--help"});
  // The line break and indent in the search tie the name to the start of its entry, and the space
  // after it ends the name. That way the bare "--" is not found in "--json".
  for (const std::string option : {"--json ", "--help ", "--version ", "--  "}) {
    EXPECT_NE(help.standardOutput.find("\n  " + option), std::string::npos) << option;
  }
}

TEST_F(EventListTest, AHelpOrVersionThatCannotBeWrittenSaysWhyWithStatusOne) {
  // Both words end the run without a listing, so the failed write has to be noticed on these paths
  // as well.
  for (const std::string word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    const testsupport::PlainRun run =
        RunWithoutTerminal("/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", Program, word});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.standardError, "eventlist: standard output: No space left on device\n");
  }
}

TEST_F(EventListTest, PathsInMessagesAndTheNodeColumnShowControlCharactersEscaped) {
  // UTF-8 stays as it is; ESC, BEL, the C1 control U+009B and a lone 0x9B
  // byte are shown escaped.
  const std::string name = "n\u00C4\x1b]0;owned\x07\xc2\x9b\x9b";
  const std::string shownName = "n\u00C4\\x1B]0;owned\\x07\\xC2\\x9B\\x9B";
  testsupport::RunOptions options;
  // Running inside the directory lets the node be named by a relative word, so the messages and
  // the node column hold just the name under test and no temporary path.
  options.workingDirectory = dir_.Path().string();
  fs::create_directories(dir_.Path() / name);
  const testsupport::PlainRun missing = RunWithoutTerminal(Program, {name}, options);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.standardError,
      "eventlist: " + shownName + "/NWORK: no such directory: the node has no NWORK directory\n");
  // fs::remove takes away a directory only if it is empty and throws otherwise, so this also fails
  // if the run left something in it.
  fs::remove(dir_.Path() / name);

  testsupport::MakeNode(dir_.Path(), Record("ONE\0  "s, "\0            "s, 1, 0x01) + "xy", name);
  // A second node is needed to get the node column. Its file is empty, so it adds no row.
  testsupport::MakeNode(dir_.Path(), "", "n2");
  const testsupport::PlainRun listed = RunWithoutTerminal(Program, {name, "n2"}, options);
  EXPECT_EQ(listed.status, 0);
  // The node column is as wide as the characters shown: \u00C4 is two bytes.
  const std::size_t nodeWidth = shownName.size() - 1;
  EXPECT_EQ(listed.standardOutput, "Node" + std::string(nodeWidth - 4, ' ') +
                                       "  Number  Flag0  Flag1  Value  Text5  Text12\n" +
                                       shownName + "       1      1      0      1  ONE\n");
  EXPECT_EQ(listed.standardError,
            "eventlist: " + shownName +
                "/NWORK/EVENTS.DAT: incomplete last record (2 bytes) not listed\n");
}

TEST_F(EventListTest, SeveralNodesShareOneTableWithANodeColumnAndOneThatCannotBeListedIsReported) {
  const fs::path first = testsupport::MakeNode(
      dir_.Path(), Record("ONE\0  "s, "First\0       "s, 1, 0x01) + std::string(3, 'x'), "n1");
  const fs::path second =
      testsupport::MakeNode(dir_.Path(),
                            Record("TWO\0  "s, "Second\0      "s, 22, 0x00) +
                                Record("\x81\0    "s, "Longer text\0 "s, -300, 0x02),
                            "node-two");
  const std::string missing = (dir_.Path() / "gone").string();
  const std::string table =
      "Node      Number  Flag0  Flag1  Value  Text5  Text12\n"
      "n1             1      1      0      1  ONE    First\n"
      "node-two       1      0      0     22  TWO    Second\n"
      "node-two       2      0      1   -300  \u00FC      Longer text\n";
  testsupport::RunOptions options;
  options.workingDirectory = dir_.Path().string();
  const testsupport::PlainRun run =
      RunWithoutTerminal(Program, {"n1", "gone", "node-two"}, options);
  // One node that fails makes the status 1, though the others are still listed.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.standardOutput, table);
  // The problem with "gone" is expected ahead of the note on n1, although n1 comes first on the
  // command line. A change that reports node by node in strict order would break this.
  EXPECT_EQ(run.standardError,
            "eventlist: gone: cannot reach the node directory: No such file or directory\n"
            "eventlist: " +
                (fs::path("n1") / "NWORK" / "EVENTS.DAT").string() +
                ": incomplete last record (3 bytes) not listed\n");

  // With no node that can be listed, not even the heading is printed.
  const testsupport::PlainRun none = RunWithoutTerminal(Program, {missing, missing}, options);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.standardOutput, "");
}

// A child with standard output on /dev/null: its exit status and its peak
// resident memory in KiB, from the kernel's count for the child.
struct MemoryRun {
  // -1 is no exit status, so a run that never ended normally cannot pass for a success.
  int status = -1;
  long peakKilobytes = 0;
};

// Starts the program directly and collects it with wait4, which gives the usage of this one child.
// getrusage for all children would report the largest peak so far, and the second of two runs
// could not be told from the first.
MemoryRun RunForPeakMemory(const std::vector<std::string>& arguments) {
  // posix_spawn takes pointers to non-const characters but does not change the strings. The vector
  // only borrows them, so the arguments must live until the call returns.
  std::vector<char*> argv{const_cast<char*>(Program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // AddressSanitizer keeps freed memory in quarantine, which would count as
  // growth; these options turn that off and mean nothing to a normal build.
  std::vector<std::string> environment;
  // Options already set by the caller are kept and the two new ones are joined on with a colon.
  // The old entry is left out of the copied environment so that the variable occurs once:
  // ASAN_OPTIONS=a=1 becomes ASAN_OPTIONS=a=1:quarantine_size_mb=0 and so on.
  std::string sanitizer = "ASAN_OPTIONS=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with(sanitizer)) {
      sanitizer = std::string(variable) + ":";
    } else {
      environment.emplace_back(variable);
    }
  }
  sanitizer += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  environment.push_back(sanitizer);
  // The pointers are taken only once the environment is complete, because a push_back that moves
  // the strings would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, Program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and not -1, so anything but 0 is a failure and there is
  // no child to wait for.
  if (spawned != 0) throw std::runtime_error("cannot start " + Program);
  int status = 0;
  rusage usage{};
  // A signal may interrupt the wait before the child has ended; only then is it tried again.
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  // A child ended by a signal has no exit status and is given as -1, which fails the caller's
  // check for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

TEST_F(EventListTest, PeakMemoryIsTheSameForA512MiBFileAsForOneRecord) {
  constexpr std::uintmax_t Large = std::uintmax_t{512} << 20;
  // 512 MiB are 2097152 records of 256 bytes. Keeping even one byte for each would take 2 MiB,
  // twice this allowance, while the small differences between two runs fit in it.
  constexpr long AllowedGrowthKilobytes = 1024;
  const fs::path small = testsupport::MakeNode(dir_.Path(), std::string(256, 'a'), "small");
  const fs::path large = testsupport::MakeNode(dir_.Path(), std::string(256, 'a'), "large");
  // Growing a file this way fills it with zero bytes, which usually take no disk space. Both files
  // begin with the same record, and the two node names are equally long.
  fs::resize_file(large / "NWORK" / "EVENTS.DAT", Large);
  // Both forms are measured because a table has to fit its columns to the widest text of all the
  // records, which tempts a program to hold them.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--json"}}) {
    SCOPED_TRACE(options.empty() ? "table" : "JSON");
    std::vector<std::string> smallRun = options;
    smallRun.push_back(small.string());
    std::vector<std::string> largeRun = options;
    largeRun.push_back(large.string());
    const MemoryRun one = RunForPeakMemory(smallRun);
    const MemoryRun many = RunForPeakMemory(largeRun);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(many.status, 0);
    // A peak of 0 would mean that nothing was measured, and the comparison below would say little.
    EXPECT_GT(one.peakKilobytes, 0);
    EXPECT_LE(many.peakKilobytes, one.peakKilobytes + AllowedGrowthKilobytes)
        << "one record: " << one.peakKilobytes << " KiB, 512 MiB: " << many.peakKilobytes << " KiB";
  }
}

// The library's count stops at 2 GiB (error 6); a listing reads on to the
// end, which the note on the bytes after the last record shows.
TEST_F(EventListTest, AFileOfMoreThan2GiBIsListedToItsEnd) {
  const fs::path node = testsupport::MakeNode(dir_.Path(), "");
  const fs::path file = node / "NWORK" / "EVENTS.DAT";
  // 2 GiB are 8388608 records; the 256 bytes make one more past that mark, and the last 4 bytes
  // are the incomplete record that the note must count.
  fs::resize_file(file, (std::uintmax_t{2} << 30) + 256 + 4);
  // The shell sends the listing of more than eight million records to /dev/null, so the test does
  // not have to hold it; only standard error is compared.
  const testsupport::PlainRun run = RunWithoutTerminal(
      "/bin/sh", {"-c", "exec \"$0\" --json \"$1\" >/dev/null", Program, node.string()}, {},
      std::chrono::seconds(100));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardError,
            "eventlist: " + file.string() + ": incomplete last record (4 bytes) not listed\n");
}

// A file that its owner keeps lengthening, a gibibyte every 0.1 s from the
// moment eventlist has it open: the list holds the records the file held
// then, and ends.
TEST_F(EventListTest, AFileThatKeepsGrowingIsListedAsItWasWhenOpened) {
  // 262144 records of 256 bytes make 64 MiB, enough that the list is likely still being written
  // when the file starts to grow.
  constexpr std::uintmax_t Records = 1 << 18;
  const fs::path node = testsupport::MakeNode(dir_.Path(), "");
  const fs::path file = node / "NWORK" / "EVENTS.DAT";
  fs::resize_file(file, Records * 256);
  const fs::path listed = dir_.Path() / "listed.json";
  // Because of exec the process keeps the shell's pid while it becomes eventlist, so the
  // descriptors looked up below are those of eventlist.
  testsupport::ProgramProcess list("/bin/sh", {"-c", "exec \"$0\" --json \"$1\" >\"$2\"", Program,
                                               node.string(), listed.string()});
  // Looks for a descriptor that links to the event file. The error codes keep a process or
  // descriptor that vanishes during the look from throwing. The kernel gives resolved paths, so
  // the match needs a temporary path without symbolic links in it.
  const auto opened = [&] {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(list.Pid()) + "/fd", error)) {
      if (fs::read_symlink(entry.path(), error) == file) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The file must not grow before eventlist has it open, or the larger size would be the right one
  // to list. The deadline ends the polling if the file is never seen open.
  while (!opened() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Written by the test and read by the growing thread, so it has to be atomic.
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // The sizes go up from the first one, 64 MiB, then 1 GiB more each time, so the file never
    // shrinks under the reader. A list that chased the end of the file would not finish within the
    // wait below.
    for (std::uintmax_t size = Records * 256; !stop.load();) {
      size += std::uintmax_t{1} << 30;
      fs::resize_file(file, size);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int status = list.Wait(std::chrono::seconds(60));
  // The thread uses stop and file by reference and must be joined before they go out of scope;
  // destroying a thread that is still joinable would end the whole test program.
  stop.store(true);
  grower.join();
  EXPECT_EQ(status, 0) << list.Shown();
  const std::string json = ReadBytes(listed);
  // The comma closes the number, so 262144 is not found inside a longer one such as 2621440. The
  // last record must be there and number 262145 must not.
  const std::string last = "{\"number\": " + std::to_string(Records) + ",";
  EXPECT_NE(json.find(last), std::string::npos);
  EXPECT_EQ(json.find("{\"number\": " + std::to_string(Records + 1) + ","), std::string::npos);
}

TEST_F(EventListTest, TwoDashesEndTheOptions) {
  // The name starts with a dash and is passed relative to the working directory, so without "--"
  // it would be read as an option. The empty file gives an empty JSON array.
  const fs::path node = testsupport::MakeNode(dir_.Path(), "", "-node");
  testsupport::RunOptions options;
  options.workingDirectory = dir_.Path().string();
  const testsupport::PlainRun run = RunWithoutTerminal(Program, {"--json", "--", "-node"}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.standardOutput, "[]\n");
  EXPECT_EQ(run.standardError, "");
}

}  // namespace
