// The faulty node: a tree of NWORK and EVENTS.DAT, and scripts that make
// the chosen operation fail.
#include "stress/faulty_node.hpp"

#include <algorithm>
#include <cerrno>

namespace stress {

namespace {

namespace fuse = testsupport::fuse;

const std::string EventsPath = "NWORK/EVENTS.DAT";

// The empty path stands for the root of the mount. The other paths are relative to it and have no
// leading slash.
fuse::Tree TreeWith(std::string events) {
  return {{"", fuse::Directory()},
          {"NWORK", fuse::Directory()},
          {EventsPath, fuse::File(std::move(events))}};
}

}  // namespace

FaultyNode::FaultyNode(const std::filesystem::path& mountPoint, std::string events, FaultAt at,
                       int hostError)
    : node_(mountPoint, TreeWith(std::move(events))) {
  using fuse::Kind;
  if (at != FaultAt::CloseCopy) {
    const Kind faulty = at == FaultAt::Open   ? Kind::Open
                        : at == FaultAt::Read ? Kind::Read
                                              : Kind::Write;
    // The handler keeps its own shared hold on the counter. The members after node_ are destroyed
    // before it, so the counter must outlive faults_ for as long as node_ can still call the
    // handler.
    node_.Before(fuse::Is(faulty, EventsPath),
                 [faults = faults_, hostError](const fuse::Operation&) {
                   ++*faults;
                   return hostError;
                 });
    // These refusals do not add to faults_, so Faults() counts only the chosen operation.
    node_.Fail(
        [](const fuse::Operation& operation) {
          return operation.kind == Kind::Create || operation.kind == Kind::MakeNode ||
                 operation.kind == Kind::MakeDirectory || operation.kind == Kind::Symlink ||
                 operation.kind == Kind::Link;
        },
        EACCES);
    return;
  }
  // Closing a file the program made in NWORK.
  node_.Before(
      [placed = placed_](const fuse::Operation& operation) {
        // The list is searched at each flush, so files placed after construction are excluded too.
        return operation.kind == Kind::Flush && operation.path.starts_with("NWORK/") &&
               operation.path != EventsPath &&
               std::find(placed->begin(), placed->end(), operation.path) == placed->end();
      },
      [faults = faults_, hostError](const fuse::Operation&) {
        ++*faults;
        return hostError;
      });
}

// If EVENTS.DAT is gone, the result is the bytes of a default Entry.
std::string FaultyNode::Events() { return node_.Get(EventsPath).value_or(fuse::Entry{}).bytes; }

void FaultyNode::Place(const std::string& name, std::string bytes) {
  // The path is listed before the file appears, so no close of it can be taken for the program's
  // own copy.
  placed_->push_back("NWORK/" + name);
  node_.Put("NWORK/" + name, fuse::File(std::move(bytes)));
}

}  // namespace stress
