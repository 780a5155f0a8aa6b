/* The C interface as a C program uses it: every call once and every error
   once, on a node in a scratch directory, through the shared library.
   Prints each check that fails and ends with status 1 if any did. */
/* F_OFD_GETLK */
#define _GNU_SOURCE

#include <errno.h>
#include <events/eventfile.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Exercises the handle-based C calls, first those that work on record memory alone, then those
   that need a file. main takes one node through a fixed sequence in which later checks rely on the
   records left by earlier ones. CHECK and CheckError add to the shared failure count and go on, so
   one run can report several failures, and main turns the count into the exit status. Checks that
   might crash or that lower a process limit run in a forked child, which answers through its own
   exit status. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, usable after an if without braces. A
   count raised in a forked child would be lost to the parent, so children use _exit codes instead. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* The error a failing call gave, checked against what it should be. */
static void CheckError(const eventfile_error *error, int number, int place, int host_error,
                       const char *words, int line) {
  char prefix[64];
  /* For error 76 at place 4 the words must begin with "Error 76 at pgm-ctr: 4". That is only a
     prefix match; the field comparison below settles the exact place. */
  snprintf(prefix, sizeof prefix, "Error %d at pgm-ctr: %d", number, place);
  /* The NULL tests come before the string calls and stop the evaluation, so a missing path or text
     is reported as a failed check instead of being dereferenced. */
  if (error->number != number || error->place != place || error->host_error != host_error ||
      error->path == NULL || error->words == NULL ||
      strncmp(error->words, prefix, strlen(prefix)) != 0 || strstr(error->words, words) == NULL) {
    fprintf(stderr,
            "%s:%d: error %d at %d, host %d, path %s: %s; not %d at %d, host %d, with \"%s\"\n",
            __FILE__, line, error->number, error->place, error->host_error,
            error->path ? error->path : "(null)", error->words ? error->words : "(null)", number,
            place, host_error, words);
    ++failures;
  }
}
/* A macro, so that __LINE__ names the line of the check and not one inside CheckError. */
#define CHECK_ERROR(error, number, place, host, words) \
  CheckError(&(error), number, place, host, words, __LINE__)

/* The change of eventfile_update: sets Flag1 and counts its calls. */
static int SetFlag1(unsigned char record[EVENTFILE_RECORD_SIZE], void *context) {
  eventfile_set_flag1(record, 1);
  ++*(int *)context;
  /* Zero accepts the change, and eventfile_update then writes the record back. */
  return 0;
}

/* A change that changes the record, then refuses to have it written. */
static int Refuse(unsigned char record[EVENTFILE_RECORD_SIZE], void *context) {
  /* The fill makes a wrongly written record visible, since main reads it back afterwards. The
     context holds the result to return, which has to be nonzero for a refusal. */
  memset(record, 0xAA, EVENTFILE_RECORD_SIZE);
  return *(int *)context;
}

/* Each number's name, and its words. */
static void ErrorNames(void) {
  /* Each constant is paired with its literal value, so renumbering one in the header fails here
     even if the library and header still agree. */
  static const struct {
    int number, value;
    const char *words;
  } names[] = {
      {EVENTFILE_ERROR_ILLEGAL_FUNCTION_CALL, 5, "illegal function call"},
      {EVENTFILE_ERROR_OVERFLOW, 6, "a number does not fit"},
      {EVENTFILE_ERROR_OUT_OF_MEMORY, 7, "out of memory"},
      {EVENTFILE_ERROR_BAD_FILE_NUMBER, 52, "no event file open"},
      {EVENTFILE_ERROR_DEVICE_NAME, 54, "device name"},
      {EVENTFILE_ERROR_HOST_FAILURE, 57, "failure of the host"},
      {EVENTFILE_ERROR_DISK_FULL, 61, "disk full"},
      {EVENTFILE_ERROR_BAD_RECORD_NUMBER, 63, "bad record number"},
      {EVENTFILE_ERROR_BAD_FILE_NAME, 64, "bad file name"},
      {EVENTFILE_ERROR_NO_FREE_HANDLE, 67, "no free file handle"},
      {EVENTFILE_ERROR_NO_SUCH_DRIVE, 68, "no such drive"},
      {EVENTFILE_ERROR_WRITE_PROTECTED, 70, "write-protected or locked"},
      {EVENTFILE_ERROR_NO_MEDIUM, 71, "no medium"},
      {EVENTFILE_ERROR_DISK_FAULT, 72, "disk fault"},
      {EVENTFILE_ERROR_ACCESS_REFUSED, 75, "access refused"},
      {EVENTFILE_ERROR_PATH_NOT_FOUND, 76, "path not found"},
  };
  /* 53 is a gap between known numbers and 77 lies just past the last. 65536 + 76 would turn into
     the known 76 if the number were cut to 16 bits. */
  static const int unknown[] = {0, 1, 53, 77, -1, 65536 + 76};
  size_t i;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    CHECK(names[i].number == names[i].value);
    CHECK(strcmp(eventfile_words(names[i].number), names[i].words) == 0);
  }
  for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
    CHECK(strcmp(eventfile_words(unknown[i]), "not an error number of the event file library") ==
          0);
  }
}

static void Fields(void) {
  unsigned char record[EVENTFILE_RECORD_SIZE];
  const char *text = NULL;
  memset(record, 0, sizeof record);

  CHECK(eventfile_set_text5(record, "AB\0CDEFG", 8) == 5); /* cut, the NUL kept */
  /* The text may contain a NUL, so its length comes from the return value and the bytes are
     compared with memcmp; a string comparison would stop after "AB". */
  CHECK(eventfile_get_text5(record, &text) == 5 && memcmp(text, "AB\0CD", 5) == 0);
  /* The getter copies nothing, so the pointer is good only as long as the record, and later
     changes to the record show through it. */
  CHECK(text == (const char *)record); /* read where it lies */
  /* The first 12 of the 20 characters are kept, two of them leading spaces. Reading skips those
     spaces, which leaves the 10 characters of "LONGER THA". */
  CHECK(eventfile_set_text12(record, "  LONGER THAN TWELVE", 20) == 12);
  CHECK(eventfile_get_text12(record, &text) == 10 && memcmp(text, "LONGER THA", 10) == 0);
  CHECK(eventfile_set_text12(record, "", 0) == 0); /* the empty text */
  CHECK(eventfile_get_text12(record, &text) == 0);

  eventfile_set_flag0(record, 1);
  eventfile_set_flag1(record, 1);
  eventfile_set_flag1(record, 2); /* neither 0 nor 1: nothing changes */
  /* Both flags live in byte 21, flag0 as 0x01 and flag1 as 0x02. Clearing flag0 must leave the
     other bit, so 0x03 becomes 0x02. */
  CHECK(eventfile_get_flag0(record) == 1 && eventfile_get_flag1(record) == 1 && record[21] == 0x03);
  eventfile_set_flag0(record, 0);
  CHECK(eventfile_get_flag0(record) == 0 && record[21] == 0x02);

  eventfile_set_value(record, 7);
  eventfile_set_value(record, 8); /* only 0 to 7 are stored */
  /* Cut to 16 bits this would be 3 and pass the range check, so the range has to be tested on the
     full number. */
  eventfile_set_value(record, 65536 + 3);
  CHECK(eventfile_get_value(record) == 7);
  /* The value is a signed 16-bit number in bytes 19 and 20. The getter returns what is stored,
     even outside 0 to 7, so FF FF reads as -1. */
  record[19] = 0xFF;
  record[20] = 0xFF;
  CHECK(eventfile_get_value(record) == -1);
}

/* The field calls change nothing and give 0 for a NULL record or text. */
static void NullFields(void) {
  unsigned char record[EVENTFILE_RECORD_SIZE];
  const char *text = "untouched";
  memset(record, 'x', sizeof record);
  CHECK(eventfile_get_flag0(NULL) == 0 && eventfile_get_flag1(NULL) == 0);
  CHECK(eventfile_get_value(NULL) == 0);
  eventfile_set_flag0(NULL, 1);
  eventfile_set_flag1(NULL, 1);
  eventfile_set_value(NULL, 1);
  eventfile_clear_record(NULL);
  CHECK(eventfile_get_text5(NULL, &text) == 0 && eventfile_get_text12(NULL, &text) == 0);
  CHECK(strcmp(text, "untouched") == 0);
  CHECK(eventfile_get_text5(record, NULL) == 0 && eventfile_get_text12(record, NULL) == 0);
  CHECK(eventfile_set_text5(NULL, "AB", 2) == 0 && eventfile_set_text12(NULL, "AB", 2) == 0);
  CHECK(eventfile_set_text5(record, NULL, 3) == 0 && eventfile_set_text12(record, NULL, 3) == 0);
  CHECK(eventfile_set_text5(record, NULL, 0) == 0 && eventfile_set_text12(record, NULL, 0) == 0);
  /* A return of 0 could also mean that an empty text was stored. The bytes still being 'x' shows
     that a NULL text is refused even with length 0. */
  CHECK(record[0] == 'x' && record[4] == 'x' && record[6] == 'x' && record[17] == 'x');
}

/* What the change function of Misuse gets: the handles and what it found. */
struct Inside {
  /* other is a second handle on the same node, there to show that the refusal is not tied to the
     handle being updated. */
  eventfile *file, *other;
  const char *path;
  /* refused counts the refused calls, while allowed and locked are truth values. */
  int refused, allowed, locked;
};

/* Every call that works on a file, from inside a change function, on its own
   handle and on another: each refused with error 5, the record's lock held. */
static int CallInside(unsigned char record[EVENTFILE_RECORD_SIZE], void *context) {
  struct Inside *inside = context;
  eventfile *handles[2];
  unsigned char other[EVENTFILE_RECORD_SIZE];
  eventfile_error error;
  struct flock lock;
  int descriptor, i;
  handles[0] = inside->file;
  handles[1] = inside->other;
  /* A buffer of its own keeps these calls away from the record under change, which is written back
     when this function returns 0. */
  memset(other, 0, sizeof other);
  for (i = 0; i < 2; ++i) {
    eventfile *file = handles[i];
    /* Within an entry the call comes before the && and the look at error after it, so the shared
       error struct is judged for the call that just filled it. Passing CallInside to the nested
       update would recurse if that update were not refused. */
    const int results[] = {
        (int)eventfile_count(file, &error) == -1 && error.number == 5,
        eventfile_read(file, 1, other, &error) == -1 && error.number == 5,
        (int)eventfile_read_records(file, 1, other, 1, &error) == -1 && error.number == 5,
        eventfile_write(file, 2, other, &error) == -1 && error.number == 5,
        eventfile_clear(file, 2, &error) == -1 && error.number == 5,
        eventfile_flush(file, &error) == -1 && error.number == 5,
        eventfile_update(file, 1, CallInside, inside, &error) == -1 && error.number == 5,
        eventfile_close(file, &error) == -1 && error.number == 5 &&
            strstr(error.words, "inside a change function") != NULL,
    };
    size_t k;
    for (k = 0; k < sizeof results / sizeof results[0]; ++k) inside->refused += results[k];
  }
  /* Opening takes no handle and is refused as well, so the ban covers more than the handles
     already open. */
  inside->refused += eventfile_open(".", 0, &error) == NULL && error.number == 5;
  /* Field calls, the version and the words are allowed. */
  eventfile_set_value(record, 5);
  inside->allowed = eventfile_get_value(record) == 5 &&
                    strcmp(eventfile_version(), EVENTFILE_VERSION_STRING) == 0 &&
                    strcmp(eventfile_words(5), "illegal function call") == 0 &&
                    strcmp(eventfile_path(inside->file), inside->path) == 0;
  /* Another opening sees the record still locked for writing. */
  descriptor = open(inside->path, O_RDONLY | O_CLOEXEC);
  /* The kernel requires l_pid to be 0 for the F_OFD commands, so the struct must not hold leftover
     stack bytes. */
  memset(&lock, 0, sizeof lock);
  /* A read lock conflicts only with a write lock, so getting F_WRLCK back proves that the record
     is held exclusively. Without a conflict the kernel would set F_UNLCK. */
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  /* Start 0 and length 256 cover record 1, the one that Misuse has under update. */
  lock.l_len = EVENTFILE_RECORD_SIZE;
  inside->locked =
      descriptor >= 0 && fcntl(descriptor, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
  if (descriptor >= 0) close(descriptor);
  return 0;
}

static void Misuse(eventfile *file, const char *node, const char *path) {
  eventfile_error error;
  unsigned char record[EVENTFILE_RECORD_SIZE];
  struct Inside inside;
  memset(&inside, 0, sizeof inside);
  inside.file = file;
  inside.path = path;
  /* Opened before the update, because an open from inside the change function is refused. */
  inside.other = eventfile_open(node, 0, &error);
  CHECK(inside.other != NULL);
  CHECK(eventfile_update(file, 1, CallInside, &inside, &error) == 1);
  /* Eight calls on each of two handles, plus the one open, make 17. */
  CHECK(inside.refused == 2 * 8 + 1);
  CHECK(inside.allowed && inside.locked);
  /* Nothing was closed, and the change was written. */
  CHECK(eventfile_read(file, 1, record, &error) == 1 && eventfile_get_value(record) == 5);
  CHECK(eventfile_close(inside.other, &error) == 0);
}

/* A NULL error pointer: the caller wants no details, and nothing crashes. */
static void NoErrorWanted(const char *missing) {
  /* A crash in the child shows up as a termination by signal, which WIFEXITED tells apart, and the
     remaining tests still run. */
  pid_t child = fork();
  int status = 0;
  if (child == 0) {
    unsigned char record[EVENTFILE_RECORD_SIZE];
    memset(record, 0, sizeof record);
    if (eventfile_open(missing, 0, NULL) != NULL) _exit(3);
    if (eventfile_open(NULL, 0, NULL) != NULL || eventfile_open(missing, 4, NULL) != NULL) _exit(3);
    if (eventfile_count(NULL, NULL) != -1 || eventfile_write(NULL, 1, record, NULL) != -1) _exit(3);
    /* _exit skips the exit handlers and does not flush output buffers copied from the parent,
       which would otherwise be printed twice. */
    _exit(0);
  }
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Running out of memory inside a call is an error like any other, also for a
   caller that passes no error. */
static void OutOfMemory(void) {
#ifdef EVENTFILE_TEST_SANITIZED
  printf("skipped: running out of memory (the sanitizers reserve address space)\n");
#else
  /* 64 MiB is four times the headroom granted below, so a copy of the node name cannot be
     allocated, while small allocations still have room. */
  const size_t length = (size_t)64 << 20;
  char *node = malloc(length + 1);
  pid_t child;
  int status = 0;
  CHECK(node != NULL);
  if (node == NULL) return;
  memset(node, 'a', length);
  node[length] = '\0';
  /* The fork comes after the allocation, so the name is already part of the child's address space
     when its size is measured. */
  child = fork();
  if (child == 0) {
    eventfile_error error;
    struct rlimit limit;
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    /* The first number in statm is the total size in pages. With 4096-byte pages, 20000 pages give
       81920000 bytes, and 16 MiB is added on top. */
    limit.rlim_cur = limit.rlim_max =
        (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)16 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    if (eventfile_open(node, 0, &error) != NULL) _exit(3);
    if (error.number != EVENTFILE_ERROR_OUT_OF_MEMORY || error.host_error != ENOMEM ||
        strstr(error.words, "out of memory") == NULL) {
      /* The details are printed in the child because the parent learns only the exit status. */
      fprintf(stderr, "out of memory: error %d at %d, host %d: %s\n", error.number, error.place,
              error.host_error, error.words);
      _exit(4);
    }
    /* A caller that wants no details gets none, and the same result. */
    if (eventfile_open(node, 0, NULL) != NULL) _exit(5);
    _exit(0);
  }
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  free(node);
#endif
}

int main(void) {
  /* An array and not a pointer to a literal, because mkdtemp replaces the X characters in place. */
  char scratch[] = "/tmp/eventfile_test.XXXXXX";
  char node[64], work[80], missing[80], events_path[96];
  unsigned char record[EVENTFILE_RECORD_SIZE], records[4 * EVENTFILE_RECORD_SIZE];
  eventfile_error error, untouched;
  eventfile *file;
  int calls = 0;

  CHECK(strcmp(eventfile_version(), EVENTFILE_VERSION_STRING) == 0);
  CHECK(strcmp(eventfile_version(), EVENTFILE_PROJECT_VERSION) == 0);
  /* Two decimal digits each for minor and patch: version 1.2.3 would give 10203. */
  CHECK(EVENTFILE_VERSION_NUMBER ==
        EVENTFILE_VERSION_MAJOR * 10000 + EVENTFILE_VERSION_MINOR * 100 + EVENTFILE_VERSION_PATCH);
  Fields();
  NullFields();
  ErrorNames();

  if (mkdtemp(scratch) == NULL) return 2;
  snprintf(node, sizeof node, "%s/node1", scratch);
  snprintf(work, sizeof work, "%s/NWORK", node);
  snprintf(missing, sizeof missing, "%s/node9", scratch);
  snprintf(events_path, sizeof events_path, "%s/EVENTS.DAT", work);
  if (mkdir(node, 0755) != 0 || mkdir(work, 0755) != 0) return 2;

  /* Opening: a missing node, a missing file not created, unknown flags. */
  CHECK(eventfile_open(missing, 0, &error) == NULL);
  CHECK_ERROR(error, 76, 4, ENOENT, "node9");
  /* The node exists here and only the file is missing, so the number is 76 again, but at place 6
     instead of 4. */
  CHECK(eventfile_open(node, EVENTFILE_NO_CREATE | EVENTFILE_READ_ONLY, &error) == NULL);
  CHECK_ERROR(error, 76, 6, ENOENT, "(no such file:");
  CHECK(strcmp(error.path, events_path) == 0);
  CHECK(eventfile_open(node, 4, &error) == NULL);
  /* The flags are rejected before the host is asked for anything, hence a host error of 0. */
  CHECK_ERROR(error, 5, 6, 0,
              "(illegal function call) while opening EVENTS.DAT: invalid argument: flags");
  CHECK(eventfile_open(NULL, 0, &error) == NULL);
  CHECK_ERROR(error, 5, 4, 0, "invalid argument: node");

  /* Created, written, read. */
  file = eventfile_open(node, 0, &error);
  CHECK(file != NULL);
  if (file == NULL) return 1;
  CHECK(strcmp(eventfile_path(file), events_path) == 0);
  CHECK(eventfile_count(file, &error) == 0);
  memset(record, 0, sizeof record);
  eventfile_set_text5(record, "MAIL", 4);
  eventfile_set_flag0(record, 1);
  CHECK(eventfile_write(file, 1, record, &error) == 1);
  /* Skipping record 2 lengthens the file to three records and leaves a gap that reads as zeros
     further down. */
  CHECK(eventfile_write(file, 3, record, &error) == 1);
  CHECK(eventfile_write(file, 0, record, &error) == 0);
  CHECK(eventfile_count(file, &error) == 3);
  memset(record, 0xEE, sizeof record);
  /* Reading past the end is not an error: it returns 0 and leaves the caller's buffer as it was. */
  CHECK(eventfile_read(file, 4, record, &error) == 0 && record[0] == 0xEE);
  CHECK(eventfile_read(file, 2, record, &error) == 1 && record[0] == 0 && record[255] == 0);
  CHECK(eventfile_read(file, 1, record, &error) == 1 && eventfile_get_flag0(record) == 1);
  CHECK(eventfile_clear(file, 2, &error) == 0);
  /* A cleared record differs from the zero-filled gap, with a space at byte 1. Clearing returns 0
     on success, where a write returns 1. */
  CHECK(eventfile_read(file, 2, record, &error) == 1 && record[0] == 0 && record[1] == ' ');
  {
    /* A record cleared in memory is the one clearing writes. */
    unsigned char cleared[EVENTFILE_RECORD_SIZE];
    /* The fill exposes any byte that eventfile_clear_record fails to set. */
    memset(cleared, 0xEE, sizeof cleared);
    eventfile_clear_record(cleared);
    CHECK(memcmp(cleared, record, sizeof record) == 0);
  }
  CHECK(eventfile_update(file, 3, SetFlag1, &calls, &error) == 1 && calls == 1);
  /* With no record 4 the change function is not called, so calls stays at 1. */
  CHECK(eventfile_update(file, 4, SetFlag1, &calls, &error) == 0 && calls == 1);
  /* calls doubles as the result that Refuse returns, first 1 and then -1. The update answers 2 to
     both, and the record in the file stays unchanged. */
  for (calls = 1; calls >= -1; calls -= 2) { /* any nonzero result refuses */
    CHECK(eventfile_update(file, 3, Refuse, &calls, &error) == 2);
    CHECK(eventfile_read(file, 3, record, &error) == 1 && record[0] == 'M' && record[255] == 0);
  }
  /* Asking for more records than exist gives the number actually read: 3 of 4 from the start, and
     1 when starting at record 3. */
  CHECK(eventfile_read_records(file, 1, records, 4, &error) == 3);
  CHECK(eventfile_get_flag1(records + 2 * EVENTFILE_RECORD_SIZE) == 1 &&
        eventfile_get_flag1(records) == 0);
  CHECK(eventfile_read_records(file, 3, records, 4, &error) == 1);
  CHECK(eventfile_flush(file, &error) == 0);

  /* The errors of an open file; the texts stay until the handle's next call. */
  CHECK(eventfile_clear(file, 0, &error) == -1);
  CHECK_ERROR(error, 63, 10, 0, "record number below 1");
  CHECK(eventfile_update(file, 1, NULL, NULL, &error) == -1);
  CHECK_ERROR(error, 5, 9, 0, "invalid argument: change");
  CHECK(eventfile_read(file, 1, NULL, &error) == -1);
  CHECK_ERROR(error, 5, 8, 0, "invalid argument: record");
  CHECK(eventfile_read_records(file, 1, NULL, 2, &error) == -1);
  CHECK_ERROR(error, 5, 8, 0, "invalid argument: records");
  CHECK(eventfile_write(file, 1, NULL, &error) == -1);
  CHECK_ERROR(error, 5, 9, 0, "invalid argument: record");
  Misuse(file, node, events_path);
  /* The byte offset of this record does not fit in 64 bits, so the call must report an overflow
     instead of wrapping round to a valid position. */
  CHECK(eventfile_write(file, INT64_MAX, record, &error) == -1);
  CHECK_ERROR(error, 6, 9, 0, "EVENTS.DAT");
  CHECK(strcmp(error.path, events_path) == 0);
  CHECK(eventfile_write(file, -1, record, NULL) == 0); /* no error wanted */
  CHECK(eventfile_close(file, &error) == 0);

  /* Read only: the write is refused. */
  file = eventfile_open(node, EVENTFILE_READ_ONLY | EVENTFILE_NO_CREATE, &error);
  CHECK(file != NULL);
  if (file == NULL) return 1;
  CHECK(eventfile_write(file, 1, record, &error) == -1);
  CHECK_ERROR(error, 75, 9, EACCES, "access refused");
  CHECK(strcmp(error.path, eventfile_path(file)) == 0);
  untouched = error;
  CHECK(eventfile_count(file, &error) == 3); /* a success leaves the error alone */
  CHECK(memcmp(&error, &untouched, sizeof error) == 0);
  CHECK(eventfile_close(file, &error) == 0);

  /* No handle. */
  CHECK(eventfile_count(NULL, &error) == -1);
  CHECK_ERROR(error, 52, 7, 0, "no event file open");
  CHECK(eventfile_read(NULL, 1, record, NULL) == -1);
  /* Closing a NULL handle succeeds, much as free accepts NULL, so cleanup code needs no test of
     its own. */
  CHECK(eventfile_close(NULL, &error) == 0);
  CHECK(strcmp(eventfile_path(NULL), "") == 0);

  OutOfMemory();
  NoErrorWanted(missing);

  /* rmdir removes only empty directories, so the order runs from the file outwards to the scratch
     directory. */
  remove(events_path);
  rmdir(work);
  rmdir(node);
  rmdir(scratch);
  if (failures == 0) printf("every call of the C interface and each of its errors as documented\n");
  return failures == 0 ? 0 : 1;
}
