// The FUSE protocol spoken directly over /dev/fuse: just enough of it for a
// root with NWORK and NWORK with EVENTS.DAT, read and written without the
// page cache so that every read and write of the program reaches here; and,
// where files may be made, the files made in NWORK beside it.
#include "stress/faulty_node.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace stress {

namespace {

constexpr std::uint64_t RootNode = FUSE_ROOT_ID;
constexpr std::uint64_t WorkNode = 2;
constexpr std::uint64_t EventsNode = 3;

struct Entry {
  std::uint64_t parent;
  std::string_view name;
  std::uint64_t node;
};
constexpr Entry Tree[] = {{RootNode, "NWORK", WorkNode}, {WorkNode, "EVENTS.DAT", EventsNode}};

template <typename T>
void Append(std::vector<char>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

template <typename T>
T Read(const char* payload) {
  T value{};
  std::memcpy(&value, payload, sizeof value);
  return value;
}

}  // namespace

FaultyNode::FaultyNode(const std::filesystem::path& mountPoint, std::string events, FaultAt at,
                       int hostError)
    : mountPoint_(mountPoint), at_(at), hostError_(hostError), events_(std::move(events)) {
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) throw std::system_error(errno, std::generic_category(), "open /dev/fuse");
  const std::string options =
      "fd=" + std::to_string(device_) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
  if (::mount("eventswitch-faulty", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    const int error = errno;
    ::close(device_);
    throw std::system_error(error, std::generic_category(),
                            "mount fuse on " + mountPoint_.string());
  }
  server_ = std::thread([this] { Serve(); });
}

FaultyNode::~FaultyNode() {
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  server_.join();
  ::close(device_);
}

std::string FaultyNode::Events() {
  const std::lock_guard<std::mutex> held(lock_);
  return events_;
}

int FaultyNode::Faults() {
  const std::lock_guard<std::mutex> held(lock_);
  return faults_;
}

void FaultyNode::Place(const std::string& name, std::string bytes) {
  const std::lock_guard<std::mutex> held(lock_);
  made_.push_back({name, nextNode_++, std::move(bytes), 0644});
}

FaultyNode::Made* FaultyNode::FindMade(std::uint64_t node) {
  const auto found =
      std::find_if(made_.begin(), made_.end(), [&](const Made& made) { return made.node == node; });
  return found == made_.end() ? nullptr : &*found;
}

FaultyNode::Made* FaultyNode::FindMade(std::string_view name) {
  const auto found =
      std::find_if(made_.begin(), made_.end(), [&](const Made& made) { return made.name == name; });
  return found == made_.end() ? nullptr : &*found;
}

void FaultyNode::Serve() {
  // The kernel wants room for a whole write request.
  std::vector<char> request(1 << 20);
  for (;;) {
    const ssize_t got = ::read(device_, request.data(), request.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (got <= 0) return;  // ENODEV once unmounted
    Answer(request.data());
  }
}

void FaultyNode::Answer(const char* request) {
  const auto in = Read<fuse_in_header>(request);
  const char* payload = request + sizeof(fuse_in_header);
  std::vector<char> body;
  int error = 0;

  const std::lock_guard<std::mutex> held(lock_);
  const bool makes = at_ == FaultAt::CloseCopy;
  auto attributes = [&](std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    if (const Made* made = FindMade(node)) {
      attr.mode = S_IFREG | made->mode;
      attr.nlink = 1;
      attr.size = made->bytes.size();
      attr.blocks = (attr.size + 511) / 512;
      attr.blksize = 4096;
      attr.uid = made->owner;
      attr.gid = made->group;
      return attr;
    }
    attr.mode = node == EventsNode ? S_IFREG | 0644 : S_IFDIR | 0755;
    attr.nlink = node == EventsNode ? 1 : 2;
    attr.size = node == EventsNode ? events_.size() : 0;
    attr.blocks = (attr.size + 511) / 512;
    attr.blksize = 4096;
    return attr;
  };
  auto bytesOf = [&](std::uint64_t node) -> std::string& {
    Made* made = FindMade(node);
    return made != nullptr ? made->bytes : events_;
  };
  auto replyEntry = [&](std::uint64_t node) {
    fuse_entry_out out{};
    out.nodeid = node;
    out.attr = attributes(node);
    Append(body, out);
  };
  auto fault = [&](FaultAt at) {
    if (at != at_ || in.nodeid != EventsNode) return false;
    ++faults_;
    error = hostError_;
    return true;
  };

  switch (in.opcode) {
    case FUSE_INIT: {
      const auto init = Read<fuse_init_in>(payload);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 1 << 16;
      out.time_gran = 1;
      Append(body, out);
      break;
    }
    case FUSE_LOOKUP: {
      const std::string_view name(payload);
      const auto found = std::find_if(std::begin(Tree), std::end(Tree), [&](const Entry& entry) {
        return entry.parent == in.nodeid && entry.name == name;
      });
      const Made* made = in.nodeid == WorkNode ? FindMade(name) : nullptr;
      if (found == std::end(Tree) && made == nullptr) {
        error = ENOENT;
        break;
      }
      replyEntry(made != nullptr ? made->node : found->node);
      break;
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attributes(in.nodeid);
      Append(body, out);
      break;
    }
    case FUSE_OPENDIR:
    case FUSE_OPEN: {
      if (in.opcode == FUSE_OPEN && fault(FaultAt::Open)) break;
      fuse_open_out out{};
      out.open_flags = FOPEN_DIRECT_IO;
      Append(body, out);
      break;
    }
    case FUSE_READDIR: {
      const auto read = Read<fuse_read_in>(payload);
      std::vector<std::pair<std::string_view, std::uint64_t>> entries{{".", in.nodeid},
                                                                      {"..", RootNode}};
      for (const Entry& listed : Tree) {
        if (listed.parent == in.nodeid) entries.emplace_back(listed.name, listed.node);
      }
      if (in.nodeid == WorkNode) {
        for (const Made& made : made_) entries.emplace_back(made.name, made.node);
      }
      for (std::size_t i = read.offset; i < entries.size(); ++i) {
        const auto& [name, node] = entries[i];
        fuse_dirent dirent{};
        dirent.ino = node;
        dirent.off = i + 1;
        dirent.namelen = static_cast<std::uint32_t>(name.size());
        dirent.type = node == EventsNode || FindMade(node) != nullptr ? DT_REG : DT_DIR;
        const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        if (body.size() + size > read.size) break;
        const std::size_t start = body.size();
        body.resize(start + size, '\0');
        std::memcpy(body.data() + start, &dirent, FUSE_NAME_OFFSET);
        std::memcpy(body.data() + start + FUSE_NAME_OFFSET, name.data(), name.size());
      }
      break;
    }
    case FUSE_READ: {
      if (fault(FaultAt::Read)) break;
      const auto read = Read<fuse_read_in>(payload);
      const std::string& bytes = bytesOf(in.nodeid);
      if (read.offset < bytes.size()) {
        const std::size_t count = std::min<std::size_t>(read.size, bytes.size() - read.offset);
        body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(read.offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(read.offset + count));
      }
      break;
    }
    case FUSE_WRITE: {
      if (fault(FaultAt::Write)) break;
      const auto write = Read<fuse_write_in>(payload);
      const char* data = payload + sizeof(fuse_write_in);
      std::string& bytes = bytesOf(in.nodeid);
      if (bytes.size() < write.offset + write.size) bytes.resize(write.offset + write.size, '\0');
      bytes.replace(write.offset, write.size, data, write.size);
      fuse_write_out out{};
      out.size = write.size;
      Append(body, out);
      break;
    }
    case FUSE_FLUSH: {
      const Made* made = FindMade(in.nodeid);
      if (makes && made != nullptr && made->byProgram) {
        ++faults_;
        error = hostError_;
      }
      break;
    }
    case FUSE_SETATTR: {
      Made* made = makes ? FindMade(in.nodeid) : nullptr;
      if (made == nullptr) {
        error = ENOSYS;
        break;
      }
      const auto change = Read<fuse_setattr_in>(payload);
      if ((change.valid & FATTR_MODE) != 0) made->mode = change.mode & 07777;
      if ((change.valid & FATTR_UID) != 0) made->owner = change.uid;
      if ((change.valid & FATTR_GID) != 0) made->group = change.gid;
      if ((change.valid & FATTR_SIZE) != 0) made->bytes.resize(change.size, '\0');
      fuse_attr_out out{};
      out.attr = attributes(in.nodeid);
      Append(body, out);
      break;
    }
    case FUSE_CREATE: {
      if (!makes || in.nodeid != WorkNode) {
        error = EACCES;
        break;
      }
      const auto create = Read<fuse_create_in>(payload);
      const std::string name(payload + sizeof(fuse_create_in));
      if (FindMade(name) != nullptr) {
        error = EEXIST;
        break;
      }
      made_.push_back({name, nextNode_++, {}, create.mode & 07777 & ~create.umask, 0, 0, true});
      replyEntry(made_.back().node);
      fuse_open_out out{};
      out.open_flags = FOPEN_DIRECT_IO;
      Append(body, out);
      break;
    }
    case FUSE_RENAME:
    case FUSE_RENAME2: {
      const std::size_t header =
          in.opcode == FUSE_RENAME ? sizeof(fuse_rename_in) : sizeof(fuse_rename2_in);
      const auto rename = Read<fuse_rename_in>(payload);
      const std::string from(payload + header);
      const std::string to(payload + header + from.size() + 1);
      Made* made =
          makes && in.nodeid == WorkNode && rename.newdir == WorkNode ? FindMade(from) : nullptr;
      if (made == nullptr || to == "EVENTS.DAT") {
        error = EACCES;
        break;
      }
      const std::uint64_t moved = made->node;
      made_.erase(std::remove_if(made_.begin(), made_.end(),
                                 [&](const Made& other) { return other.name == to; }),
                  made_.end());
      FindMade(moved)->name = to;
      break;
    }
    case FUSE_UNLINK: {
      const std::string_view name(payload);
      const auto before = made_.size();
      if (makes && in.nodeid == WorkNode) {
        made_.erase(std::remove_if(made_.begin(), made_.end(),
                                   [&](const Made& made) { return made.name == name; }),
                    made_.end());
      }
      if (made_.size() == before) error = ENOENT;
      break;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      break;
    case FUSE_MKNOD:
    case FUSE_MKDIR:
    case FUSE_SYMLINK:
    case FUSE_LINK:
      error = EACCES;  // nothing else is made here
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // no answer is expected
    default:
      error = ENOSYS;
      break;
  }
  if (error != 0) body.clear();
  fuse_out_header out{};
  out.len = static_cast<std::uint32_t>(sizeof out + body.size());
  out.error = -error;
  out.unique = in.unique;
  std::vector<char> reply;
  Append(reply, out);
  reply.insert(reply.end(), body.begin(), body.end());
  // A request the kernel has meanwhile given up on is refused with ENOENT; nothing to do then.
  [[maybe_unused]] const ssize_t written = ::write(device_, reply.data(), reply.size());
}

}  // namespace stress
