// A program with a host layer of its own, platform::File among it, linked
// with the library's archive: the archive's own host layer is internal to
// it, so the program links, and each calls its own File::Close().
#include <events/events.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace platform {

class File {
 public:
  void Close();
  bool closed = false;
};

void File::Close() { closed = true; }

}  // namespace platform

int main() {
  namespace fs = std::filesystem;
  const fs::path node =
      fs::temp_directory_path() / ("own_platform_test." + std::to_string(::getpid()));
  fs::create_directories(node / "NWORK");
  platform::File own;
  own.Close();
  events::EventFile file(node.string());
  events::EventRecord record{};
  record.SetFlag0(1);
  const bool written = file.Write(1, record) && file.Count() == 1;
  file.Close();
  fs::remove_all(node);
  if (!own.closed || !written) {
    std::fprintf(stderr, "own platform::File closed: %d, record written through the library: %d\n",
                 own.closed, written);
    return EXIT_FAILURE;
  }
  std::puts("a program's own platform::File links and runs beside the library's archive");
  return EXIT_SUCCESS;
}
