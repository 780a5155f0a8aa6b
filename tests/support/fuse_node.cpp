// Test support: the FUSE node's protocol, its record, scripts and holds.
//
// One thread reads the requests. Each is described as an Operation; one
// that a hold matches is put aside unanswered (the kernel accepts answers in
// any order, by the request's number) and answered when the test releases
// it; every other is answered at once: the scripts that match it run, then
// the operation is done on the live inodes, recorded and answered. Every
// change an operation makes goes through Record, which applies it and logs
// it for the power cut.
#include "support/fuse_node.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testsupport::fuse {

namespace {

// Copies the object's raw bytes to the end of out, so T has to be one of the kernel's plain
// structures. Successive calls lay structures end to end, which is how the answer to a CREATE
// comes to hold an entry followed by an open result.
template <typename T>
void Append(std::vector<char>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Copies the structure out with memcpy instead of casting the pointer, because a payload inside a
// byte vector need not be aligned for T. The caller must know that at least sizeof(T) bytes follow
// payload; nothing here checks the length.
template <typename T>
T ReadAs(const char* payload) {
  T value{};
  std::memcpy(&value, payload, sizeof value);
  return value;
}

// The file type bits of st_mode, which Perform joins with the permission bits an inode keeps on
// their own. The return after the switch covers a value outside the enumeration.
mode_t TypeBits(Type type) {
  switch (type) {
    case Type::Directory:
      return S_IFDIR;
    case Type::File:
      return S_IFREG;
    case Type::Symlink:
      return S_IFLNK;
    case Type::Fifo:
      return S_IFIFO;
    case Type::CharDevice:
      return S_IFCHR;
  }
  return S_IFREG;
}

// The same types as directory listings name them: DT_ constants, which are not the S_IF bits of
// TypeBits and cannot stand in for them.
unsigned char DirentType(Type type) {
  switch (type) {
    case Type::Directory:
      return DT_DIR;
    case Type::File:
      return DT_REG;
    case Type::Symlink:
      return DT_LNK;
    case Type::Fifo:
      return DT_FIFO;
    case Type::CharDevice:
      return DT_CHR;
  }
  return DT_UNKNOWN;
}

// Both rename opcodes give Kind::Rename, so a match on the kind catches either; Operation::flags
// tells a plain rename from one that exchanges or refuses to replace. INIT and the FORGET requests
// are dealt with in Take before they could get here.
Kind KindOf(std::uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP:
      return Kind::Lookup;
    case FUSE_GETATTR:
      return Kind::GetAttr;
    case FUSE_SETATTR:
      return Kind::SetAttr;
    case FUSE_OPEN:
      return Kind::Open;
    case FUSE_OPENDIR:
      return Kind::OpenDir;
    case FUSE_READDIR:
      return Kind::ReadDir;
    case FUSE_RELEASE:
      return Kind::Release;
    case FUSE_RELEASEDIR:
      return Kind::ReleaseDir;
    case FUSE_READ:
      return Kind::Read;
    case FUSE_WRITE:
      return Kind::Write;
    case FUSE_CREATE:
      return Kind::Create;
    case FUSE_MKNOD:
      return Kind::MakeNode;
    case FUSE_MKDIR:
      return Kind::MakeDirectory;
    case FUSE_UNLINK:
      return Kind::Unlink;
    case FUSE_RMDIR:
      return Kind::RemoveDirectory;
    case FUSE_RENAME:
    case FUSE_RENAME2:
      return Kind::Rename;
    case FUSE_LINK:
      return Kind::Link;
    case FUSE_SYMLINK:
      return Kind::Symlink;
    case FUSE_READLINK:
      return Kind::ReadLink;
    case FUSE_FSYNC:
      return Kind::Fsync;
    case FUSE_FSYNCDIR:
      return Kind::FsyncDir;
    case FUSE_FLUSH:
      return Kind::Flush;
    case FUSE_STATFS:
      return Kind::StatFs;
    case FUSE_ACCESS:
      return Kind::Access;
    case FUSE_GETXATTR:
      return Kind::GetXattr;
    case FUSE_LISTXATTR:
      return Kind::ListXattr;
    case FUSE_SETXATTR:
      return Kind::SetXattr;
    case FUSE_REMOVEXATTR:
      return Kind::RemoveXattr;
    case FUSE_LSEEK:
      return Kind::Seek;
    case FUSE_FALLOCATE:
      return Kind::Allocate;
    case FUSE_COPY_FILE_RANGE:
      return Kind::CopyRange;
    case FUSE_IOCTL:
      return Kind::Ioctl;
    case FUSE_POLL:
      return Kind::Poll;
    case FUSE_TMPFILE:
      return Kind::TmpFile;
    case FUSE_INTERRUPT:
      return Kind::Interrupt;
    case FUSE_DESTROY:
      return Kind::Destroy;
    default:
      return Kind::Other;
  }
}

// The size of the fixed part before the names of a request that carries names.
std::size_t NamesAt(std::uint32_t opcode) {
  // The names start right behind the opcode's own structure, so the two renames must be told
  // apart: fuse_rename_in is 8 bytes, fuse_rename2_in 16 with its flags and padding. LOOKUP,
  // UNLINK, RMDIR and SYMLINK have no fixed part and start with the name, hence the 0.
  switch (opcode) {
    case FUSE_CREATE:
      return sizeof(fuse_create_in);
    case FUSE_MKNOD:
      return sizeof(fuse_mknod_in);
    case FUSE_MKDIR:
      return sizeof(fuse_mkdir_in);
    case FUSE_RENAME:
      return sizeof(fuse_rename_in);
    case FUSE_RENAME2:
      return sizeof(fuse_rename2_in);
    case FUSE_LINK:
      return sizeof(fuse_link_in);
    case FUSE_GETXATTR:
      return sizeof(fuse_getxattr_in);
    default:
      return 0;
  }
}

}  // namespace

const char* KindName(Kind kind) {
  static constexpr const char* Names[] = {
      "LOOKUP",          "GETATTR",  "SETATTR",     "OPEN",     "OPENDIR",
      "READDIR",         "RELEASE",  "RELEASEDIR",  "READ",     "WRITE",
      "CREATE",          "MKNOD",    "MKDIR",       "UNLINK",   "RMDIR",
      "RENAME",          "LINK",     "SYMLINK",     "READLINK", "FSYNC",
      "FSYNCDIR",        "FLUSH",    "STATFS",      "ACCESS",   "GETXATTR",
      "LISTXATTR",       "SETXATTR", "REMOVEXATTR", "LSEEK",    "FALLOCATE",
      "COPY_FILE_RANGE", "IOCTL",    "POLL",        "TMPFILE",  "INTERRUPT",
      "DESTROY",         "OTHER"};
  // Catches a Kind added without a name, or the reverse. It compares the counts only: the names
  // must also stand in the order of the enumeration, since the kind's value is the index.
  static_assert(std::size(Names) == static_cast<std::size_t>(Kind::Other) + 1);
  return Names[static_cast<int>(kind)];
}

// The match holds its own copies of kind and path, so it stays usable after the caller's strings
// are gone. The path is compared as a whole, with no patterns and no match on parent directories.
Match Is(Kind kind, const std::string& path) {
  return [kind, path](const Operation& operation) {
    return operation.kind == kind && operation.path == path;
  };
}

// A request as read from the device.
struct FuseNode::Request {
  // The whole message, header first. The request owns its bytes because a held one outlives the
  // read buffer, which Serve fills again for the next request.
  std::vector<char> bytes;
  [[nodiscard]] fuse_in_header Header() const { return ReadAs<fuse_in_header>(bytes.data()); }
  [[nodiscard]] const char* Payload() const { return bytes.data() + sizeof(fuse_in_header); }
  /// The first name after the fixed part, and the second.
  [[nodiscard]] std::string Name() const { return {Payload() + NamesAt(Header().opcode)}; }
  // The names are NUL-terminated and follow each other directly. For a SYMLINK payload of "new",
  // NUL, "target", NUL the first name is 3 long, so the second starts at 3 + 1 = 4. Valid only for
  // the renames and SYMLINK, which carry two names.
  [[nodiscard]] std::string SecondName() const {
    const char* first = Payload() + NamesAt(Header().opcode);
    return {first + std::strlen(first) + 1};
  }
};

// left counts the requests still to be caught and held those caught so far. held does not go down
// on release, so WaitHeld gives the same answer before and after it. requests keeps the unanswered
// ones in order of arrival.
struct FuseNode::HoldState {
  Match match;
  int left = 0;
  int held = 0;
  bool released = false;
  std::vector<Request> requests;
};

// Gives the reason a node cannot be mounted here, so that a test can skip itself; the constructor
// would throw instead.
std::string FuseNode::Unavailable() {
  if (::geteuid() != 0) return "needs root: mounting a FUSE file system";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "needs root: /dev/fuse is missing";
  return {};
}

FuseNode::FuseNode(std::filesystem::path mountPoint, const Tree& tree, uid_t mountedBy)
    : mountPoint_(std::move(mountPoint)) {
  live_ = Store::FromTree(tree, Now());
  // A copy taken before any request is served: the starting point from which StatesAfterCut
  // replays the logged changes. live_ moves on, this one does not.
  atMount_ = live_;
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) throw std::runtime_error(std::string("open /dev/fuse: ") + std::strerror(errno));
  const Inode* root = live_.Find(Store::Root);
  char rootMode[16];
  // The kernel wants the root's type and permissions in octal: a root of mode 0755 gives "40755".
  std::snprintf(rootMode, sizeof rootMode, "%o", S_IFDIR | root->mode);
  const std::string user = std::to_string(mountedBy);
  // allow_other lets users other than the mounting one in, so a program under test may run under
  // another uid. default_permissions has the kernel check owner, group and mode itself from the
  // attributes we report, which is why Perform has no permission checks.
  const std::string options = "fd=" + std::to_string(device_) + ",rootmode=" + rootMode +
                              ",user_id=" + user + ",group_id=" + user +
                              ",allow_other,default_permissions";
  if (::mount("eventswitch-test", mountPoint_.c_str(), "fuse", MS_NOSUID, options.c_str()) != 0) {
    // Kept before close, which may overwrite errno. The device is closed by hand because the
    // destructor does not run for an object whose constructor throws.
    const int error = errno;
    ::close(device_);
    throw std::runtime_error("mount fuse on " + mountPoint_.string() + ": " + std::strerror(error));
  }
  // Started last, when the members it uses are set and nothing after it can throw; a joinable
  // thread destroyed during a throw would end the process. Requests made before it runs wait in
  // the device's queue.
  server_ = std::thread([this] { Serve(); });
}

// Ends in a fixed order: answer what is held, unmount, wait for the server, join it, close the
// device. A process blocked on a held request would otherwise keep the mount in use. The device is
// closed last because the server still polls and reads it until the join.
FuseNode::~FuseNode() {
  {
    // Release takes the same lock again on this thread, which the recursive mutex allows. Keeping
    // it over the loop stops the server from putting another request aside between two releases.
    const std::lock_guard<std::recursive_mutex> held(lock_);
    for (std::size_t i = 0; i < holds_.size(); ++i) Release(static_cast<int>(i));
  }
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  {
    // The server sees the end once nothing uses the mount; a process still
    // inside is cut off when the device closes.
    std::unique_lock<std::recursive_mutex> held(lock_);
    // A lazy unmount ends the connection only when the last user leaves. After two seconds without
    // that, stopping_ is set, and the server sees it at its next wake, at most about 100 ms later
    // when idle.
    if (!changed_.wait_for(held, std::chrono::seconds(2), [this] { return serverEnded_; })) {
      stopping_ = true;
    }
  }
  server_.join();
  ::close(device_);
}

std::int64_t FuseNode::Now() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds in one number: 2 s and 5 ns give 2,000,000,005. The attributes answer splits it
  // again by division and remainder.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The server thread's loop: wait, read one whole request, hand it to Take. It holds no lock while
// waiting, so tests can change the tree and release holds in the meantime.
void FuseNode::Serve() {
  // Room for the largest write request.
  std::vector<char> buffer((1 << 16) + 4096);
  for (;;) {
    pollfd ready{device_, POLLIN, 0};
    // The 100 ms limit is there for stopping_: a read that blocked for good would never come back
    // to look at it.
    const int polled = ::poll(&ready, 1, 100);
    if (stopping_) break;
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t got = ::read(device_, buffer.data(), buffer.size());
    // ENOENT means that the request was withdrawn before it could be read, for instance because
    // its caller was killed. The connection goes on, so this is no reason to end.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (got <= 0) break;  // ENODEV once unmounted
    Take(std::vector<char>(buffer.begin(), buffer.begin() + got));
  }
  const std::lock_guard<std::recursive_mutex> held(lock_);
  // Set on every way out of the loop, under the lock, so the destructor's wait cannot miss it
  // between its test and its sleep.
  serverEnded_ = true;
  changed_.notify_all();
}

// Sends header and body in a single write, as the device takes one complete answer per write.
// error is a positive errno and goes out negated; with an error the body is dropped and the length
// covers the header alone, so Perform may leave a half-built body behind.
void FuseNode::Reply(std::uint64_t unique, int error, const std::vector<char>& body) {
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? body.size() : 0));
  out.error = -error;
  out.unique = unique;
  std::vector<char> reply;
  Append(reply, out);
  if (error == 0) reply.insert(reply.end(), body.begin(), body.end());
  // A request the kernel has meanwhile given up on is refused with ENOENT; nothing to do then.
  [[maybe_unused]] const ssize_t written = ::write(device_, reply.data(), reply.size());
}

// Sorts one request: forgets are dropped, INIT is answered directly, and the rest is either put
// aside by a hold or answered. Forgets and INIT never become operations, so they use no sequence
// number and no script or hold sees them.
void FuseNode::Take(std::vector<char> bytes) {
  Request request{std::move(bytes)};
  const fuse_in_header in = request.Header();
  if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) return;  // no answer expected
  if (in.opcode == FUSE_INIT) {
    const auto init = ReadAs<fuse_init_in>(request.Payload());
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    // The lower of the two minor versions, so neither side uses a structure the other does not
    // know. No optional feature flags are set in the answer; one effect is that an open with
    // O_TRUNC reaches us as an open and a SETATTR of the size.
    out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = init.max_readahead;
    out.max_background = 16;
    out.congestion_threshold = 12;
    // 64 KiB, tied to the buffer in Serve, which has this much plus 4096 bytes for the headers.
    // Raising one without the other would make large writes unreadable.
    out.max_write = 1 << 16;
    out.time_gran = 1;
    std::vector<char> body;
    Append(body, out);
    Reply(in.unique, 0, body);
    return;
  }
  const std::lock_guard<std::recursive_mutex> held(lock_);
  Operation operation;
  // This description serves only to match holds. Answer makes a fresh one, because paths may have
  // changed by the time a held request is answered.
  Describe(request, operation);
  for (HoldState& hold : holds_) {
    // The first hold in order of creation that still has room takes the request; once it is used
    // up or released, later holds get their turn. A negative count is not zero and only moves
    // further away, so such a hold catches until released.
    if (hold.released || hold.left == 0 || !hold.match(operation)) continue;
    --hold.left;
    ++hold.held;
    hold.requests.push_back(std::move(request));
    changed_.notify_all();
    return;
  }
  Answer(request);
}

// Fills the operation from the request and the live tree without changing either. For requests
// that name something in a directory, path is directory plus name; for the others it is the path
// the inode keeps. "?" stands for an inode number the tree does not know.
void FuseNode::Describe(const Request& request, Operation& operation) const {
  const fuse_in_header in = request.Header();
  const char* payload = request.Payload();
  operation.opcode = in.opcode;
  operation.kind = KindOf(in.opcode);
  operation.pid = static_cast<pid_t>(in.pid);
  operation.uid = in.uid;
  operation.gid = in.gid;
  const Inode* node = live_.Find(in.nodeid);
  const std::string nodePath = node != nullptr ? node->path : "?";
  operation.path = nodePath;
  switch (in.opcode) {
    case FUSE_LOOKUP:
    case FUSE_UNLINK:
    case FUSE_RMDIR:
    case FUSE_SYMLINK:
    case FUSE_LINK:
    case FUSE_CREATE:
    case FUSE_MKNOD:
    case FUSE_MKDIR:
      operation.path = JoinPath(nodePath, request.Name());
      break;
    case FUSE_RENAME:
    case FUSE_RENAME2: {
      // Good for both opcodes, since each structure begins with newdir. The flags exist in the
      // longer one only, so they are read for RENAME2 alone.
      const auto rename = ReadAs<fuse_rename_in>(payload);
      const Inode* to = live_.Find(rename.newdir);
      operation.path = JoinPath(nodePath, request.Name());
      operation.target = JoinPath(to != nullptr ? to->path : "?", request.SecondName());
      if (in.opcode == FUSE_RENAME2) operation.flags = ReadAs<fuse_rename2_in>(payload).flags;
      break;
    }
    default:
      break;
  }
  switch (in.opcode) {
    case FUSE_LINK: {
      // For a link, path is the new name and target the existing file. For a symlink, below,
      // target is the text stored in the link, not a path resolved in the node.
      const Inode* linked = live_.Find(ReadAs<fuse_link_in>(payload).oldnodeid);
      operation.target = linked != nullptr ? linked->path : "?";
      break;
    }
    case FUSE_SYMLINK:
      operation.target = request.SecondName();
      break;
    case FUSE_CREATE: {
      const auto create = ReadAs<fuse_create_in>(payload);
      operation.flags = create.flags;
      operation.mode = create.mode;
      break;
    }
    case FUSE_MKNOD:
      operation.mode = ReadAs<fuse_mknod_in>(payload).mode;
      break;
    case FUSE_MKDIR:
      operation.mode = ReadAs<fuse_mkdir_in>(payload).mode;
      break;
    case FUSE_OPEN:
    case FUSE_OPENDIR:
      operation.flags = ReadAs<fuse_open_in>(payload).flags;
      break;
    case FUSE_READ:
    case FUSE_READDIR: {
      const auto read = ReadAs<fuse_read_in>(payload);
      operation.offset = read.offset;
      operation.size = read.size;
      break;
    }
    case FUSE_WRITE: {
      const auto write = ReadAs<fuse_write_in>(payload);
      operation.offset = write.offset;
      operation.size = write.size;
      // A length is given because written data may contain NUL bytes; a plain string construction
      // would stop at the first.
      operation.data.assign(payload + sizeof(fuse_write_in), write.size);
      break;
    }
    case FUSE_SETATTR: {
      const auto change = ReadAs<fuse_setattr_in>(payload);
      // flags holds the mask of the attributes being set. size and mode are copied whether or not
      // their bits are in it, so a match has to test FATTR_SIZE or FATTR_MODE before it relies on
      // them.
      operation.flags = change.valid;
      operation.size = change.size;
      operation.mode = change.mode;
      break;
    }
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      operation.flags = ReadAs<fuse_fsync_in>(payload).fsync_flags;
      break;
    default:
      break;
  }
}

// Applied first and logged second, as the push moves the change away. The log keeps the order in
// which changes were made, and the power cut works from that order.
void FuseNode::Record(Change change) {
  live_.Apply(change, Now());
  changes_.push_back(std::move(change));
}

// Runs with lock_ held by Take or Release, on the thread of whichever called it. Sequence numbers
// are given here and not on arrival, so a held request is numbered, scripted and recorded at the
// time of its release.
void FuseNode::Answer(Request& request) {
  const fuse_in_header in = request.Header();
  Operation operation;
  Describe(request, operation);
  operation.sequence = sequence_++;
  int error = 0;
  // The size is read anew each round, so a script added by another one still runs for this
  // operation if it matches. The first error ends the loop: later scripts are skipped and the
  // operation is not performed, but it is recorded with that error.
  for (std::size_t i = 0; i < scripts_.size() && error == 0; ++i) {
    // Copied: a script may add scripts.
    const Script script = scripts_[i];
    if (script.match(operation)) error = script.action(operation);
  }
  std::vector<char> body;
  if (error == 0) error = Perform(request, operation, body);
  operation.result = error;
  // Recorded after Perform, so a shortened write appears with the bytes that were stored. A
  // waiting test is notified before the reply is sent but needs lock_ to go on, so it continues
  // only after the reply.
  record_.push_back(operation);
  changed_.notify_all();
  // An interrupt is a notice about another request and gets no answer of its own.
  if (in.opcode != FUSE_INTERRUPT) Reply(in.unique, error, body);
}

// Does the operation on live_ and builds the answer in body; returns 0 or a positive errno. Checks
// come before Record in each case, so a refused operation leaves no change in the log.
int FuseNode::Perform(Request& request, Operation& operation, std::vector<char>& body) {
  const fuse_in_header in = request.Header();
  const char* payload = request.Payload();
  const std::uint64_t sequence = operation.sequence;
  // The number must belong to a live inode, as the result of Find is used unchecked. A directory's
  // link count is worked out, not stored: 2 for itself and one for each subdirectory, so three
  // subdirectories and two files give 5.
  auto attributes = [&](std::uint64_t number) {
    const Inode* inode = live_.Find(number);
    fuse_attr attr{};
    attr.ino = number;
    attr.mode = TypeBits(inode->type) | inode->mode;
    attr.nlink = inode->links;
    if (inode->type == Type::Directory) {
      attr.nlink = 2;
      for (const auto& [name, child] : inode->entries) {
        const Inode* entry = live_.Find(child);
        if (entry != nullptr && entry->type == Type::Directory) ++attr.nlink;
      }
    }
    attr.size = inode->type == Type::Directory ? 4096 : inode->bytes.size();
    // Rounded up to units of 512 bytes: 1000 bytes give 1511 / 512 = 2 blocks, and a directory's
    // 4096 give 8.
    attr.blocks = (attr.size + 511) / 512;
    attr.blksize = 4096;
    attr.uid = inode->owner;
    attr.gid = inode->group;
    attr.rdev = static_cast<std::uint32_t>(inode->device);
    attr.atime = attr.mtime = attr.ctime =
        static_cast<std::uint64_t>(inode->modified / 1'000'000'000);
    attr.atimensec = attr.mtimensec = attr.ctimensec =
        static_cast<std::uint32_t>(inode->modified % 1'000'000'000);
    return attr;
  };
  auto entryOut = [&](std::uint64_t number) {
    // The validity times stay zero, so the kernel does not rely on cached names or attributes and
    // asks again. The record and scripts such as AnswerLookup depend on those repeated lookups.
    fuse_entry_out out{};
    out.nodeid = number;
    out.attr = attributes(number);
    Append(body, out);
  };
  auto openOut = [&](std::uint32_t flags) {
    fuse_open_out out{};
    out.fh = in.nodeid;
    out.open_flags = flags;
    Append(body, out);
  };
  Inode* node = live_.Find(in.nodeid);
  // These three concern the connection or the file system as a whole and need no inode. Past this
  // point the other cases may use node without a test.
  if (node == nullptr && in.opcode != FUSE_INTERRUPT && in.opcode != FUSE_DESTROY &&
      in.opcode != FUSE_STATFS) {
    return ENOENT;
  }
  // 0 stands for no entry. The same convention is used in edits, where a name given the number 0
  // is removed.
  auto directoryEntry = [&](const std::string& name) -> std::uint64_t {
    const auto found = node->entries.find(name);
    return found == node->entries.end() ? 0 : found->second;
  };
  // A new inode under name in the node's directory, owned by the caller.
  auto make = [&](const std::string& name, Type type, mode_t mode, dev_t device,
                  std::string bytes) -> int {
    if (node->type != Type::Directory) return ENOTDIR;
    if (directoryEntry(name) != 0) return EEXIST;
    const std::uint64_t number = live_.NextNumber();
    // The mask drops the type bits that CREATE and MKNOD send along with the mode; the type is
    // kept separately.
    Inode made{type,  std::move(bytes),          mode & 07777, in.uid, in.gid, device, {}, 0,
               Now(), JoinPath(node->path, name)};
    Change change;
    change.what = Change::What::Entries;
    change.sequence = sequence;
    // The inode and its name form one change. entryOut has to wait until after Record, because
    // before it the number is not in live_.
    change.born.emplace_back(number, made);
    change.edits.push_back({in.nodeid, name, number});
    Record(std::move(change));
    entryOut(number);
    return 0;
  };

  switch (in.opcode) {
    case FUSE_LOOKUP: {
      if (node->type != Type::Directory) return ENOTDIR;
      const std::uint64_t found = directoryEntry(request.Name());
      if (found == 0) return ENOENT;
      // An inode keeps a single path, used to describe requests that carry only a number. A file
      // with two hard links is therefore described by the name it was last looked up under.
      live_.Find(found)->path = JoinPath(node->path, request.Name());
      entryOut(found);
      return 0;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attributes(in.nodeid);
      Append(body, out);
      return 0;
    }
    case FUSE_SETATTR: {
      const auto set = ReadAs<fuse_setattr_in>(payload);
      // Size and ownership or mode can arrive in one request. They are logged as two changes with
      // the same sequence number, the size first.
      if ((set.valid & FATTR_SIZE) != 0) {
        if (node->type == Type::Directory) return EISDIR;
        if (node->type != Type::File) return EINVAL;
        Change resize;
        resize.what = Change::What::Resize;
        resize.sequence = sequence;
        resize.inode = in.nodeid;
        resize.size = set.size;
        Record(std::move(resize));
      }
      if ((set.valid & (FATTR_MODE | FATTR_UID | FATTR_GID)) != 0) {
        Change attributesSet;
        attributesSet.what = Change::What::Attributes;
        attributesSet.sequence = sequence;
        attributesSet.inode = in.nodeid;
        if ((set.valid & FATTR_MODE) != 0) attributesSet.mode = set.mode & 07777;
        if ((set.valid & FATTR_UID) != 0) attributesSet.owner = set.uid;
        if ((set.valid & FATTR_GID) != 0) attributesSet.group = set.gid;
        Record(std::move(attributesSet));
      }
      if ((set.valid & FATTR_MTIME) != 0) node->modified = Now();
      fuse_attr_out out{};
      out.attr = attributes(in.nodeid);
      Append(body, out);
      return 0;
    }
    case FUSE_OPEN:
      if (node->type != Type::File) return node->type == Type::Directory ? EISDIR : EACCES;
      // Direct I/O keeps the page cache out of the way: reads and writes come here as the program
      // makes them, and a short count goes back to it unchanged.
      openOut(FOPEN_DIRECT_IO);
      return 0;
    case FUSE_OPENDIR:
      if (node->type != Type::Directory) return ENOTDIR;
      openOut(0);
      return 0;
    case FUSE_READDIR: {
      const auto read = ReadAs<fuse_read_in>(payload);
      std::vector<std::pair<std::string, std::uint64_t>> entries{{".", in.nodeid},
                                                                 {"..", Store::Root}};
      for (const auto& [name, child] : node->entries) entries.emplace_back(name, child);
      // The offset is a position in this list, and each entry carries i + 1 as the place to
      // resume. With 5 entries and room for 3, the next call comes with offset 3; at offset 5 the
      // body stays empty, which ends the listing.
      for (std::size_t i = read.offset; i < entries.size(); ++i) {
        const auto& [name, number] = entries[i];
        const Inode* entry = live_.Find(number);
        fuse_dirent dirent{};
        dirent.ino = number;
        dirent.off = i + 1;
        dirent.namelen = static_cast<std::uint32_t>(name.size());
        dirent.type =
            entry != nullptr ? DirentType(entry->type) : static_cast<unsigned char>(DT_UNKNOWN);
        // Records are padded to 8 bytes: the fixed part is 24, so a name of 3 letters takes 27,
        // rounded up to 32. An entry that does not fit whole is left for the next call.
        const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (body.size() + size > read.size) break;
        const std::size_t start = body.size();
        body.resize(start + size, '\0');
        std::memcpy(body.data() + start, &dirent, FUSE_NAME_OFFSET);
        std::memcpy(body.data() + start + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      return 0;
    }
    case FUSE_READ: {
      const auto read = ReadAs<fuse_read_in>(payload);
      // At or past the end the body stays empty, which the reader sees as end of file. With 10
      // bytes stored, a read of 100 at offset 8 gives 2.
      if (read.offset < node->bytes.size()) {
        const std::size_t count =
            std::min<std::size_t>(read.size, node->bytes.size() - read.offset);
        body.assign(node->bytes.begin() + static_cast<std::ptrdiff_t>(read.offset),
                    node->bytes.begin() + static_cast<std::ptrdiff_t>(read.offset + count));
      }
      return 0;
    }
    case FUSE_WRITE: {
      if (node->type != Type::File) return EINVAL;
      for (const ShortWriting& shortWrite : shortWrites_) {
        // If several rules match, the smallest limit wins, since each one only cuts further. A
        // write of 100 bytes with a limit of 10 stores, records and reports 10, so the program has
        // to write the remaining 90 itself.
        if (shortWrite.match(operation) && shortWrite.stored < operation.data.size()) {
          operation.data.resize(shortWrite.stored);
          operation.size = shortWrite.stored;
        }
      }
      Change write;
      write.what = Change::What::Write;
      write.sequence = sequence;
      write.inode = in.nodeid;
      write.offset = operation.offset;
      write.bytes = operation.data;
      Record(std::move(write));
      fuse_write_out out{};
      out.size = static_cast<std::uint32_t>(operation.size);
      Append(body, out);
      return 0;
    }
    case FUSE_CREATE: {
      const auto create = ReadAs<fuse_create_in>(payload);
      // make has already put the entry into body; openOut adds the open result behind it, in the
      // order the kernel expects for CREATE.
      if (const int error = make(request.Name(), Type::File, create.mode, 0, {}); error != 0) {
        return error;
      }
      openOut(FOPEN_DIRECT_IO);
      return 0;
    }
    case FUSE_MKNOD: {
      const auto mknod = ReadAs<fuse_mknod_in>(payload);
      Type type = Type::File;
      switch (mknod.mode & S_IFMT) {
        case S_IFREG:
          type = Type::File;
          break;
        case S_IFIFO:
          type = Type::Fifo;
          break;
        case S_IFCHR:
          type = Type::CharDevice;
          break;
        default:
          return EPERM;
      }
      return make(request.Name(), type, mknod.mode, mknod.rdev, {});
    }
    case FUSE_MKDIR:
      return make(request.Name(), Type::Directory, ReadAs<fuse_mkdir_in>(payload).mode, 0, {});
    case FUSE_SYMLINK:
      return make(request.Name(), Type::Symlink, 0777, 0, request.SecondName());
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
      if (node->type != Type::Directory) return ENOTDIR;
      const std::uint64_t found = directoryEntry(request.Name());
      if (found == 0) return ENOENT;
      // The two calls refuse each other's targets: unlink a directory, rmdir anything else or a
      // directory that still has entries. The edit that removes the name is the same for both.
      const Inode* entry = live_.Find(found);
      if (in.opcode == FUSE_UNLINK && entry->type == Type::Directory) return EISDIR;
      if (in.opcode == FUSE_RMDIR) {
        if (entry->type != Type::Directory) return ENOTDIR;
        if (!entry->entries.empty()) return ENOTEMPTY;
      }
      Change change;
      change.what = Change::What::Entries;
      change.sequence = sequence;
      change.edits.push_back({in.nodeid, request.Name(), 0});
      Record(std::move(change));
      return 0;
    }
    case FUSE_RENAME:
    case FUSE_RENAME2: {
      const std::uint64_t toDirectory = ReadAs<fuse_rename_in>(payload).newdir;
      const std::uint32_t flags = operation.flags;
      Inode* to = live_.Find(toDirectory);
      if (to == nullptr || to->type != Type::Directory || node->type != Type::Directory)
        return ENOTDIR;
      // Other flags, such as RENAME_WHITEOUT, are refused outright instead of being ignored, so
      // the caller does not take a different operation for the one it asked for.
      if ((flags & ~static_cast<std::uint32_t>(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0)
        return EINVAL;
      const std::string from = request.Name();
      const std::string into = request.SecondName();
      const std::uint64_t moved = directoryEntry(from);
      if (moved == 0) return ENOENT;
      const auto replaced = to->entries.find(into);
      const std::uint64_t other = replaced == to->entries.end() ? 0 : replaced->second;
      Change change;
      change.what = Change::What::Entries;
      change.sequence = sequence;
      if ((flags & RENAME_EXCHANGE) != 0) {
        if (other == 0) return ENOENT;
        // Both names change inode in one change; neither is absent in between.
        change.edits.push_back({in.nodeid, from, other});
        change.edits.push_back({toDirectory, into, moved});
        live_.Find(other)->path = JoinPath(node->path, from);
      } else {
        if (other != 0 && (flags & RENAME_NOREPLACE) != 0) return EEXIST;
        // Both names already lead to the same inode, as with two hard links. POSIX has rename
        // succeed and do nothing then, so both names remain and no change is logged.
        if (other == moved) return 0;
        if (other != 0) {
          const Inode* target = live_.Find(other);
          const bool movedIsDirectory = live_.Find(moved)->type == Type::Directory;
          if (movedIsDirectory && target->type != Type::Directory) return ENOTDIR;
          if (!movedIsDirectory && target->type == Type::Directory) return EISDIR;
          if (target->type == Type::Directory && !target->entries.empty()) return ENOTEMPTY;
        }
        // Taking away the old name and setting the new one belong to one change. The replaced
        // inode needs no edit of its own, as its name simply gets another number.
        change.edits.push_back({in.nodeid, from, 0});
        change.edits.push_back({toDirectory, into, moved});
      }
      // Placed after the last check, so a refused rename does not alter the path used in later
      // descriptions.
      live_.Find(moved)->path = JoinPath(to->path, into);
      Record(std::move(change));
      return 0;
    }
    case FUSE_LINK: {
      const std::uint64_t linked = ReadAs<fuse_link_in>(payload).oldnodeid;
      const Inode* existing = live_.Find(linked);
      if (existing == nullptr) return ENOENT;
      if (existing->type == Type::Directory) return EPERM;
      if (node->type != Type::Directory) return ENOTDIR;
      if (directoryEntry(request.Name()) != 0) return EEXIST;
      Change change;
      change.what = Change::What::Entries;
      change.sequence = sequence;
      change.edits.push_back({in.nodeid, request.Name(), linked});
      Record(std::move(change));
      entryOut(linked);
      return 0;
    }
    case FUSE_READLINK:
      if (node->type != Type::Symlink) return EINVAL;
      body.assign(node->bytes.begin(), node->bytes.end());
      return 0;
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      // Notes which inode was flushed and when; the data itself does not move. StatesAfterCut uses
      // these notes. A data-only sync is noted the same way as a full one.
      flushes_.push_back({sequence, in.nodeid});
      return 0;
    case FUSE_FLUSH:
    // Closing a file succeeds but adds nothing to flushes_: a program that closes without fsync
    // gets no durability from it.
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_ACCESS:
    case FUSE_DESTROY:
      return 0;
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      // In blocks of 4096 bytes: 4 GiB in all, of which 2 GiB are free. The figures are fixed and
      // do not follow what is written.
      out.st.blocks = 1 << 20;
      out.st.bfree = out.st.bavail = 1 << 19;
      out.st.files = 1 << 16;
      out.st.ffree = 1 << 15;
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      Append(body, out);
      return 0;
    }
    case FUSE_GETXATTR:
      // Says that this one attribute is absent. ENOSYS would make the kernel stop asking for the
      // rest of the mount, and later requests would be missing from the record.
      return ENODATA;
    case FUSE_LISTXATTR:
      // A size of 0 asks how much room the list needs, and the zeroed structure answers none. With
      // any other size the empty body is the list itself.
      if (ReadAs<fuse_getxattr_in>(payload).size == 0) {
        fuse_getxattr_out out{};
        Append(body, out);
      }
      return 0;
    case FUSE_FALLOCATE:
      // Unlike ENOSYS, this does not make the kernel remember the call as missing, so each attempt
      // still arrives and is recorded.
      return EOPNOTSUPP;
    case FUSE_INTERRUPT:
      return 0;
    default:
      // Among them TMPFILE (no unnamed files here), LSEEK (the kernel finds data and holes
      // itself), COPY_FILE_RANGE (the copy falls back to reading and writing), IOCTL (no
      // clones), POLL, the extended attributes that are set, and locks.
      return ENOSYS;
  }
}

// Changes the tree from the test's side, not as an operation: no record entry, and the change
// carries the number the next operation will get. It is marked durable, unlike those made by
// requests. An existing name is given a new inode, not new contents.
void FuseNode::Put(const std::string& path, const Entry& entry) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  const auto [directoryPath, name] = SplitPath(path);
  const std::uint64_t directory = live_.Resolve(directoryPath);
  const Inode* parent = live_.Find(directory);
  if (path.empty() || parent == nullptr || parent->type != Type::Directory) {
    throw std::invalid_argument("no directory for " + path);
  }
  const std::uint64_t number = live_.NextNumber();
  Change change;
  change.what = Change::What::Entries;
  change.sequence = sequence_;
  change.durable = true;
  change.born.emplace_back(number, Inode{entry.type,
                                         entry.bytes,
                                         entry.mode & 07777,
                                         entry.owner,
                                         entry.group,
                                         entry.device,
                                         {},
                                         0,
                                         Now(),
                                         path});
  change.edits.push_back({directory, name, number});
  Record(std::move(change));
}

void FuseNode::Remove(const std::string& path) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  const auto [directoryPath, name] = SplitPath(path);
  Change change;
  change.what = Change::What::Entries;
  change.sequence = sequence_;
  change.durable = true;
  // No check for a directory's type or contents as in UNLINK and RMDIR: the name goes, whatever it
  // led to.
  change.edits.push_back({live_.Resolve(directoryPath), name, 0});
  Record(std::move(change));
}

void FuseNode::Move(const std::string& from, const std::string& to) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  // Resolved before the edits, so a missing source throws with nothing changed. The inode keeps
  // its number, and a name already at the destination is replaced without the checks a rename
  // request goes through.
  const std::uint64_t moved = live_.Resolve(from);
  if (moved == 0) throw std::invalid_argument("nothing at " + from);
  const auto [fromDirectory, fromName] = SplitPath(from);
  const auto [toDirectory, toName] = SplitPath(to);
  Change change;
  change.what = Change::What::Entries;
  change.sequence = sequence_;
  change.durable = true;
  change.edits.push_back({live_.Resolve(fromDirectory), fromName, 0});
  change.edits.push_back({live_.Resolve(toDirectory), toName, moved});
  live_.Find(moved)->path = to;
  Record(std::move(change));
}

// Returns a copy, so later operations do not alter what the test holds.
std::optional<Entry> FuseNode::Get(const std::string& path) const {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  const Inode* inode = live_.Find(live_.Resolve(path));
  if (inode == nullptr) return std::nullopt;
  return Entry{
      inode->type, inode->bytes, inode->mode, inode->owner, inode->group, inode->device, 0};
}

Tree FuseNode::State() const {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  return live_.Snapshot();
}

std::vector<Operation> FuseNode::Operations() const {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  return record_;
}

void FuseNode::ClearOperations() {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  // Empties the record only. Numbering goes on, and changes_ and flushes_ are kept, so a power cut
  // can still be worked out from the mount onwards.
  record_.clear();
}

std::optional<Operation> FuseNode::WaitFor(const Match& match, std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> held(lock_);
  std::optional<Operation> found;
  // Searches the whole record each time, starting before the first sleep, so an operation already
  // recorded satisfies it at once. To wait for a new one, call ClearOperations first. On timeout
  // the result is empty.
  changed_.wait_for(held, timeout, [&] {
    const auto at = std::find_if(record_.begin(), record_.end(), match);
    if (at != record_.end()) found = *at;
    return found.has_value();
  });
  return found;
}

void FuseNode::ShortWrite(Match match, std::size_t stored) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  shortWrites_.push_back({std::move(match), stored});
}

void FuseNode::Before(Match match, std::function<int(const Operation&)> action) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  scripts_.push_back({std::move(match), std::move(action)});
}

void FuseNode::Fail(Match match, int error) {
  // A script like any other: it acts on every matching operation from now on, and scripts added
  // earlier run before it.
  Before(std::move(match), [error](const Operation&) { return error; });
}

void FuseNode::AnswerLookup(const std::string& path,
                            std::function<std::optional<Entry>(int n)> answer) {
  const pid_t self = ::getpid();
  // Shared because the script is copied for each operation it is tried on; a plain counter would
  // be incremented in the copy and start over every time.
  auto count = std::make_shared<int>(0);
  Before(
      [path, self](const Operation& operation) {
        // Lookups carrying this process's own pid are neither counted nor answered specially, so a
        // test looking at the path does not use up one of the program's turns.
        return operation.kind == Kind::Lookup && operation.path == path && operation.pid != self;
      },
      [this, path, answer = std::move(answer), count](const Operation&) {
        // Numbers start at 1. The entry is put in place before Perform does the lookup, which then
        // finds it with a fresh inode number. Without an entry the tree stays as it is. Put locks
        // again on the same thread, one reason for the recursive mutex.
        if (std::optional<Entry> entry = answer(++*count)) Put(path, *entry);
        return 0;
      });
}

int FuseNode::Hold(Match match, int count) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  holds_.push_back(HoldState{std::move(match), count, 0, false, {}});
  // The index is the handle for WaitHeld and Release. It stays good because a finished hold is
  // marked released, not erased.
  return static_cast<int>(holds_.size()) - 1;
}

bool FuseNode::WaitHeld(int hold, int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> held(lock_);
  return changed_.wait_for(held, timeout,
                           [&] { return holds_[static_cast<std::size_t>(hold)].held >= count; });
}

void FuseNode::Release(int hold) {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  HoldState& state = holds_[static_cast<std::size_t>(hold)];
  // From here on matching requests pass this hold. A second release finds no requests and does
  // nothing.
  state.released = true;
  // Moved out first: answering runs scripts, and one that adds a hold may move the elements of
  // holds_ and leave state dangling. The loop below touches only the local list.
  std::vector<Request> requests = std::move(state.requests);
  state.requests.clear();
  for (Request& request : requests) Answer(request);
}

CutStates FuseNode::StatesAfterCut(std::uint64_t sequence, const CutOptions& options) const {
  const std::lock_guard<std::recursive_mutex> held(lock_);
  std::vector<std::uint64_t> seen;
  // Looked up in the tree as it was at the mount, so a path means the inode it named then, even if
  // it has been renamed or replaced since.
  for (const std::string& path : options.seen) seen.push_back(atMount_.Resolve(path));
  CutStates cut;
  cut.states =
      fuse::StatesAfterCut(atMount_, changes_, flushes_, sequence, seen, options.exhaustiveUpTo,
                           options.sample, options.seed, cut.combinations);
  return cut;
}

}  // namespace testsupport::fuse
