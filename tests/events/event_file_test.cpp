// The event file on a real file system: naming, opening, counting, the
// record bounds, the open fallbacks and the fatal errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "events/error.hpp"
#include "events/events.hpp"
#include "events/record_text.hpp"
#include "events/shared_state.hpp"
#include "support/node_files.hpp"
#include "support/temp_dir.hpp"

namespace events {
namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;

// Runs the event routines against a node built in a scratch directory and compares the file's raw
// bytes with pattern records. The routines share global state: NodePath picks the node, FileNumber
// the open file, and EventBuffer carries a record in and out. The fixture therefore calls
// ResetEvents around each test, and a test sets NodePath before it opens a file. Fatal errors
// arrive as EventError exceptions, which FatalOf turns into a comparable pair. Tests that depend
// on permission bits or a size limit make their calls inside RunUnprivileged and hand the result
// out as an integer. The host error tests need no file.
class EventFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEvents(); }
  // Some tests end with a file still open, and others expect their first open to get number 1, so
  // no open file may carry over from one test to the next.
  void TearDown() override { ResetEvents(); }

  // A node holding bytes as its event file; NodePath names it.
  fs::path Node(const std::string& bytes) {
    node_ = testsupport::MakeNode(dir_.Path(), bytes);
    NodePath = node_.string();
    return node_;
  }
  // Valid only after Node has set node_, and only for the upper-case names; tests that use other
  // spellings build their paths by hand.
  fs::path EventFile() const { return node_ / "NWORK" / "EVENTS.DAT"; }

  testsupport::TempDir dir_;
  fs::path node_;
};

// The error a piece of library code ends with, as {number, place}.
std::pair<int, int> FatalOf(const std::function<void()>& body) {
  // Only EventError is caught, so any other exception reaches the test framework. A body that ends
  // normally gives {0, 0}, which makes a missing error show up as a plain mismatch.
  try {
    body();
  } catch (const events::EventError& error) {
    return {error.Number(), static_cast<int>(error.Where())};
  }
  return {0, 0};
}

TEST_F(EventFileTest, CountIsTheLengthDividedBy256RoundedDown) {
  // The lengths sit on both sides of a boundary: 255 bytes hold no whole record and 256 hold one,
  // while 1023 is one byte short of a fourth record and counts as 3.
  for (const auto& [length, count] :
       {std::pair{0, 0}, {255, 0}, {256, 1}, {300, 1}, {512, 2}, {1023, 3}}) {
    Node(std::string(static_cast<std::size_t>(length), 'x'));
    OpenEvents();
    EXPECT_EQ(EventCount(), count) << length << " bytes";
    CloseEvents();
  }
}

TEST_F(EventFileTest, GetEventReadsRecordNAtItsOffsetAndIgnoresNumbersOutsideTheFile) {
  Node(PatternRecords(3, 0x00));
  OpenEvents();
  GetEvent(3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&EventBuffer), 256), PatternRecord(3, 0x00));
  const EventRecord kept = EventBuffer;
  // 0 and 4 lie just outside the three records, and the 16-bit extremes would catch an offset
  // worked out in 16 bits: 32767 * 256 is far beyond that range. The buffer must keep record 3
  // throughout.
  for (const std::int16_t n : std::initializer_list<std::int16_t>{0, 4, -1, -32768, 32767}) {
    GetEvent(n);
    EXPECT_EQ(std::memcmp(&kept, &EventBuffer, 256), 0) << n;
  }
  CloseEvents();
}

TEST_F(EventFileTest, AShortLastRecordIsNotARecord) {
  // 300 bytes: one record and 44 bytes that belong to none.
  Node(PatternRecord(1, 0) + std::string(44, 'z'));
  // The fill makes an untouched buffer recognisable. ReadEvent opens the file itself, which is why
  // there is no OpenEvents here.
  std::memset(&EventBuffer, 0xEE, sizeof EventBuffer);
  ReadEvent(2);
  EXPECT_EQ(EventBuffer.Flags, 0xEE);
  ReadEvent(1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&EventBuffer), 256), PatternRecord(1, 0));
}

TEST_F(EventFileTest, PutEventWritesInPlaceAndLengthensPastTheEnd) {
  Node(PatternRecords(2, 0x00));
  OpenEvents();
  GetEvent(2);
  SetFlag0(1);
  PutEvent(2);
  // Numbers below 1 are ignored without an error, unlike in ClearEvent; the comparison that
  // follows shows that only record 2 changed.
  PutEvent(0);
  PutEvent(-5);
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
  // Record 4 starts at 3 * 256 = 768, so the file grows from 512 to 1024 bytes and record 3 comes
  // into being as zeros.
  PutEvent(4);  // count + 2
  CloseEvents();
  const std::string bytes = ReadBytes(EventFile());
  ASSERT_EQ(bytes.size(), 4U * 256);
  EXPECT_EQ(bytes.substr(512, 256), std::string(256, '\0'));  // the gap is left to the file system
  EXPECT_EQ(bytes.substr(768), PatternRecord(2, 0x01));
}

TEST_F(EventFileTest, AWriteThatFailsPastTheEndLeavesTheFileAsLongAsItWas) {
  Node(PatternRecords(2, 0x00));
  // The calls below run without privileges, so the file has to be open to other users for the size
  // limit to be what stops the write.
  fs::permissions(EventFile(), fs::perms::all);
  const int status = testsupport::RunUnprivileged([] {
    // Room for 100 bytes of record 4: the write stores a part, then fails.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 868 bytes and record 4 starts at 768, so 100 of its 256 bytes fit. With SIGXFSZ
    // ignored the write fails with EFBIG instead of ending the process, and EFBIG is shown as 61.
    const rlimit limit{3 * 256 + 100, 3 * 256 + 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    OpenEvents();
    const auto [number, place] = FatalOf([] { PutEvent(4); });
    // Small results mark other outcomes: 1 for a limit that could not be set, 2 for an error from
    // the wrong place. Neither can be mistaken for the expected number.
    return place == static_cast<int>(events::Place::WriteEvent) ? number : 2;
  });
  EXPECT_EQ(status, 61);
  // The length must be back to 512 bytes: the part of record 4 that was stored is cut off again,
  // and so is the gap before it.
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(2, 0x00));
}

TEST_F(EventFileTest, ALengthThatDoesNotFitIn32BitsIsErrorSix) {
  Node("");
  fs::resize_file(EventFile(), 0x7FFFFFFF);  // sparse: takes no room
  OpenEvents();
  // 2147483647 is the largest length a signed 32-bit number holds and gives 8388607 records. One
  // byte more is an error when counting, though the open itself still succeeds.
  EXPECT_EQ(EventCount(), 0x7FFFFFFF / 256);
  CloseEvents();
  fs::resize_file(EventFile(), 0x80000000);
  OpenEvents();
  EXPECT_EQ(FatalOf([] { EventCount(); }),
            (std::pair{6, static_cast<int>(events::Place::CountEvents)}));
}

TEST_F(EventFileTest, FileNumbersAreTheLowestFreeFromOne) {
  Node(PatternRecords(1, 0));
  OpenEvents();
  EXPECT_EQ(FileNumber, 1);
  // File 1 stays open because record number 0 is refused before the close, so the next open has to
  // take 2.
  PutAndCloseEvent(0);  // neither writes nor closes
  OpenEvents();
  EXPECT_EQ(FileNumber, 2);
  // The routines act on whichever file FileNumber names, so setting it by hand selects file 1 for
  // closing while file 2 stays open.
  FileNumber = 1;
  CloseEvents();
  CloseEvents();  // not open any more: ignored
  OpenEvents();
  EXPECT_EQ(FileNumber, 1);
  WriteEvent(0);  // opens under 3 and leaves it open
  EXPECT_EQ(FileNumber, 3);
  // Closing 2 while 1 and 3 stay open leaves a hole, and the next open must fill it rather than go
  // on to 4.
  FileNumber = 2;
  PutAndCloseEvent(1);
  OpenEvents();
  EXPECT_EQ(FileNumber, 2);
}

TEST_F(EventFileTest, CombinedRoutinesOpenAndCloseAsNamed) {
  Node(PatternRecords(2, 0x80));
  OpenAndGetEvent(2);
  EXPECT_EQ(FileNumber, 1);
  SetFlag0(1);
  PutAndCloseEvent(2);
  ReadEvent(9);  // closes whatever the number
  OpenEvents();
  EXPECT_EQ(FileNumber, 1);
  CloseEvents();
  WriteEvent(1);  // EventBuffer still holds record 2, switched
  // Flag0 is bit 0x01, so the flags go from 0x80 to 0x81. Record 1 ends up as a copy of record 2
  // because ReadEvent(9) found no record and left EventBuffer alone.
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(2, 0x81) + PatternRecord(2, 0x81));
  OpenEvents();
  EXPECT_EQ(FileNumber, 1);
}

TEST_F(EventFileTest, AMissingEventFileIsCreatedEmptyInUpperCase) {
  // The directory exists in lower case only, so it must be found by a search that ignores case;
  // the upper-case spelling applies just to the file that gets created.
  fs::create_directories(dir_.Path() / "node1" / "nwork");
  NodePath = (dir_.Path() / "node1").string();
  OpenEvents();
  EXPECT_EQ(EventCount(), 0);
  CloseEvents();
  EXPECT_TRUE(fs::is_regular_file(dir_.Path() / "node1" / "nwork" / "EVENTS.DAT"));
  EXPECT_EQ(fs::file_size(dir_.Path() / "node1" / "nwork" / "EVENTS.DAT"), 0U);
}

TEST_F(EventFileTest, NamesAreFoundWithoutRegardToCase) {
  node_ =
      testsupport::MakeNode(dir_.Path(), PatternRecords(1, 0x04), "Node1", "nWork", "events.dat");
  NodePath = (dir_.Path() / "NODE1").string();
  ReadEvent(1);
  EXPECT_EQ(EventBuffer.Flags, 0x04);
  // On a case-sensitive file system a second, upper-case file could appear beside the existing
  // one, and records would then be split between the two.
  EXPECT_FALSE(fs::exists(dir_.Path() / "Node1" / "nWork" / "EVENTS.DAT"));
  // A backslash separates components as a slash does.
  NodePath = dir_.Path().string() + "\\node1";
  // Flag1 is already clear in 0x04, so the record written back has to equal the original bytes.
  SetFlag1(0);
  WriteEvent(1);
  EXPECT_EQ(ReadBytes(dir_.Path() / "Node1" / "nWork" / "events.dat"), PatternRecord(1, 0x04));
}

TEST_F(EventFileTest, NamesThatReachNoFileAreFatalAndCreateNothing) {
  fs::create_directories(dir_.Path() / "node1");
  const std::string base = dir_.Path().string();
  struct Case {
    std::string nodePath;
    int number;
  };
  // The place is the same in each case because the name is rejected before an open is tried.
  // Device names are told apart from drive letters: "NULL:" gives 54, while "c:" gives 68.
  const Case cases[] = {
      {base + "/node1", 76},                        // no NWORK
      {base + "/node2", 76},                        // no node directory
      {"C:\\NODE1", 68},                            // a drive letter
      {"c:" + base, 68},     {"NULL:" + base, 54},  // device names
      {"lpt1:", 54},         {"COM4:x", 54},
      {base + "/no*de", 64},                                            // wildcards
      {base + "/node?", 64}, {base + "/" + std::string(300, 'n'), 64},  // longer than a name may be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodePath.substr(0, 80));
    NodePath = c.nodePath;
    EXPECT_EQ(FatalOf(OpenEvents),
              (std::pair{c.number, static_cast<int>(events::Place::EventFileName)}));
  }
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "node1"));
}

TEST_F(EventFileTest, OnlyARegularFileServesAsTheEventFile) {
  fs::create_directories(dir_.Path() / "node1" / "NWORK" / "EVENTS.DAT");
  NodePath = (dir_.Path() / "node1").string();
  EXPECT_EQ(FatalOf(OpenEvents), (std::pair{75, static_cast<int>(events::Place::OpenEventFile)}));
  // The empty directory has to go first, since mkfifo fails on a name that is already taken.
  fs::remove(dir_.Path() / "node1" / "NWORK" / "EVENTS.DAT");
  // A FIFO must neither hang the open nor be read.
  ASSERT_EQ(mkfifo((dir_.Path() / "node1" / "NWORK" / "EVENTS.DAT").c_str(), 0666), 0);
  EXPECT_EQ(FatalOf(OpenEvents), (std::pair{75, static_cast<int>(events::Place::OpenEventFile)}));
}

TEST_F(EventFileTest, AReadOnlyFileOpensReadOnlyAndItsWriteIsRefused) {
  Node(PatternRecords(2, 0x00));
  // Read permission for others lets the unprivileged caller in. Privileges would bypass the mode
  // bits, and the fallback to a read-only open would not be reached.
  fs::permissions(EventFile(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const int status = testsupport::RunUnprivileged([] {
    OpenAndGetEvent(2);
    if (EventCount() != 2 || EventBuffer.Flags != 0x00) return 1;
    SetFlag0(1);
    // The refusal comes from the write and not from the open, so reading and counting work until
    // something is to be stored.
    const auto [number, place] = FatalOf([] { PutEvent(2); });
    return place == static_cast<int>(events::Place::WriteEvent) ? number : 2;
  });
  EXPECT_EQ(status, 75);
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecords(2, 0x00));
}

TEST_F(EventFileTest, AWriteOnlyFileOpensWriteOnlyAndItsReadIsRefused) {
  Node(PatternRecords(1, 0x00));
  fs::permissions(EventFile(),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  const int status = testsupport::RunUnprivileged([] {
    OpenEvents();
    // Counting needs the length of the file and not its contents, so it works on a file opened for
    // writing only.
    if (EventCount() != 1) return 1;
    const auto [number, place] = FatalOf([] { GetEvent(1); });
    return place == static_cast<int>(events::Place::ReadEvent) ? number : 2;
  });
  EXPECT_EQ(status, 75);
}

TEST_F(EventFileTest, AFileNoOneMayOpenIsRefused) {
  Node(PatternRecords(1, 0x00));
  fs::permissions(EventFile(), fs::perms::none);
  const int status = testsupport::RunUnprivileged([] {
    const auto [number, place] = FatalOf(OpenEvents);
    return place == static_cast<int>(events::Place::OpenEventFile) ? number : 2;
  });
  EXPECT_EQ(status, 75);
}

TEST_F(EventFileTest, AMissingFileThatCannotBeCreatedIsRefused) {
  fs::create_directories(dir_.Path() / "node1" / "NWORK");
  // Not writable by its owner either, so the refusal holds for a plain user too.
  fs::permissions(dir_.Path() / "node1" / "NWORK",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                      fs::perms::others_exec | fs::perms::others_read);
  NodePath = (dir_.Path() / "node1").string();
  const int status = testsupport::RunUnprivileged([] {
    const auto [number, place] = FatalOf(OpenEvents);
    return place == static_cast<int>(events::Place::CreateEventFile) ? number : 2;
  });
  EXPECT_EQ(status, 75);
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "node1" / "NWORK"));
}

TEST_F(EventFileTest, ClearEventWritesAClearedRecordAndRefusesNumbersBelowOne) {
  Node(PatternRecord(1, 0xFF));
  OpenEvents();
  // Record 2 does not exist yet, so clearing it also lengthens the file from one record to two.
  ClearEvent(2);
  EXPECT_EQ(GetFlag0(), 0);
  EXPECT_EQ(GetFlag1(), 0);
  EXPECT_EQ(GetValue(), 0);
  EXPECT_EQ(EventCount(), 2);
  const EventRecord cleared = ClearedRecord();
  const std::string clearedBytes(reinterpret_cast<const char*>(&cleared), 256);
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0xFF) + clearedBytes);
  // ClearEvent left the cleared fields in EventBuffer, so it is overwritten here to make sure that
  // GetEvent fetches the record from the file.
  std::memset(&EventBuffer, 0x11, sizeof EventBuffer);
  GetEvent(2);
  EXPECT_EQ(std::memcmp(&EventBuffer, &cleared, 256), 0);
  for (const std::int16_t n : std::initializer_list<std::int16_t>{0, -1}) {
    EXPECT_EQ(FatalOf([n] { ClearEvent(n); }),
              (std::pair{63, static_cast<int>(events::Place::ClearEventNumber)}));
  }
  CloseEvents();
  EXPECT_EQ(ReadBytes(EventFile()), PatternRecord(1, 0xFF) + clearedBytes);
}

TEST_F(EventFileTest, RecordRoutinesWithNoFileOpenAreFatal) {
  EXPECT_EQ(FatalOf([] { EventCount(); }).first, 52);
  EXPECT_EQ(FatalOf([] { PutEvent(1); }).first, 52);
}

// Every row of the host error table: the number each host condition is shown as.
TEST(HostErrorTableTest, EachHostConditionHasItsNumber) {
  // Several host conditions share one number, so the mapping cannot be reversed. EFBIG, for
  // example, gives the same 61 as a full disk.
  const struct {
    int hostError;
    int number;
  } rows[] = {
      {ENOENT, 76}, {ENOTDIR, 76}, {ELOOP, 76},  {ENAMETOOLONG, 64}, {EACCES, 75},    {EPERM, 75},
      {EISDIR, 75}, {EBADF, 75},   {EROFS, 70},  {ETXTBSY, 70},      {EAGAIN, 70},    {EMFILE, 67},
      {ENFILE, 67}, {ENOSPC, 61},  {EDQUOT, 61}, {EFBIG, 61},        {ENOMEDIUM, 71}, {ENXIO, 71},
      {ENODEV, 71}, {EIO, 72},     {ESTALE, 57}, {EINVAL, 57},       {ENOTCONN, 57},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::strerror(row.hostError));
    EXPECT_EQ(ErrorNumberFor(row.hostError), row.number);
  }
}

// A 70's words name the one condition the host gave, not both the number may stand for.
TEST(HostErrorTableTest, A70SaysWhetherTheFileTookNoWriteOrWasLocked) {
  // A host error of 0 means that no condition is known, and then the title names both
  // possibilities.
  const struct {
    int hostError;
    std::string title;
  } rows[] = {{EROFS, "write-protected"},
              {ETXTBSY, "write-protected"},
              {EAGAIN, "locked"},
              {0, "write-protected or locked"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hostError);
    const EventError error(ErrorNumber::WriteProtected, Place::OpenEventFile, row.hostError,
                           "/srv/nodes/node1/NWORK/EVENTS.DAT", "held");
    EXPECT_EQ(std::string(error.what()),
              "Error 70 at pgm-ctr: 6 (" + row.title +
                  ") while opening EVENTS.DAT: /srv/nodes/node1/NWORK/EVENTS.DAT: held");
  }
}

}  // namespace
}  // namespace events
