// What the tests of the built program share: its path, the texts and
// terminal bytes it shows, the screen rows expected, and a scratch directory
// for node directories.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/node_files.hpp"
#include "support/shown_texts.hpp"
#include "support/temp_dir.hpp"

namespace programtest {

inline const std::string Program = EVENTSWITCH_PROGRAM;
using testsupport::BackingUp;
using testsupport::BackupWritten;
using testsupport::EventChanged;
/// The plain lines of a full run whose backup was written.
inline const std::string PlainFullRun = testsupport::ShownWith(BackupWritten);
/// What xterm's terminfo entry gives back at every end: attributes reset, cursor shown.
inline const std::string GiveBack = "\x1b(B\x1b[m\x1b[?12l\x1b[?25h";
inline const std::string ClearSequence = "\x1b[H\x1b[2J";

/// A screen of rows rows, empty but for the rows given (0-based).
inline std::vector<std::string> Rows(std::initializer_list<std::pair<int, std::string>> shown,
                                     int rows = 25) {
  std::vector<std::string> screen(static_cast<std::size_t>(rows));
  for (const auto& [row, text] : shown) screen[static_cast<std::size_t>(row)] = text;
  return screen;
}

inline int Count(const std::string& haystack, const std::string& needle) {
  int count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path MakeNode(const std::string& bytes, const std::string& node = "node1",
                                 const std::string& nwork = "NWORK",
                                 const std::string& file = "EVENTS.DAT") {
    return testsupport::MakeNode(dir_.Path(), bytes, node, nwork, file);
  }
  testsupport::TempDir dir_;
};

}  // namespace programtest
