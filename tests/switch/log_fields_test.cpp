// The fields of the system log's lines as eventswitch(1) names them are the
// fields the program writes: the page's example lines, its list of what
// each field is, and every other field name the page gives (its
// environment's) are the program's, none missing and none made up.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "events/error.hpp"
#include "support/node_files.hpp"
#include "switch/log_line.hpp"

namespace {

using Names = std::set<std::string>;

// The names of the name=value fields of text.
Names FieldNames(const std::string& text) {
  static const std::regex Field(R"((?:^|\s)([a-z][a-z0-9_]*)=)");
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), Field);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Every field the program can write, from lines with everything set.
Names WrittenFields() {
  platform::Invocation invocation;
  invocation.realUser = 0;
  invocation.startDirectory = "/srv";
  invocation.loginUser = 1000;
  invocation.sudoUser = "operator";
  invocation.sudoUid = "1000";
  const eventswitch::SwitchRequest request{"nodes/node1", 3, eventswitch::Direction::Set};
  eventswitch::SwitchReport report;
  report.Outcome = eventswitch::SwitchOutcome::Switched;
  report.Text5 = "BACK";
  report.Flag0After = 1;
  report.BackupLine = "Backup written";
  report.NodeDirectory = "nodes/node1";
  const events::EventError error(events::ErrorNumber::PathNotFound, events::Place::EventFileName, 2,
                                 "/srv/nodes/node9/NWORK");
  Names names = FieldNames(eventswitch::SwitchLogLine(invocation, request, report));
  names.merge(FieldNames(eventswitch::FatalErrorLogLine(invocation, error)));
  return names;
}

// The page's text from the section heading on to the next section.
std::string Section(const std::string& page, const std::string& heading) {
  const std::size_t start = page.find(".SH " + heading + "\n");
  if (start == std::string::npos) return {};
  return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

// Bold words of a page that are field names: lower-case words alone on a
// .B or .BR line, bar a closing mark ("sudo (8)" is a page, not a field).
Names BoldWords(const std::string& text, bool withUnderscoreOnly) {
  static const std::regex Bold(R"((?:^|\n)\.BR? ([a-z][a-z0-9_]*)(?: [,.;:])?(?=\n))");
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), Bold); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    if (!withUnderscoreOnly || name.find('_') != std::string::npos) names.insert(name);
  }
  return names;
}

TEST(LogFieldsTest, TheManualPageNamesTheFieldsTheProgramWrites) {
  const std::string page =
      testsupport::ReadBytes(std::string(EVENTSWITCH_SOURCE_DIR) + "/man/eventswitch.1");
  const Names written = WrittenFields();
  ASSERT_EQ(written.size(), 14U);
  const std::string log = Section(page, "SYSTEM LOG");
  const std::size_t exampleEnd = log.find("\n.EE\n");
  ASSERT_NE(exampleEnd, std::string::npos) << "SYSTEM LOG has an example";
  EXPECT_EQ(FieldNames(log.substr(0, exampleEnd)), written) << "the example lines";
  EXPECT_EQ(BoldWords(log.substr(exampleEnd), false), written) << "what each field is";
  const Names named = BoldWords(page, true);
  for (const std::string& name : named) EXPECT_TRUE(written.contains(name)) << name;
  const Names environment = BoldWords(Section(page, "ENVIRONMENT"), true);
  EXPECT_EQ(environment, (Names{"claimed_sudo_uid", "claimed_sudo_user"}));
}

}  // namespace
