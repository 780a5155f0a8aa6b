// record_calls NODE read|write|update|count TIMES: opens the node's event
// file and makes one call on record 1 TIMES times, for a test that counts
// the system calls each call costs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "events/events.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_calls NODE read|write|update|count TIMES\n");
    return 2;
  }
  const std::string call = argv[2];
  const long times = std::strtol(argv[3], nullptr, 10);
  try {
    events::EventFile file(argv[1], events::Missing::Fail);
    events::EventRecord record{};
    for (long i = 0; i < times; ++i) {
      bool done = true;
      if (call == "read") {
        done = file.Read(1, record);
      } else if (call == "write") {
        done = file.Write(1, record);
      } else if (call == "update") {
        done = file.Update(1, [](events::EventRecord& changed) { changed.Reserved[0] ^= 1; });
      } else if (call == "count") {
        done = file.Count() >= 1;
      } else {
        return 2;
      }
      if (!done) return 3;
    }
  } catch (const events::EventError& error) {
    std::fprintf(stderr, "record_calls: %s\n", error.what());
    return 1;
  }
  return 0;
}
