// The user and group databases: a user's name and own group by number, and
// the groups a user is in. A database that cannot be read counts as one that
// does not know the user: the user then gets fewer rights, never more.
//
// A fully static program reads /etc/passwd and /etc/group itself
// (user_database_files.cpp): the C library's look-up would load the host's
// name service modules, and with them a second C library, into a program
// that has no dynamic loader. Every other build asks the C library
// (user_database.cpp), so a user known only to another source of the host's
// name service (a directory server, systemd's users) is found as well.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// A user of the user database: its name and its own group.
struct UserEntry {
  std::string name;
  gid_t group = 0;
};

/// The user numbered user; nothing when the database does not know it.
std::optional<UserEntry> LookUpUser(uid_t user);

/// A user of the user database found by name: its number and its own group.
struct NamedUser {
  uid_t user = 0;
  gid_t group = 0;
};

/// The user named name; nothing when the database does not know it.
std::optional<NamedUser> LookUpUserNamed(const std::string& name);

/// The groups of entry: its own group first, then every group that lists its
/// name, each once.
std::vector<gid_t> GroupsOf(const UserEntry& entry);

}  // namespace platform
