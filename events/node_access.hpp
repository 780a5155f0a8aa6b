// The node's NWORK directory as the host layer holds it, behind an
// EventNode: for the library's own code and for the programs built with it
// in this tree (the switch's backup copies inside that directory). Not
// installed, so a program written against the installed interface cannot
// reach it.
#pragma once

#include "events/event_file.hpp"
#include "platform/node_directory.hpp"

namespace events {

struct EventNode::Directory {
  platform::NodeDirectory node;
};

struct NodeAccess {
  /// The directory that node found and holds.
  static const platform::NodeDirectory& DirectoryOf(const EventNode& node) {
    return node.directory_->node;
  }
};

}  // namespace events
