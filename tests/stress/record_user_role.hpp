// The library's program of tests/stress/record_user.cpp in one of its roles,
// as the tests of a shared event file start it, and what it says when it
// ends. RECORD_USER_PROGRAM names the built program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/program_process.hpp"

namespace stress {

class RecordUserRole : public testsupport::ProgramProcess {
 public:
  RecordUserRole(const std::string& role, const std::filesystem::path& node, int number)
      : testsupport::ProgramProcess(RECORD_USER_PROGRAM,
                                    {role, node.string(), std::to_string(number)}) {}
  /// Stops the role (SIGTERM) and gives back what it printed, its status checked.
  std::string Finish() {
    Signal(SIGTERM);
    EXPECT_EQ(Wait(std::chrono::seconds(60)), 0) << Shown();
    return StandardOutput();
  }
};

/// The number after the word name in what a role printed ("torn 0 reads 812").
inline std::uint64_t Field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == name) {
      std::uint64_t value = 0;
      in >> value;
      return value;
    }
  }
  ADD_FAILURE() << name << " not in " << text;
  return 0;
}

/// Whether the process is stopped (the stopped role, inside its update).
inline bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
}

}  // namespace stress
