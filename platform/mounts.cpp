// The mount table read once, into lines, for the mounts a user made and for
// the lock decision. A line of /proc/self/mountinfo reads "ID PARENT MAJ:MIN
// ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"; a
// line of /run/mount/utab holds KEY=VALUE words (ID, SRC, TARGET, ROOT, OPTS
// ...) for the options the kernel does not keep, such as user=NAME and
// uhelper=udisks2. Both write a space, tab, new line or backslash in a path
// as \ and three octal digits.
#include "platform/mounts.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "platform/file.hpp"
#include "platform/host_calls.hpp"
#include "platform/user_database.hpp"

namespace platform {

namespace {

constexpr std::string_view MountTablePath = "/proc/self/mountinfo";
constexpr std::string_view HelperRecords = "/run/mount/utab";
// The number and group that stand for a user the database does not know.
constexpr uid_t OverflowId = 65534;

// Every byte of the file at path; nothing when it does not exist. With
// checkProc, a file that is not on the kernel's /proc fails with ProcMissing.
HostResult<std::optional<std::string>> ReadWhole(const std::string& path, bool checkProc) {
  HostResult<int> opened = OpenAtCall(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, path);
  if (!opened.Succeeded()) {
    if (opened.Error() == ENOENT) return std::optional<std::string>();
    return std::move(opened.Failure());
  }
  const File file(opened.Value(), path);
  if (checkProc) {
    PLATFORM_ASSIGN(const long type, FileSystemTypeCall(file.Descriptor(), path));
    if (type != PROC_SUPER_MAGIC) return Failure(EACCES, "fstatfs", path, ProcMissing);
  }
  // Read into a buffer that is not cleared first, grown as it fills.
  std::size_t size = 4096;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
  std::size_t filled = 0;
  for (;;) {
    PLATFORM_ASSIGN(
        const std::size_t got,
        file.ReadAt(static_cast<std::int64_t>(filled),
                    std::as_writable_bytes(std::span(buffer.get() + filled, size - filled))));
    filled += got;
    if (filled < size) break;
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(size * 2);
    std::memcpy(grown.get(), buffer.get(), filled);
    buffer = std::move(grown);
    size *= 2;
  }
  std::string bytes(buffer.get(), filled);
  return std::optional<std::string>(std::move(bytes));
}

// Calls take with each line of text, without its new line.
template <typename Take>
void EachLine(std::string_view text, Take take) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    take(text.substr(at, end - at));
    at = end + 1;
  }
}

// Calls take with each part of text between separators (a word of a line,
// an option of a list), until it returns true: whether one did.
template <typename Take>
bool AnyPart(std::string_view text, char separator, Take take) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    if (take(text.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

// The first words of a line whose words are separated by single spaces, as
// they stand (still escaped); empty past the last word.
template <std::size_t Count>
std::array<std::string_view, Count> FirstWords(std::string_view line) {
  std::array<std::string_view, Count> words{};
  std::size_t index = 0;
  AnyPart(line, ' ', [&](std::string_view word) {
    words[index++] = word;
    return index == Count;
  });
  return words;
}

// text with each \ooo made the byte it stands for.
std::string Unescaped(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      plain.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                        (text[i + 3] - '0')));
      i += 3;
    } else {
      plain.push_back(text[i]);
    }
  }
  return plain;
}

// The value of key= in a list of options separated by commas; nothing when absent.
std::optional<std::string_view> OptionOf(std::string_view options, std::string_view key) {
  std::optional<std::string_view> value;
  AnyPart(options, ',', [&](std::string_view option) {
    if (option.size() <= key.size() || !option.starts_with(key) || option[key.size()] != '=') {
      return false;
    }
    value = option.substr(key.size() + 1);
    return true;
  });
  return value;
}

std::optional<std::uint64_t> NumberOf(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// A mount that a mount helper recorded as made for a user.
struct Recorded {
  std::optional<std::uint64_t> mount;
  std::string_view target;  ///< escaped, as the mount table's mount point is
  std::string_view root;    ///< escaped, as the mount table's root is
  std::string user;         ///< user=NAME; empty for a udisks mount, whose user its place names
  bool bind = false;        ///< BINDSRC=: a bind of a directory, whatever its root
};

std::vector<Recorded> RecordedForUsers(std::string_view records) {
  std::vector<Recorded> found;
  EachLine(records, [&](std::string_view line) {
    Recorded entry;
    bool forUser = false;
    AnyPart(line, ' ', [&](std::string_view word) {
      const std::size_t equals = word.find('=');
      if (equals == std::string_view::npos) return false;
      const std::string_view key = word.substr(0, equals);
      const std::string_view value = word.substr(equals + 1);
      if (key == "ID") entry.mount = NumberOf(value);
      if (key == "TARGET") entry.target = value;
      if (key == "ROOT") entry.root = value;
      if (key == "BINDSRC") entry.bind = true;
      if (key == "OPTS") {
        const std::string options = Unescaped(value);
        if (const auto user = OptionOf(options, "user")) {
          entry.user = *user;
          forUser = !entry.user.empty();
        }
        if (OptionOf(options, "uhelper") == "udisks2") forUser = true;
      }
      return false;
    });
    if (forUser && !entry.target.empty()) found.push_back(std::move(entry));
  });
  return found;
}

// The user a udisks mount point is for: NAME of /media/NAME/... or /run/media/NAME/....
std::optional<std::string> UdisksUser(std::string_view mountPoint) {
  for (const std::string_view base :
       {std::string_view("/media/"), std::string_view("/run/media/")}) {
    if (!mountPoint.starts_with(base)) continue;
    const std::string_view rest = mountPoint.substr(base.size());
    const std::size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size())
      return std::nullopt;
    return Unescaped(rest.substr(0, slash));
  }
  return std::nullopt;
}

// Whom a user mounted mount for, by its own line and the helpers' records:
// a FUSE file system's user_id, or the user a record names (by user=NAME or
// by the udisks place). Nothing for a mount of no user's, or of root's.
// A claim is of the whole file system where the mount's root is the file
// system's and the mount is no bind: a bind of a directory that is itself
// the root of its own file system (a /home partition) shows root "/" too,
// yet gives the user only the bind.
struct Claim {
  uid_t user = 0;
  gid_t group = 0;
  bool whole = false;
};
std::optional<Claim> ClaimOf(const MountLine& mount, const std::vector<Recorded>& recorded) {
  const std::string_view type = mount.type;
  if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) {
    const auto user = NumberOf(OptionOf(mount.superOptions, "user_id").value_or(""));
    const auto group = NumberOf(OptionOf(mount.superOptions, "group_id").value_or(""));
    if (user && *user != 0) {
      return Claim{static_cast<uid_t>(*user), static_cast<gid_t>(group.value_or(OverflowId)),
                   mount.root == "/"};
    }
  }
  for (const Recorded& entry : recorded) {
    const bool same = entry.mount ? *entry.mount == mount.id
                                  : entry.target == mount.mountPoint &&
                                        (entry.root.empty() || entry.root == mount.root);
    if (!same) continue;
    const std::optional<std::string> name =
        entry.user.empty() ? UdisksUser(mount.mountPoint) : std::optional<std::string>(entry.user);
    if (!name) continue;
    // A user the database does not know is taken as the overflow user;
    // a mount recorded for root is root's, as if recorded for no one.
    const bool whole = !entry.bind && mount.root == "/";
    const std::optional<NamedUser> known = LookUpUserNamed(*name);
    if (!known) return Claim{OverflowId, static_cast<gid_t>(OverflowId), whole};
    if (known->user == 0) return std::nullopt;
    return Claim{known->user, known->group, whole};
  }
  return std::nullopt;
}

}  // namespace

bool MountLine::HasOption(std::string_view option) const {
  const auto same = [option](std::string_view each) { return each == option; };
  return AnyPart(options, ',', same) || AnyPart(superOptions, ',', same);
}

std::optional<MountLine> ParseMountLine(std::string_view line) {
  // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ..., then FSTYPE SOURCE
  // SUPEROPTIONS; no word holds a space (a path's is \040), so the
  // separator is the last " - ", the nearer to look for from the end.
  const std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  const auto head = FirstWords<6>(line.substr(0, dash));
  const auto tail = FirstWords<3>(line.substr(dash + 3));
  const std::optional<std::uint64_t> id = NumberOf(head[0]);
  const std::string_view device = head[2];
  const std::size_t colon = device.find(':');
  if (!id || colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> major = NumberOf(device.substr(0, colon));
  const std::optional<std::uint64_t> minor = NumberOf(device.substr(colon + 1));
  if (!major || !minor || head[3].empty() || head[4].empty() || tail[0].empty()) {
    return std::nullopt;
  }
  return MountLine{*id,     ::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor)),
                   head[3], head[4],
                   tail[0], head[5],
                   tail[2]};
}

HostResult<MountTable> ReadMountTable() {
  PLATFORM_ASSIGN(std::optional<std::string> table, ReadWhole(std::string(MountTablePath), true));
  if (!table) return Failure(EACCES, "openat", std::string(MountTablePath), ProcMissing);
  MountTable read{std::make_shared<const std::string>(std::move(*table)), {}};
  EachLine(*read.text, [&](std::string_view line) {
    if (std::optional<MountLine> parsed = ParseMountLine(line)) read.lines.push_back(*parsed);
  });
  return read;
}

bool LocksMandatory(long fileSystemType, const MountLine* mount) {
  // The magic numbers of the kernel's SMB clients (cifs, smb3, the old smbfs).
  constexpr long CifsMagic = 0xFF534D42;
  constexpr long Smb2Magic = 0xFE534D42;
  constexpr long SmbMagic = 0x517B;
  if (fileSystemType != CifsMagic && fileSystemType != Smb2Magic && fileSystemType != SmbMagic) {
    return false;
  }
  // With nobrl the client keeps its locks to itself: advisory, as elsewhere.
  return mount == nullptr || !mount->HasOption("nobrl");
}

HostResult<bool> MandatoryLocksCall(int descriptor, const std::string& path) {
  PLATFORM_ASSIGN(const long type, FileSystemTypeCall(descriptor, path));
  if (!LocksMandatory(type, nullptr)) return false;
  // A mount that cannot be found, or whose options cannot be read, counts as mandatory.
  const HostResult<struct statx> status = ExtendedStatusCall(descriptor, STATX_MNT_ID, path);
  if (!status.Succeeded() || (status.Value().stx_mask & STATX_MNT_ID) == 0) return true;
  const HostResult<MountTable> table = ReadMountTable();
  if (!table.Succeeded()) return true;
  for (const MountLine& mount : table.Value().lines) {
    if (mount.id == status.Value().stx_mnt_id) return LocksMandatory(type, &mount);
  }
  return true;
}

HostResult<Placed> PlacedStatusCall(int descriptor, const std::string& path) {
  PLATFORM_ASSIGN(const struct statx extended,
                  ExtendedStatusCall(descriptor, STATX_BASIC_STATS | STATX_MNT_ID, path));
  // A kernel that cannot tell the mount cannot tell whose the file is.
  if ((extended.stx_mask & STATX_MNT_ID) == 0) return Failure(EOPNOTSUPP, "statx", path);
  Placed placed;
  struct stat& status = placed.status;
  status.st_dev = ::makedev(extended.stx_dev_major, extended.stx_dev_minor);
  status.st_ino = extended.stx_ino;
  status.st_mode = extended.stx_mode;
  status.st_nlink = extended.stx_nlink;
  status.st_uid = extended.stx_uid;
  status.st_gid = extended.stx_gid;
  status.st_rdev = ::makedev(extended.stx_rdev_major, extended.stx_rdev_minor);
  status.st_size = static_cast<off_t>(extended.stx_size);
  status.st_blksize = static_cast<blksize_t>(extended.stx_blksize);
  status.st_blocks = static_cast<blkcnt_t>(extended.stx_blocks);
  status.st_atim = {extended.stx_atime.tv_sec, extended.stx_atime.tv_nsec};
  status.st_mtim = {extended.stx_mtime.tv_sec, extended.stx_mtime.tv_nsec};
  status.st_ctim = {extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec};
  placed.mount = extended.stx_mnt_id;
  return placed;
}

HostResult<Mounts> Mounts::Read() {
  PLATFORM_ASSIGN(const MountTable table, ReadMountTable());
  PLATFORM_ASSIGN(const std::optional<std::string> records,
                  ReadWhole(std::string(HelperRecords), false));
  return Of(table.lines, records ? std::string_view(*records) : std::string_view());
}

Mounts Mounts::Of(const std::vector<MountLine>& table, std::string_view records) {
  const std::vector<Recorded> recorded = RecordedForUsers(records);
  // First each mount's own claim; a claim of a whole file system gives
  // every mount of that file system to the user.
  std::vector<std::optional<Claim>> claims;
  std::vector<std::pair<dev_t, Claim>> wholeSystems;
  claims.reserve(table.size());
  for (const MountLine& mount : table) {
    claims.push_back(ClaimOf(mount, recorded));
    if (claims.back() && claims.back()->whole) {
      wholeSystems.emplace_back(mount.device, *claims.back());
    }
  }
  // Then every mount of a user's file system is that user's, whatever is
  // recorded of it; a user's mount of a part of another's is that mount only.
  Mounts mounts;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::optional<Claim> claim = claims[i];
    for (const auto& [device, owner] : wholeSystems) {
      if (device == table[i].device) {
        claim = owner;
        break;
      }
    }
    if (claim) mounts.users_.push_back({table[i].id, claim->user, claim->group});
  }
  return mounts;
}

Owner Mounts::OwnerOf(const Placed& placed) const {
  for (const UserMount& mount : users_) {
    if (mount.mount == placed.mount) return Owner{mount.user, mount.group, true};
  }
  return Owner{placed.status.st_uid, placed.status.st_gid, false};
}

}  // namespace platform
