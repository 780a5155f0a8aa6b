// The backup: both names found in the node's directory as the host finds the
// program's names, the copy made there atomically by the host layer, and its
// outcome put in words. A failed backup is only told; it does not stop the
// switch. Where the two names reach one file no copy is made: replacing
// EVENTS.001 would destroy the very state the backup should keep.
#include "switch/backup.hpp"

#include <cerrno>

#include "events/node_access.hpp"
#include "platform/copy.hpp"

namespace eventswitch {

namespace {

// The names as the backup's command line spelt them; both are found ignoring case.
constexpr std::string_view SourceName = "events.dat";
constexpr std::string_view BackupName = "events.001";

std::string_view WordsFor(platform::CopyStep step) {
  switch (step) {
    case platform::CopyStep::OpenSource:
      return "cannot read EVENTS.DAT";
    case platform::CopyStep::CreateCopy:
      return "cannot make a file in NWORK";
    case platform::CopyStep::GiveOwner:
      return "cannot give the copy the owner of EVENTS.DAT";
    case platform::CopyStep::SetPermissions:
      return "cannot give the copy the permissions of EVENTS.DAT";
    case platform::CopyStep::CopyBytes:
      return "copying stopped";
    case platform::CopyStep::Flush:
      return "cannot flush the copy to disk";
    case platform::CopyStep::Close:
      return "cannot close the copy";
    case platform::CopyStep::NameCopy:
      return "cannot name the copy in NWORK";
    case platform::CopyStep::Replace:
      return "cannot replace EVENTS.001";
    case platform::CopyStep::FlushDirectory:
      return "cannot flush NWORK to disk";
  }
  return "copying stopped";
}

// An entry standing where the copy must go is named, since the user has to
// remove it.
bool IsInTheWay(platform::CopyStep step, int hostError) {
  return step == platform::CopyStep::Replace && (hostError == EISDIR || hostError == ENOTEMPTY ||
                                                 hostError == EEXIST || hostError == EBUSY);
}

std::string_view LastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Failure(std::string_view cause, const std::string& reason) {
  std::string line(BackupFailedText);
  line += cause;
  if (!reason.empty()) line += " (" + reason + ")";
  return line;
}

std::string Failure(platform::CopyStep step, const platform::HostFailure& failure) {
  std::string cause(WordsFor(step));
  if (IsInTheWay(step, failure.hostError) && !failure.path.empty()) {
    cause += ": ";
    cause += LastComponent(failure.path);
    cause += " in NWORK is in the way";
  }
  return Failure(cause, failure.Reason());
}

}  // namespace

std::string BackUpEvents(const events::EventNode& eventNode) {
  const platform::NodeDirectory& node = events::NodeAccess::DirectoryOf(eventNode);
  const platform::HostResult<platform::Entry> source = node.FindEntry(SourceName);
  if (!source.Succeeded()) return Failure("cannot read NWORK", source.Failure().Reason());
  if (!source.Value().exists) return Failure("EVENTS.DAT not found", {});
  const platform::HostResult<platform::Entry> target = node.FindEntry(BackupName);
  if (!target.Succeeded()) return Failure("cannot read NWORK", target.Failure().Reason());
  platform::CopyStep step = platform::CopyStep::OpenSource;
  const platform::HostResult<platform::CopyMade> copied =
      platform::CopyAtomically(node, source.Value().name, target.Value().name, step);
  if (!copied.Succeeded()) return Failure(step, copied.Failure());
  switch (copied.Value()) {
    case platform::CopyMade::SameFile:
      return std::string(BackupSameFileText);
    case platform::CopyMade::CopiedChanging:
      return std::string(BackupChangingText);
    case platform::CopyMade::Copied:
      break;
  }
  return std::string(BackupWrittenText);
}

}  // namespace eventswitch
