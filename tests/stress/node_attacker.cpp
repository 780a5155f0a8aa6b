// The attacker's loop: pick a site and a decoy, make the decoy if it is not
// as it should be, swap, hold a moment (none, a yield, or up to 2 ms), and
// put things back; then tidy the site, so that runs keep finding a node to
// work in. Every call is relative to a descriptor of the attacker's own
// directories and none follows a link.
#include "stress/node_attacker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "support/privileges.hpp"

namespace stress {

namespace {

constexpr std::string_view FreshName = ".fresh";

// Returns a new O_PATH descriptor that the caller closes, or a negative value. RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS make the open fail if a component is a link or leads out of home. An empty
// directory means home itself; it is duplicated so that the caller can close the result in either
// case.
int OpenBeneath(int home, const std::string& directory) {
  if (directory.empty()) return ::fcntl(home, F_DUPFD_CLOEXEC, 0);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, home, directory.c_str(), &how, sizeof how));
}

// A short write continues from where it stopped, and an interrupted one is repeated. Zero bytes
// written counts as failure, or the loop might never end.
bool WriteAll(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Removes name in directory, a directory with everything in it.
void RemoveAll(int directory, const char* name) {
  // A plain unlinkat removes everything but a directory, for which Linux reports EISDIR. Any other
  // outcome, such as a name already gone, ends here.
  if (::unlinkat(directory, name, 0) == 0 || errno != EISDIR) return;
  const int inner = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner >= 0) {
    DIR* listing = ::fdopendir(inner);
    if (listing == nullptr) {
      ::close(inner);
    } else {
      // The names are gathered first, so that entries are not removed while the directory is still
      // being read.
      std::vector<std::string> entries;
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
      }
      for (const std::string& entry : entries) RemoveAll(::dirfd(listing), entry.c_str());
      ::closedir(listing);
    }
  }
  ::unlinkat(directory, name, AT_REMOVEDIR);
}

// O_EXCL makes this fail if the name exists in any form, a link included, so callers clear the
// name first. An error reported at close counts as failure too.
bool MakeFile(int directory, const char* name, const std::string& records) {
  const int file =
      ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file < 0) return false;
  const bool written = WriteAll(file, records);
  return ::close(file) == 0 && written;
}

// Runs in the forked child only. It keeps references to the sites, decoys, records and figures,
// which must outlive it; the figures lie in memory shared with the parent.
class Attacker {
 public:
  Attacker(int home, int stage, std::string stagePath, const std::vector<Site>& sites,
           const std::vector<Decoy>& decoys, const std::string& records, unsigned seed,
           AttackFigures& figures)
      : home_(home),
        stage_(stage),
        stagePath_(std::move(stagePath)),
        sites_(sites),
        decoys_(decoys),
        records_(records),
        random_(seed),
        figures_(figures),
        watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  int Run() {
    if (watch_ < 0) return 2;
    // Both lists need at least one entry, because size() - 1 wraps round on an empty one.
    std::uniform_int_distribution<std::size_t> site(0, sites_.size() - 1);
    std::uniform_int_distribution<std::size_t> decoy(0, decoys_.size() - 1);
    while (!figures_.stop.load()) {
      const Decoy& chosen = decoys_[decoy(random_)];
      const Site& attacked = sites_[site(random_)];
      // The directory is opened anew each round, so the attack meets whatever stands there now. If
      // it is missing or a link, the round is skipped.
      const int parent = OpenBeneath(home_, attacked.directory);
      if (parent >= 0 && Ensure(chosen)) {
        Attack(parent, attacked, chosen);
        Tidy(parent, attacked);
      }
      if (parent >= 0) ::close(parent);
      CountFifoOpens();
    }
    // Counts the events that came in after the last round's count.
    CountFifoOpens();
    return 0;
  }

 private:
  // Makes the decoy anew unless it is in the stage as it should be.
  bool Ensure(const Decoy& decoy) {
    struct stat status {};
    const char* name = decoy.name.c_str();
    if (::fstatat(stage_, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (Intact(decoy, status)) return true;
      RemoveAll(stage_, name);
    }
    switch (decoy.kind) {
      case DecoyKind::Link:
        return ::symlinkat(decoy.target.c_str(), stage_, name) == 0;
      case DecoyKind::Fifo: {
        if (::mkfifoat(stage_, name, 0666) != 0) return false;
        const std::string path = stagePath_ + "/" + decoy.name;
        // inotify_add_watch takes a path, hence stagePath_. The watch belongs to the inode, not
        // the name, so it still reports opens after the FIFO is swapped into a site.
        return ::inotify_add_watch(watch_, path.c_str(),
                                   IN_OPEN | IN_ACCESS | IN_MODIFY | IN_DONT_FOLLOW) >= 0;
      }
      case DecoyKind::Directory:
        return ::mkdirat(stage_, name, 0755) == 0;
      case DecoyKind::Node:
        return MakeNode(name);
      case DecoyKind::File:
        return MakeFile(stage_, name, records_);
    }
    return false;
  }

  // A node directory of the attacker's own: name/NWORK/EVENTS.DAT.
  bool MakeNode(const char* name) {
    if (::mkdirat(stage_, name, 0755) != 0) return false;
    const int node = ::openat(stage_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) return false;
    int work = -1;
    if (::mkdirat(node, "NWORK", 0755) == 0) {
      work = ::openat(node, "NWORK", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const bool made = work >= 0 && MakeFile(work, "EVENTS.DAT", records_);
    if (work >= 0) ::close(work);
    ::close(node);
    return made;
  }

  // Only a link is compared by content. For the other kinds the file type decides, so a File decoy
  // whose bytes have changed is used again.
  bool Intact(const Decoy& decoy, const struct stat& status) const {
    switch (decoy.kind) {
      case DecoyKind::Link: {
        if (!S_ISLNK(status.st_mode)) return false;
        std::array<char, 4096> target{};
        const ssize_t length =
            ::readlinkat(stage_, decoy.name.c_str(), target.data(), target.size());
        return length >= 0 &&
               std::string_view(target.data(), static_cast<std::size_t>(length)) == decoy.target;
      }
      case DecoyKind::Fifo:
        return S_ISFIFO(status.st_mode);
      case DecoyKind::Directory:
      case DecoyKind::Node:
        return S_ISDIR(status.st_mode);
      case DecoyKind::File:
        return S_ISREG(status.st_mode);
    }
    return false;
  }

  // Of the six equally likely draws, 0 returns at once, 1 yields and 2 to 5 sleep, so two thirds
  // of the holds sleep, for 20, 100, 500 or 2000 microseconds.
  void Hold() {
    std::uniform_int_distribution<int> kind(0, 5);
    switch (kind(random_)) {
      case 0:
        return;
      case 1:
        ::sched_yield();
        return;
      default: {
        static constexpr std::array<int, 4> Micros{20, 100, 500, 2000};
        std::uniform_int_distribution<std::size_t> pick(0, Micros.size() - 1);
        std::this_thread::sleep_for(std::chrono::microseconds(Micros[pick(random_)]));
      }
    }
  }

  // Tries up to three ways in turn: rename the decoy over the name, exchange the two, or plant the
  // decoy where the name is absent. At most one of the figures goes up per call.
  void Attack(int parent, const Site& site, const Decoy& decoy) {
    const char* name = site.name.c_str();
    const char* decoyName = decoy.name.c_str();
    std::bernoulli_distribution replace(0.25);
    // Tried in about a quarter of the rounds on these two kinds. The rename destroys what was
    // there and uses up the decoy, which Ensure makes again when it is next chosen. Where it
    // fails, as with a directory over a regular file, the exchange below is tried instead.
    if ((site.kind == SiteKind::File || site.kind == SiteKind::Volatile) && replace(random_) &&
        ::renameat(stage_, decoyName, parent, name) == 0) {
      ++figures_.replaced;
      Hold();
      if (site.kind == SiteKind::File) PutFileBack(parent, name);
      return;
    }
    // The exchange is atomic and needs both names to exist, but they may be of different types.
    // The name is therefore never absent during the swap, and the original waits in the stage
    // under the decoy's name.
    if (::syscall(SYS_renameat2, stage_, decoyName, parent, name, RENAME_EXCHANGE) == 0) {
      ++figures_.swaps;
      Hold();
      ::syscall(SYS_renameat2, stage_, decoyName, parent, name, RENAME_EXCHANGE);
      return;
    }
    // ENOENT here comes from the exchange: the volatile name does not exist at this moment.
    // RENAME_NOREPLACE then refuses if a run creates the name in between, so the run's file is not
    // overwritten.
    if (errno == ENOENT && site.kind == SiteKind::Volatile &&
        ::syscall(SYS_renameat2, stage_, decoyName, parent, name, RENAME_NOREPLACE) == 0) {
      ++figures_.planted;
      Hold();
      ::syscall(SYS_renameat2, parent, name, stage_, decoyName, RENAME_NOREPLACE);
    }
  }

  // A regular file with the records in name's place, whatever is there.
  void PutFileBack(int parent, const char* name) {
    // A leftover from an earlier failed attempt would make the O_EXCL creation in MakeFile fail.
    RemoveAll(stage_, FreshName.data());
    if (!MakeFile(stage_, FreshName.data(), records_)) return;
    if (::renameat(stage_, FreshName.data(), parent, name) == 0) return;
    // A regular file cannot be renamed over a directory, so whatever blocks the name is removed
    // before the second try.
    RemoveAll(parent, name);
    ::renameat(stage_, FreshName.data(), parent, name);
  }

  // What a swap could not put back: a run renamed or removed the decoy meanwhile.
  void Tidy(int parent, const Site& site) {
    // A volatile name may be absent or a regular file, so only other types are removed. A File
    // site must hold a regular file and gets a new one if it does not. Other sites are left as
    // they are.
    struct stat status {};
    const char* name = site.name.c_str();
    const bool found = ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (site.kind == SiteKind::Volatile && found && !S_ISREG(status.st_mode)) {
      RemoveAll(parent, name);
    } else if (site.kind == SiteKind::File && (!found || !S_ISREG(status.st_mode))) {
      PutFileBack(parent, name);
    }
  }

  void CountFifoOpens() {
    // The buffer is aligned because events are read from it in place.
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t got = ::read(watch_, buffer.data(), buffer.size());
      // The descriptor is non-blocking, so an empty queue gives an error instead of a wait, and
      // the loop ends.
      if (got <= 0) return;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        // Events vary in length: a fixed header, then len bytes of name.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Skips events the kernel adds unasked, such as IN_IGNORED when a watched FIFO is deleted.
        // One visitor may count more than once, for instance for opening and then reading.
        if ((event->mask & (IN_OPEN | IN_ACCESS | IN_MODIFY)) != 0) ++figures_.fifoOpens;
      }
    }
  }

  int home_;
  int stage_;
  std::string stagePath_;
  const std::vector<Site>& sites_;
  const std::vector<Decoy>& decoys_;
  const std::string& records_;
  std::mt19937 random_;
  AttackFigures& figures_;
  int watch_;
};

}  // namespace

NodeAttacker::NodeAttacker(const std::filesystem::path& home, const std::string& stage,
                           const std::vector<Site>& sites, const std::vector<Decoy>& decoys,
                           const std::string& records, unsigned seed) {
  // The mapping must exist before the fork, so that the child's counts reach the parent and the
  // parent's stop flag reaches the child.
  void* shared = ::mmap(nullptr, sizeof(AttackFigures), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  figures_ = new (shared) AttackFigures;
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ != 0) return;
  // Rights are dropped before any directory is opened, so the child does all its work as the
  // unprivileged user. It leaves by _exit on every path and so never returns into the test: 126 if
  // dropping fails, 3 if a directory cannot be opened, otherwise Run's result.
  if (testsupport::IsRoot() && testsupport::DropPrivileges() != testsupport::DropStep::None) {
    ::_exit(126);
  }
  const int homeDescriptor = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int stageDescriptor = OpenBeneath(homeDescriptor, stage);
  if (homeDescriptor < 0 || stageDescriptor < 0) ::_exit(3);
  Attacker attacker(homeDescriptor, stageDescriptor, (home / stage).string(), sites, decoys,
                    records, seed, *figures_);
  ::_exit(attacker.Run());
}

// Waits for the child once and keeps its status, so a later call, such as the destructor's,
// returns the same value. Death by a signal gives 128 plus its number: 137 for SIGKILL, which is
// 9.
int NodeAttacker::Stop() {
  if (pid_ > 0 && status_ < 0) {
    figures_->stop.store(true);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

// Stop comes first because it sets the flag inside the mapping that is released here.
NodeAttacker::~NodeAttacker() {
  Stop();
  if (figures_ != nullptr) {
    figures_->~AttackFigures();
    ::munmap(figures_, sizeof(AttackFigures));
  }
}

}  // namespace stress
