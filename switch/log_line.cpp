// The log lines are composed from what the run knew: who started it (read at
// the start), the request, and what the switch found and did.
#include "switch/log_line.hpp"

#include <algorithm>

#include "platform/host_error.hpp"
#include "platform/printable.hpp"
#include "platform/system_log.hpp"
#include "switch/program.hpp"

namespace eventswitch {

namespace {

constexpr const char* Identity = "eventswitch";

// name="value", the value printable, its backslashes doubled and its quotes
// escaped.
void AddText(std::string& line, std::string_view name, std::string_view value) {
  line.append(" ").append(name).append("=\"");
  for (const char c : platform::Printable(value, platform::Backslash::Doubled)) {
    if (c == '"') line += '\\';
    line += c;
  }
  line += '"';
}

void AddNumber(std::string& line, std::string_view name, long long value) {
  line.append(" ").append(name).append("=").append(std::to_string(value));
}

// The real user is the kernel's fact; the rest is what the session and the
// caller claim, and the field names say so: a login user that was unset may
// be set once by any process, and anyone can put SUDO_USER and SUDO_UID in
// the environment.
void AddWho(std::string& line, const platform::Invocation& invocation) {
  const std::string name = platform::UserName(invocation.realUser);
  if (!name.empty()) AddText(line, "user", name);
  AddNumber(line, "uid", invocation.realUser);
  if (invocation.loginUser) AddNumber(line, "claimed_login_uid", *invocation.loginUser);
  if (invocation.sudoUser) AddText(line, "claimed_sudo_user", *invocation.sudoUser);
  const std::optional<std::string>& sudoUid = invocation.sudoUid;
  if (sudoUid && !sudoUid->empty() && sudoUid->size() < 11 &&
      std::all_of(sudoUid->begin(), sudoUid->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    AddNumber(line, "claimed_sudo_uid", std::stoll(*sudoUid));
  }
}

}  // namespace

std::string AbsoluteNodePath(std::string_view startDirectory, std::string_view nodeWord) {
  std::string node(nodeWord);
  std::replace(node.begin(), node.end(), '\\', '/');
  if (node.starts_with('/')) return node;
  std::string path(startDirectory.empty() ? "." : startDirectory);
  if (!path.ends_with('/')) path += '/';
  return path + node;
}

std::string SwitchLogLine(const platform::Invocation& invocation, const SwitchRequest& request,
                          const SwitchReport& report) {
  std::string line = "switched";
  AddText(line, "node", AbsoluteNodePath(invocation.startDirectory, report.NodeDirectory));
  AddNumber(line, "event", request.EventNumber);
  AddText(line, "text5", report.Text5);
  AddNumber(line, "flag0_before", report.Flag0Before);
  AddNumber(line, "flag0_after", report.Flag0After);
  AddText(line, "backup", report.BackupLine);
  AddWho(line, invocation);
  return line;
}

std::string FatalErrorLogLine(const platform::Invocation& invocation,
                              const events::EventError& error) {
  std::string line = "fatal";
  AddText(line, "report", FatalReportText(error));
  if (!error.Path().empty()) AddText(line, "path", error.Path());
  if (!error.Reason().empty()) AddText(line, "reason", error.Reason());
  AddWho(line, invocation);
  return line;
}

// A line that cannot even be composed (no memory left) is dropped like one
// the log does not take: the log never changes how a run ends.
void LogSwitch(const platform::Invocation& invocation, const SwitchRequest& request,
               const SwitchReport& report) noexcept {
  try {
    platform::WriteSystemLog(Identity, platform::LogPriority::Notice,
                             SwitchLogLine(invocation, request, report));
  } catch (...) {  // NOLINT(bugprone-empty-catch): see above
  }
}

void LogFatalError(const platform::Invocation& invocation,
                   const events::EventError& error) noexcept {
  try {
    platform::WriteSystemLog(Identity, platform::LogPriority::Error,
                             FatalErrorLogLine(invocation, error));
  } catch (...) {  // NOLINT(bugprone-empty-catch): see above
  }
}

}  // namespace eventswitch
