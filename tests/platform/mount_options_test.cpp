// Reading a mount's options from its line of /proc/self/mountinfo: the
// options of the mount and of its file system, found whole, never as part
// of another option or of a path.
#include <gtest/gtest.h>

#include <string>

#include "platform/host_calls.hpp"

namespace platform {
namespace {

struct OptionCase {
  std::string line;
  bool nobrl;
};

TEST(MountOptionsTest, AnOptionIsFoundWholeAmongTheMountsOrTheFileSystemsOptions) {
  const OptionCase cases[] = {
      {"41 29 0:45 / /srv/smb rw,relatime shared:1 - cifs //host/share "
       "rw,vers=3.1.1,nobrl,cache=strict",
       true},
      {"41 29 0:45 / /srv/smb rw,relatime - cifs //host/share rw,vers=3.1.1,cache=strict", false},
      {"41 29 0:45 / /srv/smb nobrl,rw - cifs //host/share rw", true},
      {"41 29 0:45 / /srv/smb rw - cifs //host/share rw,nobrlx,xnobrl", false},
      {"41 29 0:45 / /srv/nobrl rw - cifs //host/nobrl rw", false},
      {"41 29 0:45 / /srv/smb rw", false},
      {"", false},
  };
  for (const OptionCase& c : cases) EXPECT_EQ(MountHasOption(c.line, "nobrl"), c.nobrl) << c.line;
}

}  // namespace
}  // namespace platform
