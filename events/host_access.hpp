// What the library's code and the programs built with it share beyond the
// installed interface: the host layer's node directory behind an EventNode
// (node_access.hpp) and the event file's name in it. The conversion of host
// failures is in events/host_failure.hpp. Not installed.
#pragma once

#include <string>
#include <string_view>

#include "events/event_file.hpp"
#include "events/host_failure.hpp"
#include "events/node_access.hpp"

namespace events {

/// The event file's name in NWORK, in the upper case it is created under.
inline constexpr std::string_view EventFileName = "EVENTS.DAT";

/// The first look of every call that works on a file, before it touches
/// anything: made by the thread while it runs a change function of
/// EventFile::Update, the call is refused (error 5 at place).
void RefuseInsideChange(Place place, const std::string& path = {});

}  // namespace events
