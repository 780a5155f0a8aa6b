// The copy, step by step: open the source, create the copy in the same
// directory, give it the source's owner (as root) and permission bits, copy
// the bytes (a clone where the file system can make one), flush it, name it,
// rename it over the target, flush the directory.
//
// A state the file really had: a clone is one by nature. A copy of bytes is
// checked against the source's size and modification time at its start; if
// the source changed meanwhile, the copy is made again, up to three times.
//
// Names: each run's copy is its own, so runs on one node never wait for each
// other. Where the host can create an unnamed file (O_TMPFILE) the copy is
// made unnamed, so a run that dies leaves nothing; it is given a name of its
// own (CopyNamePrefix and 16 random capital letters) only once complete and
// on disk, for the rename. Where it cannot (FUSE, sshfs), the copy is
// created under such a name. Either way the run holds a write lock on its
// copy (an open file description lock, which the kernel drops when the run
// ends, however it ends) from the copy's creation until it is renamed over
// the target, and keeps the copy open until then: closing it would drop the
// lock. Each run first removes the names of that form that no write lock
// holds, left by killed runs; it tests that with a read lock of its own,
// which no live run's copy allows and which keeps a run from taking a name
// away while it is removed. A reader's read lock on such a name does not
// keep it alive. A run stopped or hung in its copy holds back nobody.
#include "platform/copy.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/copy_bytes.hpp"
#include "platform/host_calls.hpp"

namespace platform {

namespace {

constexpr int CopyAttempts = 3;
constexpr int NamingAttempts = 8;
// A copy is created readable and writable by its owner alone; the source's
// bits are given once the run holds its lock, so no other user can open it
// (and lock it) in the instant between.
constexpr mode_t CreationMode = 0600;
constexpr std::string_view CopyRemovedReason =
    "the finished copy was removed before it was renamed";

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether name is of the copies' form: the prefix and 16 capital letters.
bool IsCopyName(std::string_view name) {
  if (name.size() != CopyNamePrefix.size() + CopyNameLetters || !name.starts_with(CopyNamePrefix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(CopyNamePrefix.size()), name.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A name for this run alone: the prefix and 16 random capital letters.
std::string OwnName() {
  std::array<unsigned char, CopyNameLetters / 2> random{};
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
  std::string name(CopyNamePrefix);
  for (const unsigned char byte : random) {
    name += static_cast<char>('A' + (byte >> 4));
    name += static_cast<char>('A' + (byte & 0x0F));
  }
  return name;
}

// Removes a copy's name as far as it can: a name that stays is one that no
// lock holds, which the next run clears.
void RemoveName(const NodeDirectory& directory, const std::string& name) {
  [[maybe_unused]] const HostStatus removed = directory.Remove(name);
}

// Whether the lock could not be tried because the file system takes none.
bool TakesNoLocks(int error) { return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP; }

// Removes the copies that killed runs left under a name. Only regular files
// are looked at: a link, a directory or anything else of a copy's name is
// neither followed nor opened, so names planted there cost no more than
// their listing. A name is removed only while this run holds a read lock on
// it, which it gets only when no run holds its write lock, and which keeps
// a run from taking that lock in the meantime. A copy that cannot be opened
// or locked is left, and so is one that cannot be removed: neither is an
// obstacle to this copy.
void ClearCopiesLeft(const NodeDirectory& directory) {
  const HostResult<std::vector<std::string>> left = directory.CopyNames();
  if (!left.Succeeded()) return;
  for (const std::string& name : left.Value()) {
    if (!IsCopyName(name)) continue;
    const HostResult<File> copy = directory.OpenFileItself(name);
    if (!copy.Succeeded()) continue;
    const HostResult<LockAttempt> tested =
        TryReadLockCall(copy.Value().Descriptor(), copy.Value().Path());
    if (!tested.Succeeded() || tested.Value() == LockAttempt::HeldForWriting) continue;
    // The name is removed only while it is still the file locked here.
    const HostResult<struct stat> opened = copy.Value().Status();
    const HostResult<struct stat> named = directory.StatusOf(name);
    if (opened.Succeeded() && named.Succeeded() && SameFile(opened.Value(), named.Value())) {
      RemoveName(directory, name);
    }
  }
}

// The copy's file and the name it has in the directory; empty while unnamed.
struct Copy {
  File file;
  std::string name;
};

// Takes the copy's lock: a write lock, which tells other runs that the copy
// is alive. A file system without locks has nobody to tell.
HostResult<bool> LockCopy(const File& file) {
  HostResult<LockAttempt> locked = TryLockCall(file.Descriptor(), file.Path());
  if (!locked.Succeeded()) {
    if (TakesNoLocks(locked.Error())) return true;
    return std::move(locked.Failure());
  }
  return locked.Value() == LockAttempt::Taken;
}

// Creates the copy under a name of the run's own and takes its lock. Another
// run clearing the names left may have opened it in the instant between the
// creation and the lock, and so keep the lock from being taken or take the
// name away: then the copy is made again under a new name.
HostResult<Copy> CreateNamedCopy(const NodeDirectory& directory) {
  HostFailure failure;
  for (int attempt = 0; attempt < NamingAttempts; ++attempt) {
    std::string name = OwnName();
    HostResult<File> created = directory.CreateNamedFile(name, CreationMode);
    if (!created.Succeeded()) {
      if (created.Error() != EEXIST) return std::move(created.Failure());
      failure = std::move(created.Failure());
      continue;
    }
    File& file = created.Value();
    const HostResult<bool> locked = LockCopy(file);
    const HostResult<struct stat> made = file.Status();
    const HostResult<struct stat> named = directory.StatusOf(name);
    const bool stillNamed =
        made.Succeeded() && named.Succeeded() && SameFile(made.Value(), named.Value());
    if (locked.Succeeded() && locked.Value() && stillNamed) {
      return Copy{std::move(file), std::move(name)};
    }
    if (stillNamed) RemoveName(directory, name);
    if (!locked.Succeeded()) return locked.Failure();
    if (!made.Succeeded()) return made.Failure();
    failure = Failure(EEXIST, "openat", file.Path());
  }
  return failure;
}

// Creates the copy, unnamed where the host can, and takes its lock.
HostResult<Copy> CreateCopy(const NodeDirectory& directory, bool& unnamed) {
  if (unnamed) {
    HostResult<File> created = directory.CreateUnnamedFile(CreationMode);
    if (created.Succeeded()) {
      // Nobody else can reach an unnamed file, so the lock is free.
      PLATFORM_TRY(LockCopy(created.Value()));
      return Copy{std::move(created.Value()), {}};
    }
    const int error = created.Error();
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
      return std::move(created.Failure());
    }
    unnamed = false;
  }
  return CreateNamedCopy(directory);
}

// Permission bits and owner of the source. The bits (never set-user-ID,
// set-group-ID or sticky) are given first, with the run's own rights on a
// file it made. As root the owner and group are then given through the
// copy's own descriptor with root's rights, the one step that may need them;
// inside another user's node only when that user owns the source, so that a
// run as root never leaves a file of root's or of a third user's in a node
// (where it would escape its owner's quota, or the node's owner's control);
// and never on a file system a user mounted, whose owners are made up.
HostStatus GiveOwnerAndPermissions(const NodeDirectory& directory, const Copy& copy,
                                   const struct stat& source, CopyStep& step) {
  step = CopyStep::SetPermissions;
  {
    const ActingAs acting(copy.file.ActingIdentity());
    PLATFORM_TRY(ChangeModeCall(copy.file.Descriptor(), source.st_mode & 0777, copy.file.Path()));
  }
  step = CopyStep::GiveOwner;
  if (!RunningAsRoot() || !directory.OwnersBelieved()) return HostOk();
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
  PLATFORM_ASSIGN(Copy copy, CreateCopy(directory, unnamed));
  auto failed = [&](HostFailure failure) -> HostResult<Copy> {
    if (!copy.name.empty()) RemoveName(directory, copy.name);
    return failure;
  };
  if (HostStatus given = GiveOwnerAndPermissions(directory, copy, before, step);
      !given.Succeeded()) {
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

// Gives the finished, unnamed copy a name of the run's own for its rename.
HostStatus NameCopy(const NodeDirectory& directory, Copy& copy) {
  HostStatus named = HostOk();
  for (int attempt = 0; attempt < NamingAttempts; ++attempt) {
    std::string name = OwnName();
    named = directory.NameFile(copy.file, name);
    if (named.Succeeded()) {
      copy.name = std::move(name);
      return named;
    }
    if (named.Error() != EEXIST) break;
  }
  return named;
}

// The steps after the bytes: flushed to disk, then named (an unnamed copy)
// and renamed over the target while the lock is held, closed, and the
// directory flushed.
HostStatus FinishCopy(const NodeDirectory& directory, Copy& copy, const std::string& targetEntry,
                      CopyStep& step) {
  // Whatever fails from here removes the copy's name, so nothing unfinished stays.
  auto failed = [&](HostFailure failure) -> HostStatus {
    if (!copy.name.empty()) RemoveName(directory, copy.name);
    return failure;
  };
  step = CopyStep::Flush;
  if (HostStatus flushed = copy.file.SyncData(); !flushed.Succeeded()) {
    return failed(std::move(flushed.Failure()));
  }
  // A network file system may tell a delayed write error only when the file
  // is closed. A duplicate descriptor is closed for it: the file system
  // sees a close, while the copy stays open and its lock held.
  step = CopyStep::Close;
  if (HostStatus closed = CloseDuplicateCall(copy.file.Descriptor(), copy.file.Path());
      !closed.Succeeded()) {
    return failed(std::move(closed.Failure()));
  }
  if (copy.name.empty()) {
    step = CopyStep::NameCopy;
    PLATFORM_TRY(NameCopy(directory, copy));
  }
  step = CopyStep::Replace;
  if (HostStatus renamed = directory.Rename(copy.name, targetEntry); !renamed.Succeeded()) {
    if (renamed.Error() == ENOENT) renamed.Failure().reason = CopyRemovedReason;
    return failed(std::move(renamed.Failure()));
  }
  step = CopyStep::Close;
  PLATFORM_TRY(copy.file.Close());
  step = CopyStep::FlushDirectory;
  return directory.Sync();
}

}  // namespace

HostResult<CopyMade> CopyAtomically(const NodeDirectory& directory, const std::string& sourceEntry,
                                    const std::string& targetEntry, CopyStep& step) {
  step = CopyStep::OpenSource;
  PLATFORM_ASSIGN(const File source, directory.OpenFile(sourceEntry, OpenMode::ReadOnly));
  PLATFORM_ASSIGN(const struct stat sourceStatus, source.Status());
  if (const HostResult<struct stat> target = directory.StatusOf(targetEntry);
      target.Succeeded() && SameFile(target.Value(), sourceStatus)) {
    return CopyMade::SameFile;
  }

  ClearCopiesLeft(directory);
  bool unnamed = true;
  bool keptStill = false;
  Copy copy;
  for (int attempt = 1; attempt <= CopyAttempts && !keptStill; ++attempt) {
    if (!copy.name.empty()) RemoveName(directory, copy.name);
    PLATFORM_ASSIGN(copy, MakeCopy(directory, source, unnamed, keptStill, step));
  }
  PLATFORM_TRY(FinishCopy(directory, copy, targetEntry, step));
  return keptStill ? CopyMade::Copied : CopyMade::CopiedChanging;
}

}  // namespace platform
