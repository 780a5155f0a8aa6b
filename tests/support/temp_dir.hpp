// Test support: a scratch directory that disappears with the test.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

/// A fresh directory under /tmp, world-enterable, removed with everything in it on destruction.
class TempDir {
 public:
  /// Creates /tmp/<prefix>.XXXXXX with mode 0755 so an unprivileged child can enter it.
  explicit TempDir(std::string_view prefix = "eventswitch-test") {
    std::string pattern = "/tmp/" + std::string(prefix) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
    // mkdtemp makes it 0700; chmod is not subject to the umask.
    if (chmod(pattern.c_str(), 0755) != 0) {
      int error = errno;
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      throw std::system_error(error, std::generic_category(), "chmod " + pattern);
    }
  }

  /// Removes the directory tree, first making it writable so read-only entries do not block
  /// removal.
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (it->is_symlink(ignored)) continue;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, error);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path.
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
