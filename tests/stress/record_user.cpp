// A program of the live system built on the event file library, in one of
// several roles, for the tests of the shared event file. Each role works
// on records 1 to R of the node's EVENTS.DAT until SIGTERM, then says on
// standard output what it did; a one-shot role ends by itself.
//
//   text NODE R     Update: Text5 and Text12 to the change's number i in
//                   base 36, every Reserved byte to i % 251, on record
//                   i % R + 1; says "ready" on standard error once each
//                   record had its first change; prints "R TEXT" for each
//                   record's last change
//   bits NODE R     Update: toggles one of flag bits 1 to 7; prints "R MASK",
//                   the bits 1 to 7 each record should hold
//   read NODE R     Read and ReadRecords; prints "torn N reads M", the reads
//                   whose fields belong to different changes of text
//   raw NODE R      no library and no lock: rewrites each record with plain
//                   pwrite, and before each write checks that every byte but
//                   the flag byte is what it wrote last; prints "foreign N
//                   writes M", the records found with another's bytes
//   update NODE N   one Update of record N; exits with the error number
//   stopped NODE N  stops (SIGSTOP) inside an Update of record N, holding
//                   its lock, until continued or killed
//   shared NODE N   no library: holds a shared lock over record N for ever
//                   and writes "locked" on standard error
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "events/events.hpp"

namespace {

volatile sig_atomic_t Stopping = 0;

void Stop(int) { Stopping = 1; }

std::string Base36(std::uint64_t i) {
  std::string text;
  do {
    text.insert(text.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 36]);
    i /= 36;
  } while (i != 0);
  return text;
}

std::uint64_t FromBase36(const std::string& text) {
  std::uint64_t i = 0;
  for (const char c : text)
    i = i * 36 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  return i;
}

// The change i of the text role, as it lies in the record.
void WriteText(events::EventRecord& record, std::uint64_t i) {
  const std::string text = Base36(i);
  record.SetText5(std::string_view(text));
  record.SetText12(std::string_view(text));
  record.Reserved.fill(static_cast<std::uint8_t>(i % 251));
}

// Whether the record's text fields and reserved bytes are of one change.
bool Whole(const events::EventRecord& record) {
  const std::string text = record.GetText5();
  if (text.empty() || record.GetText12() != text) return false;
  const auto expected = static_cast<std::uint8_t>(FromBase36(text) % 251);
  for (const std::uint8_t byte : record.Reserved) {
    if (byte != expected) return false;
  }
  return true;
}

int Text(events::EventFile& file, std::int64_t records) {
  std::vector<std::uint64_t> last(static_cast<std::size_t>(records) + 1);
  for (std::uint64_t i = 0; !Stopping; ++i) {
    const auto n = static_cast<std::int64_t>(i % static_cast<std::uint64_t>(records)) + 1;
    if (!file.Update(n, [i](events::EventRecord& record) { WriteText(record, i); })) return 3;
    last[static_cast<std::size_t>(n)] = i;
    if (i + 1 == static_cast<std::uint64_t>(records)) std::fprintf(stderr, "ready\n");
  }
  for (std::int64_t n = 1; n <= records; ++n) {
    std::printf("%lld %s\n", static_cast<long long>(n),
                Base36(last[static_cast<std::size_t>(n)]).c_str());
  }
  return 0;
}

int Bits(events::EventFile& file, std::int64_t records) {
  std::vector<std::uint8_t> masks(static_cast<std::size_t>(records) + 1);
  for (std::uint64_t i = 0; !Stopping; ++i) {
    const auto n = static_cast<std::int64_t>(i % static_cast<std::uint64_t>(records)) + 1;
    const auto bit = static_cast<std::uint8_t>(2U << (i / static_cast<std::uint64_t>(records) % 7));
    if (!file.Update(n, [bit](events::EventRecord& record) { record.Flags ^= bit; })) return 3;
    masks[static_cast<std::size_t>(n)] ^= bit;
  }
  for (std::int64_t n = 1; n <= records; ++n) {
    std::printf("%lld %u\n", static_cast<long long>(n), masks[static_cast<std::size_t>(n)]);
  }
  return 0;
}

int Read(const events::EventFile& file, std::int64_t records) {
  std::uint64_t torn = 0;
  std::uint64_t reads = 0;
  std::vector<events::EventRecord> block(static_cast<std::size_t>(records));
  for (std::uint64_t i = 0; !Stopping; ++i) {
    if (i % 16 == 0) {
      const std::size_t got = file.ReadRecords(1, block);
      for (std::size_t k = 0; k < got; ++k) torn += Whole(block[k]) ? 0U : 1U;
      reads += got;
    } else {
      events::EventRecord record{};
      file.Read(static_cast<std::int32_t>(i % static_cast<std::uint64_t>(records)) + 1, record);
      torn += Whole(record) ? 0U : 1U;
      ++reads;
    }
  }
  std::printf("torn %llu reads %llu\n", static_cast<unsigned long long>(torn),
              static_cast<unsigned long long>(reads));
  return 0;
}

int Raw(const std::string& path, std::int64_t records) {
  const int descriptor = ::open(path.c_str(), O_RDWR);
  if (descriptor < 0) return 4;
  std::vector<std::array<std::uint8_t, 256>> written(static_cast<std::size_t>(records) + 1);
  std::vector<bool> known(static_cast<std::size_t>(records) + 1);
  std::uint64_t foreign = 0;
  std::uint64_t writes = 0;
  for (std::uint64_t i = 0; !Stopping; ++i) {
    const auto n = static_cast<std::int64_t>(i % static_cast<std::uint64_t>(records)) + 1;
    const off_t at = static_cast<off_t>((n - 1) * 256);
    std::array<std::uint8_t, 256>& mine = written[static_cast<std::size_t>(n)];
    std::array<std::uint8_t, 256> now{};
    if (::pread(descriptor, now.data(), now.size(), at) != 256) return 5;
    if (known[static_cast<std::size_t>(n)]) {
      for (std::size_t k = 0; k < now.size(); ++k) {
        if (k != offsetof(events::EventRecord, Flags) && now[k] != mine[k]) {
          ++foreign;
          break;
        }
      }
    }
    for (std::size_t k = 0; k < mine.size(); ++k) mine[k] = static_cast<std::uint8_t>(i * 131 + k);
    mine[offsetof(events::EventRecord, Flags)] = now[offsetof(events::EventRecord, Flags)];
    if (::pwrite(descriptor, mine.data(), mine.size(), at) != 256) return 6;
    known[static_cast<std::size_t>(n)] = true;
    ++writes;
  }
  std::printf("foreign %llu writes %llu\n", static_cast<unsigned long long>(foreign),
              static_cast<unsigned long long>(writes));
  return 0;
}

int Once(events::EventFile& file, std::int64_t n) {
  try {
    return file.Update(
               n, [](events::EventRecord& record) { record.SetText5(std::string_view("ONCE")); })
               ? 0
               : 3;
  } catch (const events::EventError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return error.Number();
  }
}

int Shared(const std::string& path, std::int64_t n) {
  const int descriptor = ::open(path.c_str(), O_RDONLY);
  if (descriptor < 0) return 4;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>((n - 1) * 256);
  lock.l_len = 256;
  if (::fcntl(descriptor, F_OFD_SETLK, &lock) != 0) return 5;
  std::fprintf(stderr, "locked\n");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_user text|bits|read|raw|update|stopped|shared NODE N\n");
    return 2;
  }
  const std::string role = argv[1];
  const std::string node = argv[2];
  const std::int64_t number = std::strtoll(argv[3], nullptr, 10);
  struct sigaction action {};
  action.sa_handler = Stop;
  ::sigaction(SIGTERM, &action, nullptr);
  const std::string path = node + "/NWORK/EVENTS.DAT";
  if (role == "raw") return Raw(path, number);
  if (role == "shared") return Shared(path, number);
  events::EventFile file(node, events::Missing::Fail);
  if (role == "text") return Text(file, number);
  if (role == "bits") return Bits(file, number);
  if (role == "read") return Read(file, number);
  if (role == "update") return Once(file, number);
  if (role == "stopped") {
    file.Update(number, [](events::EventRecord&) { ::raise(SIGSTOP); });
    return 0;
  }
  std::fprintf(stderr, "record_user: no role %s\n", role.c_str());
  return 2;
}
