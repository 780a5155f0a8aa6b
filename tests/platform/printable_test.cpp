// The printable form of bytes for a message: which bytes are escaped, which
// UTF-8 is kept whole, and what the doubled backslash of a text changes.
#include "platform/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Each row pairs raw bytes with the exact text expected. Escaping works byte by byte with two
// upper-case hex digits, so one refused character gives several escapes: U+009B, stored as C2 9B,
// becomes \xC2\x9B.
TEST(PrintableTest, EscapesEveryControlCharacterAndEveryByteThatIsNotUtf8) {
  const struct {
    std::string name;
    // A std::string carries its own length, which the row with a NUL depends on: its s suffix
    // keeps the bytes after \0, where a plain literal would end early.
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain ASCII, backslash and all", "/srv/bbs/node 1\\x", "/srv/bbs/node 1\\x"},
      {"C0 controls, NUL and DEL", "a\x1b[2J\x07\0\x7f"s, "a\\x1B[2J\\x07\\x00\\x7F"},
      {"UTF-8 kept whole, continuation bytes 0x80-0x9F included", "\u00C4\u00DF\u20AC\U0001F600",
       "\u00C4\u00DF\u20AC\U0001F600"},
      {"the C1 controls as UTF-8", "\u0080x\u009B", "\\xC2\\x80x\\xC2\\x9B"},
      {"no-break space, the first character after them", "\u00A0", "\u00A0"},
      {"the direction and line controls", "\u061C\u200E\u200F\u2028\u2029\u202A\u202E\u2066\u2069",
       "\\xD8\\x9C\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xA8\\xE2\\x80\\xA9"
       "\\xE2\\x80\\xAA\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"a right-to-left override in a name", "node\u202Etxt.exe", "node\\xE2\\x80\\xAEtxt.exe"},
      {"their neighbours kept", "\u061B\u200D\u2010\u2027\u202F\u2065\u206A",
       "\u061B\u200D\u2010\u2027\u202F\u2065\u206A"},
      {"lone bytes 0x80-0xFF", "\x9b\x80\xff", "\\x9B\\x80\\xFF"},
      {"a character cut at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
      {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::Printable(c.bytes), c.shown);
  }
  // Only the backslash that was in the text is doubled; the one that starts \x01 stays single, so
  // a reader can tell a literal backslash from an escape. The default mode, as the first row
  // shows, leaves backslashes alone.
  EXPECT_EQ(platform::Printable("y\\z\x01", platform::Backslash::Doubled), "y\\\\z\\x01");
}

}  // namespace
