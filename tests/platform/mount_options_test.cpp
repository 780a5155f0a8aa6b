// The mount table as the layer reads it: a line of /proc/self/mountinfo
// taken apart, an option found whole among the mount's or its file
// system's options (never as part of another option or of a path), the
// lock decision an SMB mount's nobrl makes, and whose each mount is: a
// user's mount of a whole file system gives the user every mount of that
// file system, a user's mount of a part of another gives only itself.
#include <pwd.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.hpp"

namespace platform {
namespace {

constexpr long Ext4Magic = 0xEF53;
constexpr long CifsMagic = 0xFF534D42;
constexpr long Smb2Magic = 0xFE534D42;
constexpr long SmbMagic = 0x517B;

TEST(MountOptionsTest, ALineGivesItsMountsIdDeviceRootPointTypeAndOptions) {
  const std::optional<MountLine> line = ParseMountLine(
      "41 29 7:3 /a\\040b /srv/my\\011media rw,relatime shared:1 master:2 - fuse.sshfs "
      "host:/x rw,user_id=1000,group_id=1000");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->id, 41U);
  EXPECT_EQ(line->device, ::makedev(7, 3));
  // Paths stand as the table writes them, as the helpers' records write them too.
  EXPECT_EQ(line->root, "/a\\040b");
  EXPECT_EQ(line->mountPoint, "/srv/my\\011media");
  EXPECT_EQ(line->type, "fuse.sshfs");
  EXPECT_EQ(line->options, "rw,relatime");
  EXPECT_EQ(line->superOptions, "rw,user_id=1000,group_id=1000");
  for (const char* broken : {"", "41 29 0:45 / /srv/smb rw", "x 29 0:45 / /p rw - ext4 s rw",
                             "41 29 045 / /p rw - ext4 s rw", "41 29 0:45 / /p rw - "}) {
    EXPECT_FALSE(ParseMountLine(broken)) << broken;
  }
}

TEST(MountOptionsTest, AnSmbMountWithoutNobrlMakesLocksMandatoryAndNoOtherDoes) {
  const struct {
    long type;
    std::string line;
    bool mandatory;
  } cases[] = {
      {CifsMagic,
       "41 29 0:45 / /srv/smb rw,relatime shared:1 - cifs //host/share "
       "rw,vers=3.1.1,nobrl,cache=strict",
       false},
      {CifsMagic,
       "41 29 0:45 / /srv/smb rw,relatime - cifs //host/share rw,vers=3.1.1,cache=strict", true},
      {CifsMagic, "41 29 0:45 / /srv/smb nobrl,rw - cifs //host/share rw", false},
      {CifsMagic, "41 29 0:45 / /srv/smb rw - cifs //host/share rw,nobrlx,xnobrl", true},
      {CifsMagic, "41 29 0:45 / /srv/nobrl rw - cifs //host/nobrl rw", true},
      {Smb2Magic, "41 29 0:45 / /srv/smb rw - smb3 //host/share rw", true},
      {Smb2Magic, "41 29 0:45 / /srv/smb rw - smb3 //host/share rw,nobrl", false},
      {SmbMagic, "41 29 0:45 / /srv/smb rw - smbfs //host/share rw", true},
      // No line found for the mount: the options cannot be known.
      {CifsMagic, "41 29 0:45 / /srv/smb rw", true},
      {CifsMagic, "", true},
      {Ext4Magic, "41 29 254:0 / / rw - ext4 /dev/vda rw", false},
      {Ext4Magic, "", false},
  };
  for (const auto& c : cases) {
    const std::optional<MountLine> line = ParseMountLine(c.line);
    EXPECT_EQ(LocksMandatory(c.type, line ? &*line : nullptr), c.mandatory)
        << std::hex << c.type << " " << c.line;
  }
}

TEST(MountOptionsTest, EveryMountOfAUsersWholeFileSystemIsTheUsersAndOfAPartOnlyThatMount) {
  const passwd* entry = ::getpwuid(65534);
  ASSERT_NE(entry, nullptr) << "user 65534 has no name in the user database";
  const std::string name = entry->pw_name;
  const std::string table[] = {
      "22 1 254:0 / / rw - ext4 /dev/vda rw",
      "23 22 254:0 /srv/roots /srv/rootsbind rw - ext4 /dev/vda rw",
      "30 22 0:50 / /home/u/fuse rw - fuse.x x rw,user_id=1000,group_id=1001",
      "31 22 0:50 /sub /srv/fusebind rw - fuse.x x rw,user_id=1000,group_id=1001",
      "32 22 0:51 / /srv/rootsfuse rw - fuse.x x rw,user_id=0,group_id=0",
      "40 22 7:0 / /run/media/" + name + "/S rw - ext4 /dev/loop0 rw",
      "41 22 7:0 / /srv/bind rw - ext4 /dev/loop0 rw",
      "42 22 7:0 /node1 /srv/sub rw - ext4 /dev/loop0 rw",
      "50 22 7:1 / /media/" + name + "/T rw - ext4 /dev/loop1 rw",
      "51 22 7:1 /d /srv/media\\040bind rw - ext4 /dev/loop1 rw",
      "52 22 7:5 / /media/" + name + " rw - ext4 /dev/loop5 rw",
      "53 22 7:6 / /mnt/" + name + "/U rw - ext4 /dev/loop6 rw",
      // A medium whose label holds a space, written escaped by the table and the records alike.
      "54 22 7:7 / /run/media/" + name + "/My\\040Stick rw - ext4 /dev/loop7 rw",
      "60 22 254:0 /srv/shared /srv/usermount rw - ext4 /dev/vda rw",
      // A user's bind of a directory that is the root of its own file system.
      "61 22 8:3 / /home rw - ext4 /dev/sda3 rw",
      "62 22 8:3 / /mnt/h rw - ext4 /dev/sda3 rw",
      "63 22 8:3 /u /srv/homebind rw - ext4 /dev/sda3 rw",
      "70 22 7:2 / /mnt/unknown rw - ext4 /dev/loop2 rw",
      "71 22 7:2 / /srv/unknownbind rw - ext4 /dev/loop2 rw",
      "80 22 7:3 / /mnt/roots rw - ext4 /dev/loop3 rw",
      "81 22 7:3 / /srv/rootsbind2 rw - ext4 /dev/loop3 rw",
      "90 22 7:4 / /mnt/byid rw - ext4 /dev/loop4 rw",
      "91 22 7:4 / /srv/byidbind rw - ext4 /dev/loop4 rw",
  };
  const std::string records =
      "SRC=/dev/loop0 TARGET=/run/media/" + name + "/S ROOT=/ OPTS=uhelper=udisks2\n" +
      "SRC=/dev/loop1 TARGET=/media/" + name + "/T ROOT=/ OPTS=uhelper=udisks2\n" +
      "SRC=/dev/loop5 TARGET=/media/" + name + " ROOT=/ OPTS=uhelper=udisks2\n" +
      "SRC=/dev/loop6 TARGET=/mnt/" + name + "/U ROOT=/ OPTS=uhelper=udisks2\n" +
      "SRC=/dev/loop7 TARGET=/run/media/" + name + "/My\\040Stick ROOT=/ OPTS=uhelper=udisks2\n" +
      "SRC=/dev/vda TARGET=/srv/usermount ROOT=/srv/shared BINDSRC=/srv/shared OPTS=user=" + name +
      "\n" + "SRC=/dev/sda3 TARGET=/mnt/h ROOT=/ BINDSRC=/home OPTS=user=" + name + "\n" +
      "SRC=/dev/loop2 TARGET=/mnt/unknown ROOT=/ OPTS=user=no-such-user-of-this-host\n" +
      "SRC=/dev/loop3 TARGET=/mnt/roots ROOT=/ OPTS=user=root\n" +
      // Whatever a record says of another mount of a user's file system.
      "SRC=/dev/loop0 TARGET=/srv/bind ROOT=/ OPTS=user=root\n" +
      "ID=90 SRC=/dev/loop4 TARGET=/elsewhere OPTS=user=" + name + "\n";
  std::vector<MountLine> lines;
  for (const std::string& text : table) {
    std::optional<MountLine> line = ParseMountLine(text);
    ASSERT_TRUE(line) << text;
    lines.push_back(*line);
  }
  const Mounts mounts = Mounts::Of(lines, records);
  const struct {
    std::uint64_t mount;
    std::optional<uid_t> user;  ///< nothing: the owner reported is believed
    gid_t group;
  } cases[] = {
      {22, std::nullopt, 0},      {23, std::nullopt, 0},      {30, 1000, 1001},
      {31, 1000, 1001},           {32, std::nullopt, 0},      {40, 65534, entry->pw_gid},
      {41, 65534, entry->pw_gid}, {42, 65534, entry->pw_gid}, {50, 65534, entry->pw_gid},
      {51, 65534, entry->pw_gid}, {52, std::nullopt, 0},      {53, std::nullopt, 0},
      {54, 65534, entry->pw_gid}, {60, 65534, entry->pw_gid}, {61, std::nullopt, 0},
      {62, 65534, entry->pw_gid}, {63, std::nullopt, 0},      {70, 65534, 65534},
      {71, 65534, 65534},         {80, std::nullopt, 0},      {81, std::nullopt, 0},
      {90, 65534, entry->pw_gid}, {91, 65534, entry->pw_gid},
  };
  for (const auto& c : cases) {
    Placed placed;
    placed.mount = c.mount;
    placed.status.st_uid = 0;
    placed.status.st_gid = 0;
    const Owner owner = mounts.OwnerOf(placed);
    EXPECT_EQ(owner.mountedByUser, c.user.has_value()) << "mount " << c.mount;
    EXPECT_EQ(owner.user, c.user.value_or(0)) << "mount " << c.mount;
    EXPECT_EQ(owner.group, c.group) << "mount " << c.mount;
  }
}

}  // namespace
}  // namespace platform
