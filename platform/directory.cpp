// getcwd and chdir, with a buffer that grows for deep directories.
#include "directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

HostResult<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return HostResult<std::string>::Failed(errno);
    buffer.resize(buffer.size() * 2);
  }
  return HostResult<std::string>::Ok(std::string(buffer.data()));
}

HostStatus ChangeDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return HostStatus::Failed(errno);
  return HostOk();
}

}  // namespace platform
