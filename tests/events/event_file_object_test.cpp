// EventFile and EventRecord on a real file system: the object interface
// counts, reads, writes and clears by the same rules as the named routines,
// opens with or without creating and for reading only, moves, and reports
// every failure with its number, place, host error code and path. Nothing
// stays open after an error, in either interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "events/events.hpp"
#include "events/record_text.hpp"
#include "events/shared_state.hpp"
#include "support/fuse_node.hpp"
#include "support/node_files.hpp"
#include "support/privileges.hpp"
#include "support/temp_dir.hpp"

namespace events {
namespace {

namespace fs = std::filesystem;
using testsupport::PatternRecord;
using testsupport::PatternRecords;
using testsupport::ReadBytes;

// Compared whole by the defaulted equality, so a test states number, place, host error and path
// together and a mismatch in one of them fails it. The default value, with number 0, stands for a
// call that did not fail.
struct Failure {
  int number = 0;
  Place place{};
  int hostError = 0;
  std::string path;
  bool operator==(const Failure&) const = default;
};

// GoogleTest finds this by argument lookup and prints both sides of a failed comparison with it.
// The place is cast to int because a scoped enumeration has no stream output of its own.
std::ostream& operator<<(std::ostream& out, const Failure& f) {
  return out << "{" << f.number << ", place " << static_cast<int>(f.place) << ", errno "
             << f.hostError << ", " << f.path << "}";
}

// Runs the body and turns an EventError into a Failure. A body that returns normally gives the
// default Failure, so a missing error shows up as number 0 against the expected one. Exceptions of
// other types are not caught here and fail the test through GoogleTest.
Failure FailureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EventError& error) {
    return {error.Number(), error.Where(), error.HostError(), error.Path()};
  }
  return {};
}

// Copies the raw image with an explicit length, since records contain zero bytes, so that it can
// be compared with file contents and with the pattern strings.
std::string BytesOf(const EventRecord& record) {
  const auto bytes = record.Bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Counts the entries Linux lists for this process. The directory iterator's own descriptor is
// among them, so the number is one too high on each call; only the comparison of two calls means
// something.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Whether another opening of the file finds record 1 locked for writing.
bool LockedForWriting(const std::string& path) {
  // A separate opening is needed: open file description locks belong to the opening, so this one
  // conflicts with a lock held through another even inside the same process.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The empty braces zero the other members: l_start 0 puts the range at the start of the file,
  // and l_pid must be 0 for the F_OFD commands.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  // One record is 256 bytes, so record 1 is bytes 0 to 255.
  lock.l_len = 256;
  // F_OFD_GETLK takes no lock. It overwrites the structure with a conflicting lock, or sets l_type
  // to F_UNLCK when there is none. A read lock conflicts only with a write lock, so F_WRLCK here
  // means someone holds one. A file that cannot be opened counts as not locked.
  const bool locked =
      descriptor >= 0 && ::fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
  if (descriptor >= 0) ::close(descriptor);
  return locked;
}

// The named routines work on global state (NodePath, FileNumber, EventBuffer, the held node), so
// it is reset on both sides of each test. TearDown runs before dir_ is destroyed, so the reset
// comes while the directory still exists.
class EventFileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEvents(); }
  void TearDown() override { ResetEvents(); }

  // EventFilePath below spells out node1, the name MakeNode gives a node when the caller passes
  // none. The two must agree, or the tests would look at a different file from the one they
  // change.
  fs::path Node(const std::string& bytes) { return testsupport::MakeNode(dir_.Path(), bytes); }
  fs::path EventFilePath() const { return dir_.Path() / "node1" / "NWORK" / "EVENTS.DAT"; }

  testsupport::TempDir dir_;
};

// Follows one file through reads, writes and a clear, then compares its whole contents. Out of
// range, Read and Write answer false, while Clear throws.
TEST_F(EventFileObjectTest, CountsReadsWritesAndClearsByTheRecordBounds) {
  // The four bytes of "tail" make the file 516 bytes long; 516 / 256 leaves two whole records, so
  // Count must say 2.
  const fs::path node = Node(PatternRecords(2, 0x00) + "tail");
  EventFile file(node.string());
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.Path(), EventFilePath().string());
  EXPECT_EQ(file.Count(), 2);

  EventRecord record{};
  // A marker value: if a refused Read touched the caller's record, the check after the loop would
  // no longer find 0xEE.
  record.Flags = 0xEE;
  for (const RecordNumber n : {RecordNumber{0}, RecordNumber{-1}, RecordNumber{3},
                               std::numeric_limits<RecordNumber>::max()}) {
    EXPECT_FALSE(file.Read(n, record)) << n;
  }
  EXPECT_EQ(record.Flags, 0xEE);
  ASSERT_TRUE(file.Read(2, record));
  EXPECT_EQ(BytesOf(record), PatternRecord(2, 0x00));

  record.SetFlag0(1);
  EXPECT_FALSE(file.Write(0, record));
  EXPECT_TRUE(file.Write(1, record));
  EXPECT_TRUE(file.Write(4, record));  // count + 2: the file grows to 4 records
  EXPECT_EQ(file.Count(), 4);
  // The byte offset of this record cannot be represented in 64 bits. The expected host error is 0,
  // so the failure comes from the library's own check and not from a system call.
  EXPECT_EQ(FailureOf([&] { file.Write(std::numeric_limits<RecordNumber>::max(), record); }),
            (Failure{6, Place::WriteEvent, 0, EventFilePath().string()}));
  // Record 3 starts at byte 512, where "tail" stood before the file grew. Clearing it replaces
  // those bytes, so no trace of the tail remains in the final comparison.
  file.Clear(3);
  EXPECT_EQ(FailureOf([&] { file.Clear(0); }),
            (Failure{63, Place::ClearEventNumber, 0, EventFilePath().string()}));
  file.Close();
  EXPECT_FALSE(file.IsOpen());

  // The buffer was read from record 2 and given Flag0, then written to 1 and 4. Both therefore
  // carry the pattern of record 2 with flags 0x01, while record 2 itself keeps 0x00.
  const std::string switched = PatternRecord(2, 0x01);
  EXPECT_EQ(ReadBytes(EventFilePath()),
            switched + PatternRecord(2, 0x00) + BytesOf(ClearedRecord()) + switched);
}

// The counter shows that the change function is not called at all for a record outside 1 to 2, and
// is called once for a record inside.
TEST_F(EventFileObjectTest, UpdateChangesOneRecordInPlaceWithinTheBounds) {
  const fs::path node = Node(PatternRecords(2, 0x00));
  EventFile file(node.string());
  int calls = 0;
  const auto setFlag0 = [&calls](EventRecord& record) {
    ++calls;
    record.SetFlag0(1);
  };
  for (const RecordNumber n : {RecordNumber{0}, RecordNumber{3}})
    EXPECT_FALSE(file.Update(n, setFlag0)) << n;
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(file.Update(2, setFlag0));
  EXPECT_EQ(calls, 1);
  file.Close();
  EXPECT_EQ(ReadBytes(EventFilePath()), PatternRecord(1, 0x00) + PatternRecord(2, 0x01));
}

// Every call that works on a file, made from inside a change function on
// its own file or another, or through the named routines, is refused with
// error 5 before it touches anything: the named routines' file stays open
// under its FileNumber, EventBuffer and the held node stay as they were.
// The record stays locked, and an exception from the change writes nothing
// and passes on.
TEST_F(EventFileObjectTest, CallsFromInsideAChangeFunctionAreRefusedAndAnExceptionWritesNothing) {
  const fs::path node = Node(PatternRecords(2, 0x00));
  // Three openings of one file are live together: these two objects and the one the named routines
  // make below. A refusal must therefore hold for the thread's other openings too, not just for
  // the file being updated.
  EventFile file(node.string());
  EventFile other(node.string());
  NodePath = node.string();
  (void)HoldNode();
  OpenEvents();
  // Gives the buffer contents that differ from the records on disk, so a GetEvent or ReadEvent
  // that went ahead would show in the comparison with the copy taken below.
  EventBuffer.SetValue(3);
  EventBuffer.SetFlag0(1);
  const EventRecord buffer = EventBuffer;
  // The calls that write aim at record 2, which the outer Update does not change. One that went
  // ahead would then be visible in the file comparison at the end.
  const std::pair<const char*, std::function<void()>> named[] = {
      {"HoldNode", [] { (void)HoldNode(); }},
      {"OpenEvents", [] { OpenEvents(); }},
      {"CloseEvents", [] { CloseEvents(); }},
      {"EventCount", [] { (void)EventCount(); }},
      {"GetEvent", [] { GetEvent(1); }},
      {"PutEvent", [] { PutEvent(2); }},
      {"OpenAndGetEvent", [] { OpenAndGetEvent(1); }},
      {"PutAndCloseEvent", [] { PutAndCloseEvent(2); }},
      {"ReadEvent", [] { ReadEvent(1); }},
      {"WriteEvent", [] { WriteEvent(2); }},
      {"ClearEvent", [] { ClearEvent(2); }},
  };
  const std::string path = EventFilePath().string();
  int refused = 0;
  std::vector<std::string> notRefused;
  // Collects names instead of asserting on the spot, so one failed run lists all the calls that
  // got through. Error 5 alone is not enough: the message must also name the change function,
  // which tells this refusal from another error with the same number.
  const auto refuse = [&](const std::string& name, const std::function<void()>& call) {
    try {
      call();
      notRefused.push_back(name);
    } catch (const EventError& error) {
      if (error.Number() == 5 &&
          std::string(error.what()).find("inside a change function") != std::string::npos) {
        ++refused;
      } else {
        notRefused.push_back(name + ": " + error.what());
      }
    }
  };
  bool locked = false;
  EXPECT_TRUE(file.Update(1, [&](EventRecord& record) {
    for (EventFile* target : {&file, &other}) {
      EventRecord read{};
      std::array<EventRecord, 2> block{};
      refuse("Count", [&] { (void)target->Count(); });
      refuse("Read", [&] { target->Read(1, read); });
      refuse("ReadRecords", [&] { target->ReadRecords(1, block); });
      refuse("Length", [&] { (void)target->Length(); });
      refuse("TrailingBytes", [&] { (void)target->TrailingBytes(); });
      refuse("Write", [&] { target->Write(2, read); });
      refuse("Clear", [&] { target->Clear(2); });
      refuse("Update", [&] { target->Update(2, [](EventRecord&) {}); });
      refuse("SwitchFlag0", [&] { target->SwitchFlag0(2, 1); });
      refuse("Flush", [&] { target->Flush(); });
      refuse("Close", [&] { target->Close(); });
    }
    refuse("open", [&] { EventFile opened(node.string()); });
    refuse("EventNode", [&] { EventNode found(node.string()); });
    // Another node, which a HoldNode that went ahead would hold instead.
    NodePath = (dir_.Path() / "node2").string();
    for (const auto& [name, call] : named) refuse(name, call);
    // Probed after the refused calls, so it also shows that none of them released the record's
    // lock on the way out.
    locked = LockedForWriting(path);
    record.SetValue(5);
  }));
  // Eleven calls on each of two objects, two constructions and eleven named routines: 22 + 2 + 11
  // = 35. A call added to the lists inside the change function needs this sum changed as well.
  EXPECT_EQ(refused, 2 * 11 + 2 + std::size(named)) << testing::PrintToString(notRefused);
  EXPECT_TRUE(locked);
  EXPECT_TRUE(file.IsOpen() && other.IsOpen());
  EXPECT_EQ(FileNumber, 1);
  EXPECT_EQ(BytesOf(EventBuffer), BytesOf(buffer));
  // The change function left NodePath on node2; it is put back before the named routines are used
  // again.
  NodePath = node.string();
  EXPECT_EQ(EventCount(), 2);
  CloseEvents();

  // A local type unrelated to EventError, so the test proves that the caller's own exception comes
  // out unchanged and not wrapped in a library error.
  struct Refusal {};
  EXPECT_THROW(file.Update(2,
                           [](EventRecord& record) {
                             record.SetValue(7);
                             throw Refusal{};
                           }),
               Refusal);
  file.Close();
  std::string first = PatternRecord(1, 0x00);
  // SetValue(5) is stored as a 16-bit little-endian number, bytes 05 00. The length 2 is given
  // because the literal contains a zero byte. Record 2 must still be the plain pattern: its change
  // to 7 was dropped by the exception.
  first.replace(offsetof(EventRecord, Value), 2, std::string("\x05\x00", 2));
  EXPECT_EQ(ReadBytes(EventFilePath()), first + PatternRecord(2, 0x00));

  // The node held before is still held: it opens where NWORK was found.
  fs::rename(EventFilePath().parent_path(), dir_.Path() / "node1" / "MOVED");
  OpenEvents();
  EXPECT_EQ(EventCount(), 2);
}

// First a node whose NWORK exists but is empty, then the same node with a file opened for reading
// only.
TEST_F(EventFileObjectTest, OpensWithoutCreatingAndForReadingOnly) {
  fs::create_directories(dir_.Path() / "node1" / "NWORK");
  const std::string node = (dir_.Path() / "node1").string();
  EXPECT_EQ(FailureOf([&] { EventFile file(node, Missing::Fail, Access::ReadOnly); }),
            (Failure{76, Place::OpenEventFile, ENOENT, EventFilePath().string()}));
  try {
    EventFile file(node, Missing::Fail);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EventError& error) {
    const std::string words = error.what();
    EXPECT_NE(words.find("(no such file: the node's NWORK directory holds no EVENTS.DAT)"),
              std::string::npos)
        << words;
    // ENOENT can mean a missing file or a missing directory. Here the directory exists, so the
    // message must not blame the path.
    EXPECT_EQ(words.find("a directory of the path"), std::string::npos) << words;
  }
  // Neither failed opening may leave a new, empty EVENTS.DAT behind.
  EXPECT_TRUE(fs::is_empty(dir_.Path() / "node1" / "NWORK"));

  testsupport::WriteBytes(EventFilePath(), PatternRecords(1, 0x00));
  EventFile reader(node, Missing::Fail, Access::ReadOnly);
  EventRecord record{};
  ASSERT_TRUE(reader.Read(1, record));
  record.SetFlag0(1);
  // The fields are checked one by one because the host error is only required to be nonzero, which
  // a whole Failure comparison cannot express.
  const Failure refused = FailureOf([&] { reader.Write(1, record); });
  EXPECT_EQ(refused.number, 75);
  EXPECT_EQ(refused.place, Place::WriteEvent);
  EXPECT_EQ(refused.path, EventFilePath().string());
  EXPECT_NE(refused.hostError, 0);
  EXPECT_EQ(ReadBytes(EventFilePath()), PatternRecords(1, 0x00));
}

// Moves by construction and then back by assignment into the emptied object. In between, calls on
// the empty object fail with 52 and an empty path, since it has no file to name.
TEST_F(EventFileObjectTest, MovesItsOpenFileAndAMovedFromObjectHoldsNone) {
  const fs::path node = Node(PatternRecords(3, 0x00));
  EventFile first(node.string());
  EventFile second = std::move(first);
  EXPECT_EQ(second.Count(), 3);
  EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): what a moved-from object does
  EXPECT_EQ(FailureOf([&] { (void)first.Count(); }), (Failure{52, Place::CountEvents, 0, ""}));
  EventRecord record{};
  EXPECT_EQ(FailureOf([&] { first.Write(1, record); }), (Failure{52, Place::WriteEvent, 0, ""}));
  first = std::move(second);
  EXPECT_EQ(first.Count(), 3);
}

// Runs each bad node through both interfaces and expects the same Failure. A missing directory is
// reported by the first part that is absent: node1 exists, so its NWORK is named, while for node9
// it is the node itself. The last two cases carry host error 0 and the backslash form of the path.
TEST_F(EventFileObjectTest, EveryFailureNamesItsNumberPlaceHostErrorAndPath) {
  fs::create_directories(dir_.Path() / "node1");
  const std::string base = dir_.Path().string();
  struct Case {
    std::string node;
    Failure failure;
  };
  const Case cases[] = {
      {base + "/node1", {76, Place::EventFileName, ENOENT, base + "/node1/NWORK"}},
      {base + "/node9", {76, Place::EventFileName, ENOENT, base + "/node9"}},
      {"C:\\NODE1", {68, Place::EventFileName, 0, "C:\\NODE1\\NWORK\\EVENTS.DAT"}},
      {base + "/no*de", {64, Place::EventFileName, 0, base + "/no*de\\NWORK\\EVENTS.DAT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(FailureOf([&] { EventFile file(c.node); }), c.failure);
    NodePath = c.node;
    EXPECT_EQ(FailureOf(OpenEvents), c.failure);
  }

  Node("");
  // 0x80000000 is 2147483648, one more than a signed 32-bit number can hold. Divided by 256 it is
  // 8388608 records, so the record count would fit; it is the length in bytes that overflows in
  // the named routines.
  fs::resize_file(EventFilePath(), 0x80000000);  // sparse: 2 GiB take no room
  // The object interface counts in 64 bits; the named routines' 32 bits overflow.
  EXPECT_EQ(EventFile((dir_.Path() / "node1").string()).Count(), RecordNumber{0x80000000 / 256});
  const Failure tooLong{6, Place::CountEvents, 0, EventFilePath().string()};
  NodePath = (dir_.Path() / "node1").string();
  EXPECT_EQ(FailureOf([] { ReadEvent(1); }), tooLong);
}

// Repeats failures that happen after the file has been opened. The oversized file makes the named
// routines fail with 6, and the temporary EventFile must close its descriptor while the exception
// unwinds.
TEST_F(EventFileObjectTest, FailingCallsLeaveNoDescriptorOpen) {
  const fs::path node = Node("");
  fs::resize_file(EventFilePath(), 0x80000000);
  NodePath = node.string();
  const std::pair<std::function<void()>, int> failing[] = {
      {[] { ReadEvent(1); }, 6},
      {[] { OpenAndGetEvent(1); }, 6},
      {[&] { EventFile(node.string()).Clear(0); }, 63},
  };
  const std::size_t before = OpenDescriptors();
  for (const auto& [call, number] : failing) {
    // A single leaked descriptor per call would add 200 to the count, so even an occasional leak
    // shows in the comparison that follows.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(FailureOf(call).number, number);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  // The named routines leave no file number taken either: the next open is 1.
  fs::resize_file(EventFilePath(), 256);
  OpenEvents();
  EXPECT_EQ(FileNumber, 1);
}

// The file is made readable but not writable. OpenEvents still has to succeed on it, and the error
// 75 comes only with the write.
TEST_F(EventFileObjectTest, AFailedWriteOfTheNamedRoutinesClosesTheFile) {
  Node(PatternRecords(1, 0x00));
  fs::permissions(EventFilePath(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  NodePath = (dir_.Path() / "node1").string();
  // Root ignores the permission bits, so the body must run without privileges. It reports through
  // its return value: 1 for WriteEvent, 2 for PutAndCloseEvent, 3 for descriptors left open, 0 for
  // success.
  const int status = testsupport::RunUnprivileged([] {
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 50; ++i) {
      if (FailureOf([] { WriteEvent(1); }).number != 75) return 1;
      OpenEvents();
      if (FailureOf([] { PutAndCloseEvent(1); }).number != 75) return 2;
    }
    return OpenDescriptors() == before ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(EventFilePath()), PatternRecords(1, 0x00));
}

// Reading in blocks has no limit of count and tells the bytes after the last
// whole record; a held node is the directory found first, whatever takes its
// name afterwards.
TEST_F(EventFileObjectTest, ReadsInBlocksAndAHeldNodeStaysTheDirectoryFoundFirst) {
  const testsupport::TempDir dir;
  const fs::path node = testsupport::MakeNode(dir.Path(), PatternRecords(5, 0x00) + "tail");
  EventFile file(node.string(), Missing::Fail, Access::ReadOnly);
  std::array<EventRecord, 2> block{};
  EXPECT_EQ(file.ReadRecords(1, block), 2U);
  EXPECT_EQ(BytesOf(block[1]), PatternRecord(2, 0x00));
  // Only record 5 is left, so a block of two is filled with one and the count returned says how
  // much of it is valid. Starting past the end gives 0, not an error.
  EXPECT_EQ(file.ReadRecords(5, block), 1U);
  EXPECT_EQ(BytesOf(block[0]), PatternRecord(5, 0x00));
  EXPECT_EQ(file.ReadRecords(6, block), 0U);
  EXPECT_EQ(file.TrailingBytes(), 4U);

  ResetEvents();
  NodePath = node.string();
  const EventNode& held = HoldNode();
  // The old directory has five records and the new NWORK one, so the counts below tell which of
  // the two was opened.
  fs::rename(node / "NWORK", node / "OLD");
  testsupport::MakeNode(dir.Path(), PatternRecords(1, 0x00), node.filename().string());
  OpenEvents();
  EXPECT_EQ(EventCount(), 5) << "opened in the directory held, not the one now named NWORK";
  CloseEvents();
  // The held node keeps the path under which it was found, even though that name now leads to a
  // different directory.
  EXPECT_EQ(held.Path(), (node / "NWORK").string());
  ReleaseNode();
  OpenEvents();
  EXPECT_EQ(EventCount(), 1) << "found anew once let go";
  CloseEvents();
}

// A program run as root that opened a user's node has root's rights again
// outside it: in one thread, the user's node, then a node whose NWORK only
// root may enter, then the user's file again.
TEST_F(EventFileObjectTest, AsRootEachNodeOfOneThreadIsOpenedWithItsOwnersRights) {
  if (!testsupport::IsRoot()) {
    GTEST_SKIP() << "needs root: opens a node of user 65534 and one that only root may enter";
  }
  const fs::path usersNode = testsupport::MakeNode(dir_.Path() / "user", PatternRecords(1, 0x00));
  for (const fs::path& path :
       {usersNode, usersNode / "NWORK", usersNode / "NWORK" / "EVENTS.DAT"}) {
    ASSERT_EQ(::chown(path.c_str(), testsupport::UnprivilegedId, testsupport::UnprivilegedId), 0);
  }
  const fs::path rootsNode = testsupport::MakeNode(dir_.Path() / "root", PatternRecords(2, 0x00));
  // With modes 0700 and 0600, user 65534 cannot reach this file. If the rights taken for the first
  // node stayed with the thread, opening this one would fail.
  ASSERT_EQ(::chmod((rootsNode / "NWORK").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((rootsNode / "NWORK" / "EVENTS.DAT").c_str(), 0600), 0);

  EventFile usersFile(usersNode.string(), Missing::Fail);
  EXPECT_EQ(usersFile.Count(), 1);
  EventFile rootsFile(rootsNode.string(), Missing::Fail);
  EXPECT_EQ(rootsFile.Count(), 2);
  EventRecord record;
  EXPECT_TRUE(rootsFile.Read(2, record));
  // The user's file has one record, so this appends the second. It also shows that the first
  // opening still works after a node of another owner was used.
  EXPECT_TRUE(usersFile.Write(2, record));
  usersFile.Close();
  EXPECT_EQ(ReadBytes(usersNode / "NWORK" / "EVENTS.DAT"),
            PatternRecord(1, 0x00) + PatternRecord(2, 0x00));
}

// Write alone does not flush; Flush, and Close of a file that was written,
// flush its data (fdatasync) before they return; a file only read is closed
// without one.
TEST_F(EventFileObjectTest, FlushAndCloseOfAWrittenFileFlushItsData) {
  namespace fuse = testsupport::fuse;
  if (const std::string reason = fuse::FuseNode::Unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const testsupport::TempDir dir;
  fuse::FuseNode node(dir.Path(), {{"", fuse::Directory()},
                                   {"NWORK", fuse::Directory()},
                                   {"NWORK/EVENTS.DAT", fuse::File(PatternRecords(2, 0x00))}});
  // Counts from the start of the mount, so the expected values below accumulate: 0 after the
  // write, 1 after Flush, 2 after Close, and still 2 after the reader closes.
  const auto flushes = [&] {
    const std::vector<fuse::Operation> operations = node.Operations();
    return std::count_if(operations.begin(), operations.end(), [](const fuse::Operation& o) {
      return o.kind == fuse::Kind::Fsync && o.path == "NWORK/EVENTS.DAT";
    });
  };
  EventFile file(dir.Path().string());
  EventRecord record{};
  ASSERT_TRUE(file.Read(1, record));
  record.SetFlag0(1);
  ASSERT_TRUE(file.Write(1, record));
  EXPECT_EQ(flushes(), 0);
  file.Flush();
  EXPECT_EQ(flushes(), 1);
  // Nothing was written since Flush, yet Close flushes again: having been written at some time is
  // what decides it.
  file.Close();
  EXPECT_EQ(flushes(), 2);
  EventFile reading(dir.Path().string(), Missing::Fail, Access::ReadOnly);
  reading.Close();
  EXPECT_EQ(flushes(), 2);
}

// The flag byte alone: the byte as it was comes back, the rest of the file stays.
TEST_F(EventFileObjectTest, SwitchFlag0WritesTheFlagByteAloneWithinTheRecordBounds) {
  // 0x86 is 1000 0110 in binary, with bit 0 clear and other bits set, so a switch that disturbed
  // the other flags would be seen.
  const fs::path node = Node(PatternRecords(3, 0x86) + "tail");
  EventFile file(node.string());
  // Setting bit 0 turns 0x86 into 0x87 and returns the old 0x86; the next call returns 0x87 and
  // brings the byte back to 0x86.
  EXPECT_EQ(file.SwitchFlag0(3, 1), std::optional<std::uint8_t>(0x86));
  EXPECT_EQ(file.SwitchFlag0(3, 0), std::optional<std::uint8_t>(0x87));
  EXPECT_EQ(file.SwitchFlag0(1, 1), std::optional<std::uint8_t>(0x86));
  // After the value 7 the byte is expected to be 0x86 still, so a number other than 0 and 1 does
  // not set the flag even though its lowest bit is 1.
  EXPECT_EQ(file.SwitchFlag0(2, 7), std::optional<std::uint8_t>(0x86));
  // Record 4 is where "tail" begins and is not a whole record. For 1 << 60 the byte offset would
  // overflow, yet the answer is an empty optional and not error 6 as with Write.
  for (const RecordNumber n :
       {RecordNumber{0}, RecordNumber{-1}, RecordNumber{4}, RecordNumber{1} << 60}) {
    EXPECT_EQ(file.SwitchFlag0(n, 1), std::nullopt) << n;
  }
  file.Close();
  EXPECT_EQ(ReadBytes(EventFilePath()),
            PatternRecord(1, 0x87) + PatternRecord(2, 0x86) + PatternRecord(3, 0x86) + "tail");
}

// These three calls lock the record for writing before they change it, so they are refused at
// another step than the plain Write tried earlier, but with the same number.
TEST_F(EventFileObjectTest, AWriteLockThroughAReadOnlyOpeningIsRefusedAs75) {
  const fs::path node = Node(PatternRecords(2, 0x00));
  EventFile reader(node.string(), Missing::Fail, Access::ReadOnly);
  const std::vector<std::pair<std::string, std::function<void()>>> writes{
      {"Update", [&] { reader.Update(1, [](EventRecord& record) { record.SetFlag0(1); }); }},
      {"SwitchFlag0", [&] { reader.SwitchFlag0(1, 1); }},
      {"Clear", [&] { reader.Clear(2); }},
  };
  for (const auto& [name, write] : writes) {
    const Failure refused = FailureOf(write);
    EXPECT_EQ(refused.number, 75) << name;
    EXPECT_EQ(refused.path, EventFilePath().string()) << name;
  }
  EXPECT_EQ(ReadBytes(EventFilePath()), PatternRecords(2, 0x00));
}

// A file removed or replaced under an open EventFile: every next call fails
// with 76 instead of using a file that nobody else sees.
TEST_F(EventFileObjectTest, AFileRemovedOrReplacedUnderAnOpenFileFailsTheNextCallWith76) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> act;
    std::string words;
  };
  const std::vector<Case> cases{
      {"removed", [](const fs::path& file) { fs::remove(file); }, "was removed"},
      {"renamed away",
       [](const fs::path& file) { fs::rename(file, file.parent_path() / "EVENTS.OLD"); },
       "lost its name"},
      {"replaced",
       [](const fs::path& file) {
         // The new file has the same size and contents as the old one, so only its identity can
         // reveal the exchange, not the data read.
         testsupport::WriteBytes(file.parent_path() / "NEW", PatternRecords(2, 0x00));
         fs::rename(file.parent_path() / "NEW", file);
       },
       "was replaced by another file"},
  };
  for (const Case& c : cases) {
    const fs::path node = Node(PatternRecords(2, 0x00));
    EventFile file(node.string());
    // Proves that the opening worked before the file was taken away, so the failures below come
    // from the change of name alone.
    ASSERT_EQ(file.Count(), 2) << c.name;
    c.act(EventFilePath());
    EventRecord record{};
    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"Count", [&] { (void)file.Count(); }},
        {"Read", [&] { file.Read(1, record); }},
        {"ReadRecords", [&] { file.ReadRecords(1, std::span(&record, 1)); }},
        {"Write", [&] { file.Write(1, record); }},
        {"Update", [&] { file.Update(1, [](EventRecord&) {}); }},
        {"SwitchFlag0", [&] { file.SwitchFlag0(1, 1); }},
    };
    for (const auto& [call, body] : calls) {
      // FailureOf drops the message, and here the words matter: they tell which of the three
      // things happened to the file.
      try {
        body();
        ADD_FAILURE() << c.name << ": " << call << " did not fail";
      } catch (const EventError& error) {
        EXPECT_EQ(error.Number(), 76) << c.name << ": " << call;
        EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos)
            << c.name << ": " << call << ": " << error.what();
      }
    }
    // Close is left out of the list above because it must still succeed here; an exception from it
    // would fail the test.
    file.Close();
    // Clears away EVENTS.OLD and the replacement, so the next case starts from a fresh node.
    fs::remove_all(dir_.Path() / "node1");
  }
}

// No lock outlives the call that took it, so the sequences of the named
// routines that keep a file open never wait on themselves.
TEST_F(EventFileObjectTest, NamedSequencesThatKeepAFileOpenNeverWait) {
  Node(PatternRecords(3, 0x00));
  NodePath = (dir_.Path() / "node1").string();
  const auto start = std::chrono::steady_clock::now();
  // Opened twice with no close between, as the named routines allow. If the first call kept a lock
  // on record 3, the later calls on that record would have to wait for it.
  OpenAndGetEvent(3);
  OpenAndGetEvent(3);
  SetFlag0(1);
  PutEvent(3);
  GetEvent(3);
  EXPECT_EQ(GetFlag0(), 1);
  PutAndCloseEvent(3);
  CloseEvents();
  // The buffer still holds record 3 with Flag0 set, so record 2 becomes a copy of it. That is why
  // the final comparison expects the pattern of record 3 twice.
  WriteEvent(2);
  ReadEvent(2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(ReadBytes(EventFilePath()),
            PatternRecord(1, 0x00) + PatternRecord(3, 0x01) + PatternRecord(3, 0x01));
}

}  // namespace
}  // namespace events
