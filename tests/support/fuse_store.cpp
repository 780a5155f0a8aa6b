// Test support, inside the FUSE node: the inodes, the changes and their
// replay after a power cut.
#include "support/fuse_store.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

namespace testsupport::fuse {

// Turns a tree into numbered inodes and back, and replays logged changes over a copy of them to
// find what a disk could hold after a power cut. Directories map names to inode numbers, so hard
// links are entries with the same number, and 0 is free to mean no inode. StatesAfterCut selects
// the changes before the cut, asks FlushedBy which flushes each one needs, and for each
// combination of losses applies the remaining ones to a fresh Store and takes its Snapshot.
// Changes must arrive in the order they were made, since nothing here sorts them.
std::vector<std::uint64_t> Change::FlushedBy() const {
  if (what != What::Entries) return {inode};
  std::vector<std::uint64_t> directories;
  for (const EntryEdit& edit : edits) {
    // A rename inside one directory has two edits but needs one flush; between two directories
    // both are listed.
    if (std::find(directories.begin(), directories.end(), edit.directory) == directories.end()) {
      directories.push_back(edit.directory);
    }
  }
  return directories;
}

// "d/e/f" gives "d/e" and "f"; "new" has no slash and gives "" and "new".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The root case avoids a leading slash, which Resolve would take for an empty name and fail to
// find.
std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

Store Store::FromTree(const Tree& tree, std::int64_t now) {
  Store store;
  // The root entry may be left out of the tree; it is then a directory with mode 0755 owned by
  // user 0.
  const auto root = tree.find("");
  Inode top;
  top.type = Type::Directory;
  top.mode = 0755;
  if (root != tree.end()) {
    if (root->second.type != Type::Directory)
      throw std::invalid_argument("the root is not a directory");
    top.mode = root->second.mode;
    top.owner = root->second.owner;
    top.group = root->second.group;
  }
  // No directory entry names the root, so its one link is set by hand.
  top.links = 1;
  top.modified = now;
  store.inodes_[Root] = top;
  std::map<std::uint64_t, std::uint64_t> byIdentity;
  for (const auto& [path, entry] : tree) {
    if (path.empty()) continue;
    const auto [directoryPath, name] = SplitPath(path);
    // Resolve sees only what has been built so far, so a directory must come before its contents
    // in the tree's order.
    Inode* directory = store.Find(store.Resolve(directoryPath));
    if (directory == nullptr || directory->type != Type::Directory) {
      throw std::invalid_argument("no directory for " + path);
    }
    std::uint64_t number = 0;
    // A later name with a known identity reuses the first one's inode, and its own bytes, bits and
    // owner are ignored. Identity 0 never links two entries.
    if (entry.identity != 0 && byIdentity.contains(entry.identity)) {
      number = byIdentity[entry.identity];
    } else {
      number = store.NextNumber();
      if (entry.identity != 0) byIdentity[entry.identity] = number;
      // The link count starts at 0 because the line after this block counts every name, the first
      // included.
      store.inodes_[number] = Inode{entry.type,  entry.bytes, entry.mode & 07777,
                                    entry.owner, entry.group, entry.device,
                                    {},          0,           now,
                                    path};
    }
    ++store.inodes_[number].links;
    // The pointer was taken before inodes_ grew; inserting into a std::map leaves pointers to its
    // elements valid.
    directory->entries[name] = number;
  }
  return store;
}

Tree Store::Snapshot() const {
  Tree tree;
  // Counts the paths met on this walk, which decides below whether an identity is kept.
  std::map<std::uint64_t, int> names;
  std::set<std::uint64_t> visited;
  // Directories are walked once each, so no cycle can loop.
  auto walk = [&](auto& self, std::uint64_t number, const std::string& path) -> void {
    const Inode* inode = Find(number);
    if (inode == nullptr) return;
    ++names[number];
    tree[path] = Entry{inode->type,  inode->bytes,  inode->mode, inode->owner,
                       inode->group, inode->device, number};
    // A directory met a second time is listed but not entered again.
    if (inode->type != Type::Directory || !visited.insert(number).second) return;
    for (const auto& [name, child] : inode->entries) self(self, child, JoinPath(path, name));
  };
  walk(walk, Root, "");
  for (auto& [path, entry] : tree) {
    // Until here identity holds the inode number. Clearing it for single names keeps numbering out
    // of comparisons between trees: inode 5 under "a" and "c" stays 5 in both, but becomes 0 if
    // only "a" is left.
    if (names[entry.identity] < 2 || entry.type == Type::Directory) entry.identity = 0;
  }
  return tree;
}

Inode* Store::Find(std::uint64_t inode) {
  const auto found = inodes_.find(inode);
  return found == inodes_.end() ? nullptr : &found->second;
}

const Inode* Store::Find(std::uint64_t inode) const {
  const auto found = inodes_.find(inode);
  return found == inodes_.end() ? nullptr : &found->second;
}

// "d/new" takes "d", then "new"; an empty path gives the root. Symlinks are not followed, so one
// in the middle of a path gives 0.
std::uint64_t Store::Resolve(const std::string& path) const {
  std::uint64_t number = Root;
  std::size_t start = 0;
  while (start < path.size()) {
    // The last component has no slash after it, and min turns npos into the end of the string.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const Inode* inode = Find(number);
    if (inode == nullptr || inode->type != Type::Directory) return 0;
    const auto found = inode->entries.find(path.substr(start, slash - start));
    if (found == inode->entries.end()) return 0;
    number = found->second;
    start = slash + 1;
  }
  return number;
}

// A number already present keeps its inode, since emplace does not overwrite.
void Store::Add(std::uint64_t number, Inode inode) {
  inodes_.emplace(number, std::move(inode));
  // Keeps NextNumber from handing out a number in use: adding 9 while next_ is 4 moves it to 10.
  next_ = std::max(next_, number + 1);
}

void Store::Apply(const Change& change, std::int64_t now) {
  using What = Change::What;
  if (change.what == What::Entries) {
    for (const auto& [number, inode] : change.born) {
      // In a replay these inodes were already added to the base, and must not be added again.
      if (Find(number) == nullptr) Add(number, inode);
    }
    for (const EntryEdit& edit : change.edits) {
      Inode* directory = Find(edit.directory);
      if (directory == nullptr) continue;
      // The old name is uncounted only if it is really there, so replaying a removal whose
      // creation was lost leaves the link counts right.
      if (const auto old = directory->entries.find(edit.name); old != directory->entries.end()) {
        if (Inode* before = Find(old->second)) --before->links;
        directory->entries.erase(old);
      }
      if (edit.inode != 0) {
        directory->entries[edit.name] = edit.inode;
        if (Inode* after = Find(edit.inode)) ++after->links;
      }
      directory->modified = now;
    }
    return;
  }
  Inode* inode = Find(change.inode);
  if (inode == nullptr) return;
  switch (change.what) {
    case What::Write:
      // Writing 2 bytes at offset 5 of a 3-byte file grows it to 7, with zeros at 3 and 4. The
      // same fills the gap where an earlier write was lost, and keeps the offset within range for
      // replace.
      if (inode->bytes.size() < change.offset + change.bytes.size()) {
        inode->bytes.resize(change.offset + change.bytes.size(), '\0');
      }
      inode->bytes.replace(change.offset, change.bytes.size(), change.bytes);
      inode->modified = now;
      break;
    case What::Resize:
      inode->bytes.resize(change.size, '\0');
      inode->modified = now;
      break;
    case What::Attributes:
      // A field left unset keeps its value, so a change of owner alone does not touch the bits.
      if (change.mode) inode->mode = *change.mode;
      if (change.owner) inode->owner = *change.owner;
      if (change.group) inode->group = *change.group;
      break;
    case What::Entries:
      break;
  }
}

std::vector<Tree> StatesAfterCut(const Store& atMount, const std::vector<Change>& changes,
                                 const std::vector<Flush>& flushes, std::uint64_t sequence,
                                 const std::vector<std::uint64_t>& seen, std::size_t exhaustiveUpTo,
                                 std::size_t sample, std::uint32_t seed,
                                 std::size_t& combinations) {
  std::vector<const Change*> done;
  for (const Change& change : changes) {
    // A change of the test's own, made between two operations, counts from the next one.
    if (change.durable ? change.sequence <= sequence : change.sequence < sequence) {
      done.push_back(&change);
    }
  }
  // Both bounds are strict: a write at 5 with an fsync at 7 is kept by a cut at 8, but may be lost
  // by a cut at 7, where that fsync is not yet answered.
  auto flushedLater = [&](const Change& change, std::uint64_t inode) {
    return std::any_of(flushes.begin(), flushes.end(), [&](const Flush& flush) {
      return flush.inode == inode && flush.sequence > change.sequence && flush.sequence < sequence;
    });
  };
  // The changes that may be lost: neither made by the test, nor on a file whose
  // writes were seen, nor flushed since.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Change& change = *done[i];
    if (change.durable) continue;
    // Being seen protects a file's data and attributes only; its name can still be lost.
    if (change.what != Change::What::Entries &&
        std::find(seen.begin(), seen.end(), change.inode) != seen.end()) {
      continue;
    }
    const std::vector<std::uint64_t> by = change.FlushedBy();
    // Each directory may be flushed at a different time, but all must be before the cut. A change
    // with no edits needs no flush and counts as kept.
    if (std::all_of(by.begin(), by.end(),
                    [&](std::uint64_t inode) { return flushedLater(change, inode); })) {
      continue;
    }
    open.push_back(i);
  }

  Store base = atMount;
  for (const Change* change : done) {
    // Inodes are added even for changes that will be lost: if creating "a" is lost but renaming it
    // to "b" is kept, "b" must still find its inode.
    for (const auto& [number, inode] : change->born) base.Add(number, inode);
  }
  auto replay = [&](const std::vector<bool>& lost) {
    Store disk = base;
    std::size_t next = 0;
    for (std::size_t i = 0; i < done.size(); ++i) {
      // open is ascending, so one cursor is enough, and it moves only when i matches. With open
      // {1, 3} and lost {true, false}, change 1 is skipped and 0, 2 and 3 are applied.
      const bool isLost = next < open.size() && open[next] == i && lost[next++];
      // The time can be 0 because a snapshot does not carry modification times.
      if (!isLost) disk.Apply(*done[i], 0);
    }
    return disk.Snapshot();
  };

  // Different losses can give the same tree, so there may be fewer states than combinations.
  std::set<Tree> states;
  std::vector<bool> lost(open.size(), false);
  if (open.size() <= exhaustiveUpTo) {
    // With nothing open this is 1, a single replay that loses nothing. exhaustiveUpTo must stay
    // below the bit width of size_t for the shift to be defined.
    combinations = std::size_t{1} << open.size();
    for (std::size_t mask = 0; mask < combinations; ++mask) {
      // Bit k of the mask decides open[k]: mask 2 loses only the second open change.
      for (std::size_t bit = 0; bit < open.size(); ++bit) lost[bit] = ((mask >> bit) & 1U) != 0;
      states.insert(replay(lost));
    }
  } else {
    // Everything kept, everything lost, and the rest drawn.
    combinations = sample;
    // The standard fixes the output of mt19937 for a seed, so a failing sample can be repeated
    // anywhere.
    std::mt19937 random(seed);
    for (std::size_t drawn = 0; drawn < sample; ++drawn) {
      for (std::size_t bit = 0; bit < open.size(); ++bit) {
        // Draws 0 and 1 take no random number, so the sequence starts with draw 2.
        lost[bit] = drawn == 0 ? false : drawn == 1 ? true : (random() & 1U) != 0;
      }
      states.insert(replay(lost));
    }
  }
  return {states.begin(), states.end()};
}

}  // namespace testsupport::fuse
