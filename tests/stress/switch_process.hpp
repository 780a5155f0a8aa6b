// The built eventswitch as a process without a terminal, for the stress
// tests: testsupport::ProgramProcess with the program fixed, the limits it
// starts under and the variables it gets besides PATH, HOME and TERM.
#pragma once

#include <string>
#include <vector>

#include "support/program_process.hpp"

namespace stress {

inline const std::string Program = EVENTSWITCH_PROGRAM;

/// A resource limit the program starts under.
using Limit = testsupport::ResourceLimit;

/// An environment variable the program gets.
struct Variable {
  std::string name;
  std::string value;
};

class SwitchProcess : public testsupport::ProgramProcess {
 public:
  explicit SwitchProcess(const std::vector<std::string>& arguments,
                         const std::vector<Limit>& limits = {},
                         const std::vector<Variable>& environment = {})
      : testsupport::ProgramProcess(Program, arguments, Options(limits, environment)) {}

 private:
  static testsupport::RunOptions Options(const std::vector<Limit>& limits,
                                         const std::vector<Variable>& environment) {
    testsupport::RunOptions options;
    options.limits = limits;
    for (const Variable& variable : environment)
      options.environment.push_back(variable.name + "=" + variable.value);
    return options;
  }
};

}  // namespace stress
