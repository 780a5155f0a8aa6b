// Owners believed only where no user can make them up, as root's runs meet
// them. User 65534 mounts a file system of their own on which every name
// claims root: the test FUSE node mounted as theirs (user_id=65534,
// allow_other), and an ext4 image they crafted, loop-mounted nosuid,nodev
// and recorded as a user's: under /run/media/NAME/ as udisks records a
// user's stick (uhelper=udisks2), or as fstab's user option does (user=NAME). Links there that
// claim root lead to root's files, out through the mount's root, or stand at a component of the
// node word: root's runs must neither read nor change a file of root's, nor copy its bytes onto the
// user's file system. A node of the user's there works, as the user: the files the run creates are
// the user's, given no other owner. Every other mount of such a file system is the user's too: a
// bind of it, or of a directory on it, made elsewhere by root; while a user's bind of a directory
// of root's own file system makes only that bind the user's. Each test mounts in a mount namespace
// of its own, with /run and /media its own, so nothing it mounts or records reaches the host.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/private_mounts.hpp"
#include "support/privileges.hpp"
#include "support/program_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fuse = testsupport::fuse;
using testsupport::PatternRecords;
using testsupport::PrivateMounts;
using testsupport::ReadBytes;
using testsupport::SortedEntries;
using testsupport::UnprivilegedId;

const std::string Program = EVENTSWITCH_PROGRAM;
const std::string Records = PatternRecords(3, 0x00);

// The user's tree, every name claiming root; links lead to root's files
// (made by RootsFiles) in base.
fuse::Tree UsersTree(const fs::path& base, const fs::path& mount) {
  const fs::path secret = base / "root" / "secret";
  // From mount/node3/NWORK up to the root, then down to root's secret.
  std::string outward;
  for (const auto& part : (mount / "node3" / "NWORK").relative_path()) {
    if (!part.empty()) outward += "../";
  }
  outward += secret.relative_path().string();
  return {
      {"", fuse::Directory(0755)},
      {"node1", fuse::Directory(0755)},
      {"node1/NWORK", fuse::Directory(0777)},
      {"node1/NWORK/EVENTS.DAT", fuse::Symlink(secret.string())},
      {"node2", fuse::Symlink((base / "root" / "node").string())},
      {"node4", fuse::Directory(0755)},
      {"node4/NWORK", fuse::Symlink((base / "root" / "node" / "NWORK").string())},
      {"node3", fuse::Directory(0755)},
      {"node3/NWORK", fuse::Directory(0777)},
      {"node3/NWORK/EVENTS.DAT", fuse::Symlink(outward)},
      {"own", fuse::Directory(0755)},
      {"own/NWORK", fuse::Directory(0777)},
      {"own/NWORK/EVENTS.DAT", fuse::File(Records, 0666)},
      {"empty", fuse::Directory(0755)},
      {"empty/NWORK", fuse::Directory(0777)},
  };
}

// Root's own: a root-only file laid out as an event file, and a node.
void RootsFiles(const fs::path& base) {
  fs::create_directories(base / "root" / "node" / "NWORK");
  fs::permissions(base / "root", fs::perms::owner_all);
  for (const fs::path& file :
       {base / "root" / "secret", base / "root" / "node" / "NWORK" / "EVENTS.DAT"}) {
    testsupport::WriteBytes(file, Records);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The tree as real files in directory (root's, as the test runs as root).
void Stage(const fuse::Tree& tree, const fs::path& directory) {
  for (const auto& [path, entry] : tree) {
    const fs::path at = directory / path;
    if (entry.type == fuse::Type::Directory) {
      fs::create_directories(at);
    } else if (entry.type == fuse::Type::Symlink) {
      fs::create_symlink(entry.bytes, at);
      continue;
    } else {
      testsupport::WriteBytes(at, entry.bytes);
    }
    fs::permissions(at, static_cast<fs::perms>(entry.mode));
  }
}

// The user's file system mounted at Mount(), however it is made.
class UsersFileSystem {
 public:
  virtual ~UsersFileSystem() = default;
  [[nodiscard]] virtual const fs::path& Mount() const = 0;
};

class UsersFuseNode : public UsersFileSystem {
 public:
  explicit UsersFuseNode(const fs::path& base)
      : mount_(base / "fuse"),
        node_((fs::create_directory(mount_), mount_), UsersTree(base, mount_), UnprivilegedId) {}
  [[nodiscard]] const fs::path& Mount() const override { return mount_; }

 private:
  fs::path mount_;
  fuse::FuseNode node_;
};

// An ext4 image loop-mounted at mountPoint with option, which mount(8)
// records in /run/mount/utab as udisks and fstab's user option have it.
class UsersImage : public UsersFileSystem {
 public:
  UsersImage(const fs::path& base, fs::path mountPoint, const std::string& option)
      : mount_(std::move(mountPoint)) {
    for (fs::path at = mount_; !fs::exists(at); at = at.parent_path()) made_.push_back(at);
    fs::create_directories(mount_);
    const fs::path stage = base / "stage";
    const fs::path image = base / "stick.img";
    Stage(UsersTree(base, mount_), stage);
    // The user's own event file claims the user and root's group: a run as
    // root must not hand that group on to the backup.
    if (::lchown((stage / "own" / "NWORK" / "EVENTS.DAT").c_str(), UnprivilegedId, 0) != 0) return;
    const std::string make =
        "mkfs.ext4 -q -d '" + stage.string() + "' '" + image.string() + "' 16M >/dev/null 2>&1";
    const std::string mount = "mount -o loop,nosuid,nodev," + option + " '" + image.string() +
                              "' '" + mount_.string() + "' 2>&1";
    mounted_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
  }
  ~UsersImage() override {
    // umount(8) also removes the record that mount(8) made.
    if (mounted_ && std::system(("umount '" + mount_.string() + "'").c_str()) != 0) {
      ::umount2(mount_.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    for (const fs::path& made : made_) fs::remove(made, ignored);
  }
  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] const fs::path& Mount() const override { return mount_; }

 private:
  fs::path mount_;
  std::vector<fs::path> made_;  ///< the mount point and the directories made for it, deepest first
  bool mounted_ = false;
};

std::string NameOf(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  return entry != nullptr ? entry->pw_name : "";
}

uid_t OwnerOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

gid_t GroupOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_gid : static_cast<gid_t>(-1);
}

// The user's ext4 image mounted at mountPoint with the given option; null when
// it could not be loop-mounted.
std::unique_ptr<UsersFileSystem> MountedImage(const fs::path& base, const fs::path& mountPoint,
                                              const std::string& option) {
  auto image = std::make_unique<UsersImage>(base, mountPoint, option);
  if (!image->Mounted()) return nullptr;
  return image;
}

// Why the user's file systems cannot be made here; empty when they can.
std::string UsersFileSystemsUnavailable(const PrivateMounts& namespaced) {
  if (std::string why = fuse::FuseNode::Unavailable(); !why.empty()) return why;
  if (!namespaced.Unavailable().empty()) return namespaced.Unavailable();
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) {
    return "needs mkfs.ext4 (e2fsprogs, which scripts/install-deps installs)";
  }
  return {};
}

// A way a user's file system is made for a test, and what it stands for.
struct UsersFileSystemCase {
  const char* what;
  std::function<std::unique_ptr<UsersFileSystem>(const fs::path&)> mount;
};

UsersFileSystemCase UsersFuseMount() {
  return {"the user's FUSE mount",
          [](const fs::path& base) { return std::make_unique<UsersFuseNode>(base); }};
}

UsersFileSystemCase UdisksStickUnderRunMedia(const std::string& user) {
  return {"the user's ext4 stick mounted by udisks under /run/media/NAME/",
          [user](const fs::path& base) {
            return MountedImage(base, fs::path("/run/media") / user / base.filename(),
                                "uhelper=udisks2");
          }};
}

TEST(UserMountTest, OnAUsersFileSystemNothingClaimsRootAndRootsFilesStayUntouched) {
  const PrivateMounts namespaced;
  if (const std::string why = UsersFileSystemsUnavailable(namespaced); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string user = NameOf(UnprivilegedId);
  ASSERT_FALSE(user.empty()) << "user 65534 has no name in the user database";
  const UsersFileSystemCase fileSystems[] = {
      UsersFuseMount(),
      UdisksStickUnderRunMedia(user),
      {"the user's ext4 stick mounted by udisks under /media/NAME/",
       [&user](const fs::path& base) {
         return MountedImage(base, fs::path("/media") / user / base.filename(), "uhelper=udisks2");
       }},
      {"the user's ext4 image mounted with fstab's user option",
       [&user](const fs::path& base) {
         return MountedImage(base, base / "image", "user=" + user);
       }},
      // A user the database does not know is the overflow user, 65534.
      {"an ext4 image mounted with fstab's user option by a user the database does not know",
       [](const fs::path& base) {
         return MountedImage(base, base / "image", "user=no-such-user-of-this-host");
       }},
  };
  const struct {
    const char* what;
    std::string node;
    std::string reason;
  } attacks[] = {
      {"a link claiming root at EVENTS.DAT, to root's file", "node1", "unsafe transition"},
      {"a link claiming root at a component of the node word", "node2",
       "'s symbolic link is in its place, and a run as root follows only root's links"},
      {"a link at EVENTS.DAT out through the mount's root", "node3", "unsafe transition"},
      {"a link claiming root at NWORK, to root's NWORK", "node4",
       "'s symbolic link is in its place, and a run as root follows only root's links"},
  };
  for (const auto& system : fileSystems) {
    SCOPED_TRACE(system.what);
    const testsupport::TempDir base;
    RootsFiles(base.Path());
    const std::unique_ptr<UsersFileSystem> mounted = system.mount(base.Path());
    ASSERT_NE(mounted, nullptr) << "could not loop-mount the image";
    const fs::path mount = mounted->Mount();
    for (const auto& attack : attacks) {
      SCOPED_TRACE(attack.what);
      const testsupport::PlainRun run =
          testsupport::RunWithoutTerminal(Program, {(mount / attack.node).string(), "2", "YES"});
      EXPECT_EQ(run.status, 1) << run.standardError;
      EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: "), std::string::npos)
          << run.standardError;
      EXPECT_NE(run.standardError.find(attack.reason), std::string::npos) << run.standardError;
    }
    EXPECT_EQ(ReadBytes(base.Path() / "root" / "secret"), Records);
    EXPECT_EQ(ReadBytes(base.Path() / "root" / "node" / "NWORK" / "EVENTS.DAT"), Records);
    EXPECT_EQ(SortedEntries(base.Path() / "root" / "node" / "NWORK"),
              std::vector<std::string>{"EVENTS.DAT"});
    for (const char* node : {"node1", "node3"}) {
      EXPECT_EQ(SortedEntries(mount / node / "NWORK"), std::vector<std::string>{"EVENTS.DAT"})
          << node;
    }

    // The user's own node works, with the user's rights: what the run
    // creates there is the user's, and given no other owner.
    testsupport::PlainRun run =
        testsupport::RunWithoutTerminal(Program, {(mount / "own").string(), "2", "YES"});
    EXPECT_EQ(run.status, 0) << run.standardError;
    std::string switched = Records;
    switched[256 + 21] = 0x01;
    EXPECT_EQ(ReadBytes(mount / "own" / "NWORK" / "EVENTS.DAT"), switched);
    EXPECT_EQ(OwnerOf(mount / "own" / "NWORK" / "EVENTS.001"), UnprivilegedId);
    EXPECT_NE(GroupOf(mount / "own" / "NWORK" / "EVENTS.001"), 0U);
    run = testsupport::RunWithoutTerminal(Program, {(mount / "empty").string(), "2", "YES"});
    EXPECT_EQ(run.status, 3) << run.standardError;
    EXPECT_EQ(OwnerOf(mount / "empty" / "NWORK" / "EVENTS.DAT"), UnprivilegedId);
  }
}

// source bound at target with mount(8), given option (fstab's user=NAME is
// recorded in utab as it records it) unless empty; undone at the end.
class Bind {
 public:
  Bind(const fs::path& source, fs::path target, const std::string& option = {})
      : target_(std::move(target)) {
    fs::create_directories(target_);
    const std::string command = "mount --bind " + (option.empty() ? "" : "-o " + option + " ") +
                                "'" + source.string() + "' '" + target_.string() + "' 2>&1";
    bound_ = std::system(command.c_str()) == 0;
  }
  ~Bind() {
    if (bound_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;
  [[nodiscard]] bool Bound() const { return bound_; }

 private:
  fs::path target_;
  bool bound_ = false;
};

// Whether the file still holds Records; if not, what record 2's flag byte became.
testing::AssertionResult Unchanged(const fs::path& file) {
  const std::string bytes = ReadBytes(file);
  if (bytes == Records) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << file << " changed: record 2's flag byte is "
         << (bytes.size() > 256 + 21 ? std::to_string(static_cast<unsigned char>(bytes[256 + 21]))
                                     : "missing");
}

TEST(UserMountTest, EveryMountOfAUsersFileSystemIsTheUsersWhereverRootBindsIt) {
  const PrivateMounts namespaced;
  if (const std::string why = UsersFileSystemsUnavailable(namespaced); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string user = NameOf(UnprivilegedId);
  ASSERT_FALSE(user.empty()) << "user 65534 has no name in the user database";
  const UsersFileSystemCase fileSystems[] = {UdisksStickUnderRunMedia(user), UsersFuseMount()};
  const struct {
    std::string node;
    std::string reason;
  } attacks[] = {
      {"node1", "unsafe transition"},
      {"node4", "'s symbolic link is in its place, and a run as root follows only root's links"},
  };
  for (const auto& system : fileSystems) {
    SCOPED_TRACE(system.what);
    const testsupport::TempDir base;
    RootsFiles(base.Path());
    const std::unique_ptr<UsersFileSystem> mounted = system.mount(base.Path());
    ASSERT_NE(mounted, nullptr) << "could not loop-mount the image";
    // The whole mount bound elsewhere, and each node's directory bound on its own.
    const Bind whole(mounted->Mount(), base.Path() / "bound");
    ASSERT_TRUE(whole.Bound());
    for (const auto& attack : attacks) {
      const Bind directory(mounted->Mount() / attack.node, base.Path() / ("bound-" + attack.node));
      ASSERT_TRUE(directory.Bound());
      for (const fs::path& node :
           {base.Path() / "bound" / attack.node, base.Path() / ("bound-" + attack.node)}) {
        SCOPED_TRACE(node.string());
        const testsupport::PlainRun run =
            testsupport::RunWithoutTerminal(Program, {node.string(), "2", "YES"});
        EXPECT_EQ(run.status, 1) << run.standardError;
        EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: "), std::string::npos)
            << run.standardError;
        EXPECT_NE(run.standardError.find(attack.reason), std::string::npos) << run.standardError;
      }
    }
    EXPECT_TRUE(Unchanged(base.Path() / "root" / "secret"));
    EXPECT_TRUE(Unchanged(base.Path() / "root" / "node" / "NWORK" / "EVENTS.DAT"));
    EXPECT_EQ(SortedEntries(base.Path() / "root" / "node" / "NWORK"),
              std::vector<std::string>{"EVENTS.DAT"});

    // The user's own node, through the bind, works as the user's.
    const testsupport::PlainRun run = testsupport::RunWithoutTerminal(
        Program, {(base.Path() / "bound" / "own").string(), "2", "YES"});
    EXPECT_EQ(run.status, 0) << run.standardError;
    EXPECT_EQ(OwnerOf(base.Path() / "bound" / "own" / "NWORK" / "EVENTS.001"), UnprivilegedId);
    EXPECT_NE(GroupOf(base.Path() / "bound" / "own" / "NWORK" / "EVENTS.001"), 0U);
  }
}

TEST(UserMountTest, AUsersBindOfRootsDirectoryIsTheUsersAloneAndRootsNodeBesideItStaysRoots) {
  const PrivateMounts namespaced;
  if (!namespaced.Unavailable().empty()) GTEST_SKIP() << namespaced.Unavailable();
  const std::string user = NameOf(UnprivilegedId);
  ASSERT_FALSE(user.empty()) << "user 65534 has no name in the user database";
  const testsupport::TempDir base;
  RootsFiles(base.Path());
  // A directory of root's holding a node of root's, bound for the user as
  // an fstab line "... bind,user" lets the user do.
  const fs::path shared = base.Path() / "shared";
  fs::create_directories(shared / "node" / "NWORK");
  testsupport::WriteBytes(shared / "node" / "NWORK" / "EVENTS.DAT", Records);
  fs::permissions(shared / "node" / "NWORK" / "EVENTS.DAT",
                  fs::perms::owner_read | fs::perms::owner_write);
  const Bind users(shared, base.Path() / "users", "user=" + user);
  ASSERT_TRUE(users.Bound());

  // Through the user's bind, root's node counts as the user's: the run acts
  // as the user, whom root's file refuses.
  testsupport::PlainRun run = testsupport::RunWithoutTerminal(
      Program, {(base.Path() / "users" / "node").string(), "2", "YES"});
  EXPECT_EQ(run.status, 1) << run.standardError;
  EXPECT_NE(run.standardError.find("Error 75 at pgm-ctr: "), std::string::npos)
      << run.standardError;
  EXPECT_NE(run.standardError.find("EVENTS.DAT: Permission denied"), std::string::npos)
      << run.standardError;
  EXPECT_TRUE(Unchanged(shared / "node" / "NWORK" / "EVENTS.DAT"));
  EXPECT_EQ(SortedEntries(shared / "node" / "NWORK"), std::vector<std::string>{"EVENTS.DAT"});

  // Root's node on the same file system stays root's.
  run = testsupport::RunWithoutTerminal(Program,
                                        {(base.Path() / "root" / "node").string(), "2", "YES"});
  EXPECT_EQ(run.status, 0) << run.standardError;
  std::string switched = Records;
  switched[256 + 21] = 0x01;
  EXPECT_EQ(ReadBytes(base.Path() / "root" / "node" / "NWORK" / "EVENTS.DAT"), switched);
  EXPECT_EQ(OwnerOf(base.Path() / "root" / "node" / "NWORK" / "EVENTS.001"), 0U);
}

}  // namespace
