// The identity a run as root takes inside a node that belongs to another
// user: that user's file system user, group and groups, so the kernel itself
// refuses whatever the node's owner could not do, and a network file system
// that maps root to nobody still sees the owner. The change is made for the
// calling thread only (setfsuid, setfsgid and the thread's groups), and only
// for the file system: the process stays root's, so the node's owner can
// neither signal nor trace it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace platform {

struct Identity {
  uid_t user = 0;
  gid_t group = 0;
  /// The user's groups, its own group among them; none for a user without an entry.
  std::vector<gid_t> groups;
};

/// Whether the program runs with root's rights on files.
bool RunningAsRoot();
/// The user the program runs as on files.
uid_t RunningUser();

/// The identity of user for a run inside its node: group and groups from the
/// user database. A user the database does not know has no groups and the
/// overflow group 65534: never the group of the directory found, which
/// whoever could change that directory may have chosen.
std::shared_ptr<const Identity> IdentityOf(uid_t user);

/// Takes identity (when not null) for the calling thread while it lives, and
/// gives the former one back when it ends. Nested scopes change nothing more.
/// A change the host does not make ends the program (abort) before anything
/// is done with the wrong identity.
class ActingAs {
 public:
  explicit ActingAs(const Identity* identity);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  bool counted_ = false;
  /// The thread's groups before the outermost scope took the identity. Kept
  /// in the scope, not in the thread's own storage, so a scope that a static
  /// object's destructor opens at the program's end, after the thread's
  /// storage is gone, still gives them back.
  std::vector<gid_t> formerGroups_;
};

/// Gives root's file system identity back to the calling thread for one
/// step inside an ActingAs scope (giving a file its owner), and takes the
/// scope's identity again when it ends.
class AsRoot {
 public:
  AsRoot();
  ~AsRoot();
  AsRoot(const AsRoot&) = delete;
  AsRoot& operator=(const AsRoot&) = delete;

 private:
  uid_t user_;
  gid_t group_;
};

}  // namespace platform
