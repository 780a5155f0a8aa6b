// The backup: both names mapped as the host maps the program's names (the
// target's in the directory found for the source), the copy made atomically
// by the host layer, and its outcome put in words. A failed backup is only
// told; it does not stop the switch. Where the two names reach one file no
// copy is made: replacing EVENTS.001 would destroy the very state the backup
// should keep.
#include "switch/backup.hpp"

#include <cerrno>

#include "platform/copy.hpp"
#include "platform/names.hpp"

namespace eventswitch {

namespace {

struct Cause {
  std::string_view step;
  std::string_view words;
};

constexpr Cause Causes[] = {
    {platform::copystep::OpenSource, "cannot read EVENTS.DAT"},
    {platform::copystep::ClearUnfinished, "cannot make the copy"},
    {platform::copystep::CreateCopy, "cannot make a file in NWORK"},
    {platform::copystep::GiveOwner, "cannot give the copy the owner of EVENTS.DAT"},
    {platform::copystep::CopyBytes, "copying stopped"},
    {platform::copystep::Flush, "cannot flush the copy to disk"},
    {platform::copystep::NameCopy, "cannot make a file in NWORK"},
    {platform::copystep::Close, "cannot close the copy"},
    {platform::copystep::Replace, "cannot replace EVENTS.001"},
    {platform::copystep::FlushDirectory, "cannot flush NWORK to disk"},
};

std::string_view WordsFor(std::string_view step) {
  for (const Cause& cause : Causes) {
    if (cause.step == step) return cause.words;
  }
  return "copying stopped";
}

// Whether the failure is an entry standing where the copy must go: it is
// then named, since the user has to remove it.
bool IsInTheWay(const platform::HostFailure& failure) {
  if (failure.operation == platform::copystep::ClearUnfinished) return true;
  const int error = failure.hostError;
  return error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EBUSY;
}

std::string Failure(std::string_view cause, int hostError) {
  std::string line(BackupFailedText);
  line += cause;
  if (hostError != 0) line += " (" + platform::DescribeHostError(hostError) + ")";
  return line;
}

// The last component of a host path, and the path before it. (Plain string
// work: std::filesystem here would link its locale machinery into the
// program, and every start would pay for relocating it.)
std::string_view LastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view BeforeLastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string Failure(const platform::HostFailure& failure) {
  std::string cause(WordsFor(failure.operation));
  if (IsInTheWay(failure) && !failure.path.empty()) {
    cause += ": ";
    cause += LastComponent(failure.path);
    cause += " in ";
    cause += LastComponent(BeforeLastComponent(failure.path));
    cause += " is in the way";
  }
  return Failure(cause, failure.hostError);
}

}  // namespace

std::string BackUpEvents(std::string_view nodeWord) {
  // The target lies beside the source: its directory is walked once.
  const platform::HostResult<platform::MappedName> mappedSource =
      platform::MapName(nodeWord, "\\nwork\\events.dat");
  if (!mappedSource.Succeeded()) return Failure("cannot reach NWORK", mappedSource.Error());
  const platform::HostResult<platform::MappedName> mappedTarget =
      platform::MapBeside(mappedSource.Value(), "events.001");
  if (!mappedTarget.Succeeded()) return Failure("cannot reach NWORK", mappedTarget.Error());
  const platform::MappedName& source = mappedSource.Value();
  const platform::MappedName& target = mappedTarget.Value();
  if (!source.exists) return Failure("EVENTS.DAT not found", 0);
  const platform::HostResult<platform::CopyMade> copied =
      platform::CopyAtomically(source.Path(), target.directory, target.entry);
  if (!copied.Succeeded()) return Failure(copied.Failure());
  if (copied.Value() == platform::CopyMade::SameFile) return std::string(BackupSameFileText);
  return std::string(BackupWrittenText);
}

}  // namespace eventswitch
