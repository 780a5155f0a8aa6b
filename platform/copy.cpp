// The copy, step by step: open the source, create the copy in the same
// directory, give it the source's owner (as root) and permission bits, copy
// the bytes (a clone where the file system can make one), flush it, name it,
// rename it over the target, flush the directory.
//
// A state the file really had: a clone is one by nature. A copy of bytes is
// checked against the source's size and modification time at its start; if
// the source changed meanwhile, the copy is made again, up to three times.
//
// Names: where the host can create an unnamed file (O_TMPFILE), the copy is
// made unnamed, so a run that dies leaves nothing. It gets the fixed
// unfinished name only once complete and on disk, for the instant before the
// rename; the next copy removes that name if a killed run left it. Those
// instants alone are locked, since the name is shared: a write lock on a
// byte of the source far past its records, which only a user who may write
// the source can take, waited for at most NamingLockWait. Anyone who may
// read the source can put a read lock on that byte, though, and a run
// never takes one: a read lock in the way is no run's, and the copy is then
// named unlocked rather than held back by it.
//
// Where O_TMPFILE is not supported (FUSE, sshfs) the copy is built under a
// name of the run's own (the unfinished name, a dot and random letters),
// which needs no lock; names of this form left by killed runs are removed by
// the next such copy.
#include "platform/copy.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/copy_bytes.hpp"
#include "platform/host_calls.hpp"

namespace platform {

namespace {

const std::string UnfinishedName(UnfinishedCopyName);
const std::string OwnNamePrefix = UnfinishedName + ".";
constexpr int CopyAttempts = 3;
constexpr int LockPollMilliseconds = 10;
constexpr std::string_view CopyRemovedReason = "the finished copy was removed before it was renamed";

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A name for this run alone: the unfinished name, a dot and 16 random letters.
std::string OwnName() {
  std::array<unsigned char, 8> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t more = ::getrandom(random.data() + got, random.size() - got, 0);
    if (more < 0 && errno == EINTR) continue;
    if (more <= 0) break;
    got += static_cast<std::size_t>(more);
  }
  if (got < random.size()) {
    // No random source: the process and the moment are unique enough on one
    // machine, and the creation is exclusive in any case.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto mixed = (static_cast<std::uint64_t>(::getpid()) << 40) ^
                       static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U ^
                       static_cast<std::uint64_t>(now.tv_nsec);
    for (std::size_t i = 0; i < random.size(); ++i) {
      random[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
  }
  std::string name = OwnNamePrefix;
  for (const unsigned char byte : random) {
    name += static_cast<char>('A' + (byte >> 4));
    name += static_cast<char>('A' + (byte & 0x0F));
  }
  return name;
}

// The source: opened for reading and writing where the run may (only then
// can it take the naming lock), else for reading.
HostResult<File> OpenSource(const NodeDirectory& directory, const std::string& entry) {
  HostResult<File> opened = directory.OpenFile(entry, Access::ReadWrite);
  // What stands in the file's place is no matter of access: reading would fail alike.
  if (opened.Succeeded() || !opened.Failure().reason.empty()) return opened;
  return directory.OpenFile(entry, Access::ReadOnly);
}

// The copy's file and the name it has in the directory; empty while unnamed.
struct Copy {
  File file;
  std::string name;
};

// Whether the copy at entry is held by a live run: each run holds a write
// lock on its own named copy from its creation on, and the kernel drops the
// lock when the run ends, however it ends. A copy that cannot be opened or
// locked is taken as held, and left.
bool HeldByALiveRun(const NodeDirectory& directory, const std::string& entry) {
  const HostResult<File> copy = directory.OpenFile(entry, Access::WriteOnly);
  if (!copy.Succeeded()) return true;
  const HostResult<LockAttempt> taken =
      TryLockCall(copy.Value().Descriptor(), copy.Value().Path());
  return !taken.Succeeded() || taken.Value() != LockAttempt::Taken;
}

// Removes the copies that killed runs left under a name (the unfinished name
// itself included, which on a file system without unnamed files no live run
// uses). A copy that a live run is still writing is left alone, and so is one
// that cannot be removed: neither is an obstacle to this copy.
void ClearCopiesLeft(const NodeDirectory& directory) {
  const HostResult<std::vector<std::string>> left = directory.EntriesStartingWith(UnfinishedName);
  if (!left.Succeeded()) return;
  for (const std::string& name : left.Value()) {
    if (name != UnfinishedName && !(name.size() > OwnNamePrefix.size() && name.starts_with(OwnNamePrefix))) {
      continue;
    }
    if (!HeldByALiveRun(directory, name)) [[maybe_unused]] const HostStatus removed = directory.Remove(name);
  }
}

// Creates the copy under a name of the run's own and takes its lock, which
// tells other runs that it is alive. Another run may have taken this name
// away in the instant between the creation and the lock: then a new name is made.
HostResult<Copy> CreateNamedCopy(const NodeDirectory& directory, mode_t permissions) {
  constexpr int Attempts = 8;
  HostFailure failure;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::string name = OwnName();
    PLATFORM_ASSIGN(File file, directory.CreateNamedFile(name, permissions));
    const HostResult<LockAttempt> locked = TryLockCall(file.Descriptor(), file.Path());
    const HostResult<struct stat> made = file.Status();
    const HostResult<struct stat> named = directory.StatusOf(name);
    if (made.Succeeded() && named.Succeeded() && SameFile(made.Value(), named.Value()) &&
        (!locked.Succeeded() || locked.Value() == LockAttempt::Taken)) {
      return Copy{std::move(file), std::move(name)};
    }
    failure = named.Succeeded() ? Failure(EEXIST, "openat", file.Path()) : named.Failure();
  }
  return failure;
}

HostResult<Copy> CreateCopy(const NodeDirectory& directory, mode_t permissions, bool& unnamed) {
  if (unnamed) {
    HostResult<File> created = directory.CreateUnnamedFile(permissions);
    if (created.Succeeded()) return Copy{std::move(created.Value()), {}};
    const int error = created.Error();
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
      return std::move(created.Failure());
    }
    unnamed = false;
    ClearCopiesLeft(directory);
  }
  return CreateNamedCopy(directory, permissions);
}

// Permission bits and owner of the source. The bits (never set-user-ID,
// set-group-ID or sticky) are given first, with the run's own rights on a
// file it made. As root the owner and group are then given through the
// copy's own descriptor with root's rights, the one step that may need them;
// inside another user's node only when that user owns the source, so that a
// run as root never leaves a file of root's or of a third user's in a node
// (where it would escape its owner's quota, or the node's owner's control).
HostStatus GiveOwnerAndPermissions(const Copy& copy, const struct stat& source, CopyStep& step) {
  step = CopyStep::SetPermissions;
  {
    const ActingAs acting(copy.file.ActingIdentity());
    PLATFORM_TRY(ChangeModeCall(copy.file.Descriptor(), source.st_mode & 0777, copy.file.Path()));
  }
  step = CopyStep::GiveOwner;
  if (!RunningAsRoot()) return HostOk();
  const Identity* owner = copy.file.ActingIdentity();
  if (owner != nullptr && owner->user != source.st_uid) return HostOk();
  PLATFORM_ASSIGN(const struct stat made, copy.file.Status());
  if (made.st_uid == source.st_uid && made.st_gid == source.st_gid) return HostOk();
  const AsRoot root;
  return ChangeOwnerCall(copy.file.Descriptor(), source.st_uid, source.st_gid, copy.file.Path());
}

// The bytes: a clone where the file system makes one (true), else copied.
HostResult<bool> CopyBytes(const File& source, const Copy& copy, const struct stat& status) {
  {
    const ActingAs acting(copy.file.ActingIdentity());
    if (CloneCall(source.Descriptor(), copy.file.Descriptor(), copy.file.Path()).Succeeded()) {
      return true;
    }
  }
  PLATFORM_TRY(CopyFileBytes(source, copy.file, status.st_size));
  return false;
}

// Makes one copy of the source as it is now; keptStill tells whether it is
// a state the source had: a clone, or bytes the source kept still for.
HostResult<Copy> MakeCopy(const NodeDirectory& directory, const File& source, bool& unnamed,
                          bool& keptStill, CopyStep& step) {
  step = CopyStep::OpenSource;
  PLATFORM_ASSIGN(const struct stat before, source.Status());
  step = CopyStep::CreateCopy;
  PLATFORM_ASSIGN(Copy copy, CreateCopy(directory, before.st_mode & 0777, unnamed));
  auto failed = [&](HostFailure failure) -> HostResult<Copy> {
    if (!copy.name.empty()) [[maybe_unused]] const HostStatus removed = directory.Remove(copy.name);
    return failure;
  };
  if (HostStatus given = GiveOwnerAndPermissions(copy, before, step); !given.Succeeded()) {
    return failed(std::move(given.Failure()));
  }
  step = CopyStep::CopyBytes;
  HostResult<bool> cloned = CopyBytes(source, copy, before);
  if (!cloned.Succeeded()) return failed(std::move(cloned.Failure()));
  HostResult<struct stat> after = source.Status();
  if (!after.Succeeded()) return failed(std::move(after.Failure()));
  keptStill = cloned.Value() || SameState(before, after.Value());
  return copy;
}

// Waits for the naming lock, at most NamingLockWait. A source that could be
// opened only for reading cannot hold it, and read locks in its way are
// another program's: the copy is then named unlocked, which at worst lets
// another run's complete copy take its place.
HostResult<bool> TakeNamingLock(const File& source) {
  if (!OpenedForWritingCall(source.Descriptor())) return false;
  const std::int64_t deadline = MonotonicMilliseconds() + NamingLockWait;
  for (;;) {
    HostResult<LockAttempt> taken = TryLockCall(source.Descriptor(), source.Path());
    if (!taken.Succeeded()) {
      // A file system without such locks names the copy unlocked.
      if (taken.Error() == ENOLCK || taken.Error() == EINVAL || taken.Error() == EOPNOTSUPP) {
        return false;
      }
      return std::move(taken.Failure());
    }
    if (taken.Value() == LockAttempt::Taken) return true;
    if (taken.Value() == LockAttempt::HeldForReading) return false;
    if (MonotonicMilliseconds() >= deadline) {
      return Failure(EAGAIN, "fcntl", source.Path(), "another run holds the lock");
    }
    SleepMilliseconds(LockPollMilliseconds);
  }
}

// Gives the unnamed, finished copy the unfinished name and renames it over
// the target, under the naming lock.
HostStatus NameAndReplace(const NodeDirectory& directory, const File& source, Copy& copy,
                          const std::string& targetEntry, CopyStep& step) {
  step = CopyStep::WaitForLock;
  PLATFORM_ASSIGN(const bool locked, TakeNamingLock(source));
  struct Unlock {
    const File& source;
    bool locked;
    ~Unlock() {
      if (locked) UnlockCall(source.Descriptor());
    }
  } unlock{source, locked};
  step = CopyStep::ClearUnfinished;
  if (HostStatus cleared = directory.Remove(UnfinishedName);
      !cleared.Succeeded() && cleared.Error() != ENOENT) {
    return cleared;
  }
  step = CopyStep::NameCopy;
  PLATFORM_TRY(directory.NameFile(copy.file, UnfinishedName));
  // From here a failure takes the name away again while the lock is held,
  // so the next run's name is never removed by this one.
  auto failed = [&](HostFailure failure) -> HostStatus {
    const HostResult<struct stat> made = copy.file.Status();
    const HostResult<struct stat> named = directory.StatusOf(UnfinishedName);
    if (made.Succeeded() && named.Succeeded() && SameFile(made.Value(), named.Value())) {
      [[maybe_unused]] const HostStatus removed = directory.Remove(UnfinishedName);
    }
    return failure;
  };
  step = CopyStep::Replace;
  HostStatus renamed = directory.Rename(UnfinishedName, targetEntry);
  if (!renamed.Succeeded()) {
    if (renamed.Error() == ENOENT) renamed.Failure().reason = CopyRemovedReason;
    return failed(renamed.Failure());
  }
  step = CopyStep::Close;
  return copy.file.Close();
}

}  // namespace

HostResult<CopyMade> CopyAtomically(const NodeDirectory& directory, const std::string& sourceEntry,
                                    const std::string& targetEntry, CopyStep& step) {
  step = CopyStep::OpenSource;
  PLATFORM_ASSIGN(const File source, OpenSource(directory, sourceEntry));
  PLATFORM_ASSIGN(const struct stat sourceStatus, source.Status());
  if (const HostResult<struct stat> target = directory.StatusOf(targetEntry);
      target.Succeeded() && SameFile(target.Value(), sourceStatus)) {
    return CopyMade::SameFile;
  }

  bool unnamed = true;
  bool keptStill = false;
  Copy copy;
  for (int attempt = 1; attempt <= CopyAttempts && !keptStill; ++attempt) {
    if (!copy.name.empty()) [[maybe_unused]] const HostStatus removed = directory.Remove(copy.name);
    PLATFORM_ASSIGN(copy, MakeCopy(directory, source, unnamed, keptStill, step));
  }

  // Whatever fails from here removes the copy's name, so nothing unfinished stays.
  auto failed = [&](HostFailure failure) -> HostResult<CopyMade> {
    if (!copy.name.empty()) [[maybe_unused]] const HostStatus removed = directory.Remove(copy.name);
    return failure;
  };
  step = CopyStep::Flush;
  if (HostStatus flushed = copy.file.Sync(); !flushed.Succeeded()) {
    return failed(std::move(flushed.Failure()));
  }
  if (unnamed) {
    if (HostStatus named = NameAndReplace(directory, source, copy, targetEntry, step);
        !named.Succeeded()) {
      return std::move(named.Failure());
    }
  } else {
    // A network file system may tell a delayed write error only on closing.
    step = CopyStep::Close;
    if (HostStatus closed = copy.file.Close(); !closed.Succeeded()) {
      return failed(std::move(closed.Failure()));
    }
    step = CopyStep::Replace;
    if (HostStatus renamed = directory.Rename(copy.name, targetEntry); !renamed.Succeeded()) {
      if (renamed.Error() == ENOENT) renamed.Failure().reason = CopyRemovedReason;
      return failed(std::move(renamed.Failure()));
    }
  }
  step = CopyStep::FlushDirectory;
  PLATFORM_TRY(directory.Sync());
  return keptStill ? CopyMade::Copied : CopyMade::CopiedChanging;
}

}  // namespace platform
