// The backup: both names mapped as the host maps the program's names, the
// copy made atomically by the host layer, and its outcome put in words. A
// failed backup is only told; it does not stop the switch.
#include "switch/backup.hpp"

#include "platform/copy.hpp"
#include "platform/names.hpp"

namespace eventswitch {

namespace {

std::string Failure(std::string_view cause, int hostError) {
  std::string line(BackupFailedText);
  line += cause;
  if (hostError != 0) line += " (" + platform::DescribeHostError(hostError) + ")";
  return line;
}

std::string_view CauseOf(platform::CopyStep step) {
  switch (step) {
    case platform::CopyStep::OpenSource:
      return "cannot read EVENTS.DAT";
    case platform::CopyStep::CreateCopy:
      return "cannot make a file in NWORK";
    case platform::CopyStep::CopyBytes:
      return "copying stopped";
    case platform::CopyStep::Flush:
      return "cannot flush the copy to disk";
    case platform::CopyStep::Replace:
      return "cannot replace EVENTS.001";
  }
  return "copying stopped";
}

}  // namespace

std::string BackUpEvents(std::string_view nodeWord) {
  const platform::HostResult<platform::MappedName> mappedSource =
      platform::MapName(nodeWord, "\\nwork\\events.dat");
  const platform::HostResult<platform::MappedName> mappedTarget =
      platform::MapName(nodeWord, "\\nwork\\events.001");
  if (!mappedSource.Succeeded() || !mappedTarget.Succeeded()) {
    const auto& failed = mappedSource.Succeeded() ? mappedTarget : mappedSource;
    return Failure("cannot reach NWORK", failed.Error());
  }
  const platform::MappedName& source = mappedSource.Value();
  const platform::MappedName& target = mappedTarget.Value();
  if (!source.exists) return Failure("EVENTS.DAT not found", 0);
  const platform::CopyOutcome outcome =
      platform::CopyAtomically(source.Path(), target.directory, target.entry);
  if (!outcome.copied) return Failure(CauseOf(outcome.failedStep), outcome.hostError);
  return std::string(BackupWrittenText);
}

}  // namespace eventswitch
