// The current directory: read at start, made current again at the end.
#pragma once

#include <string>

#include "host_error.hpp"

namespace platform {

/// The absolute path of the current directory.
HostResult<std::string> CurrentDirectory();

/// Makes path the current directory.
HostStatus ChangeDirectory(const std::string& path);

}  // namespace platform
