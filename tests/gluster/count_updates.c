/* count_updates NODE N TIMES: TIMES locked updates of record N of the node's
   event file through the library's C interface, each adding one to the
   32-bit count in the record's first four reserved bytes (little-endian).
   Every update is a read-modify-write under the record's lock, so updates
   from several programs, on one machine or several, add up: the count they
   leave is the sum of their TIMES, unless the file system lost some.
   Exits 0, or the number of the library's error after saying it. */
#include <events/eventfile.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* The count: right after the flag byte, offset 21. */
#define COUNT_OFFSET 22

static int AddOne(unsigned char record[EVENTFILE_RECORD_SIZE], void *context) {
  uint32_t count = 0;
  int i;
  (void)context;
  for (i = 3; i >= 0; --i) count = count << 8 | record[COUNT_OFFSET + i];
  ++count;
  for (i = 0; i < 4; ++i) record[COUNT_OFFSET + i] = (unsigned char)(count >> (8 * i));
  return 0;
}

int main(int argc, char **argv) {
  eventfile_error error;
  eventfile *file;
  long long n;
  long times, done;

  if (argc != 4) {
    fprintf(stderr, "usage: count_updates NODE N TIMES\n");
    return 2;
  }
  n = strtoll(argv[2], NULL, 10);
  times = strtol(argv[3], NULL, 10);
  file = eventfile_open(argv[1], EVENTFILE_NO_CREATE, &error);
  if (file == NULL) {
    fprintf(stderr, "count_updates: %s\n", error.words);
    return error.number;
  }
  for (done = 0; done < times; ++done) {
    const int changed = eventfile_update(file, n, AddOne, NULL, &error);
    if (changed != 1) {
      fprintf(stderr, "count_updates: update %ld: %s\n", done + 1,
              changed == 0 ? "no such record" : error.words);
      eventfile_close(file, NULL);
      return changed == 0 ? 3 : error.number;
    }
  }
  if (eventfile_close(file, &error) != 0) {
    fprintf(stderr, "count_updates: %s\n", error.words);
    return error.number;
  }
  return 0;
}
