/* The event file library's C interface: a node's NWORK/EVENTS.DAT and its
   256-byte records, for C programs and for any language's foreign-function
   interface (Python's ctypes among them). It is C99 and compiles as C++ too.

   An eventfile handle owns one open event file. A record is 256 bytes as
   they lie in the file; the field functions read and change those bytes by
   the file's rules and never fail. Texts are a pointer and a length, so a
   text can hold a NUL. Record numbers count from 1.

   A call that can fail takes an eventfile_error, which may be NULL (no
   details wanted). On failure the call returns -1 (eventfile_open NULL)
   and fills the error; on success it leaves the error as it was. The
   error's texts stay valid until the same thread's next call of the
   library. Nothing is ever thrown across this interface: every failure of
   the library, running out of memory (error 7) included, comes back as an
   error. A NULL where a call needs a pointer is error 5 (a NULL handle is
   error 52; closing NULL does nothing).

   Threads: one handle may be used from several threads at once, its calls
   taking turns; separate handles from separate threads, also on the same
   node. After fork both processes may go on using a handle opened before
   it: a process that did not open it first reopens the very file through
   /proc/self/fd, so the two processes' record locks exclude each other.
   The handle's descriptors are closed on exec. */
#ifndef EVENTFILE_H
#define EVENTFILE_H

#include <stddef.h>
#include <stdint.h>

#include "events/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The size of a record, in bytes. */
#define EVENTFILE_RECORD_SIZE 256

/* Flags of eventfile_open, to be combined with |. */
/* Open for reading only: writes fail with error 75. */
#define EVENTFILE_READ_ONLY 1
/* Fail with error 76 when the node has no EVENTS.DAT instead of creating it empty. */
#define EVENTFILE_NO_CREATE 2

/* The error numbers, as eventfile_error's number gives them (eventfile(3) says what each stands
   for; eventfile_words gives each one's words): 5 a call from inside a change function, without a
   pointer it needs, or with open flags the library does not know; 6 a number does not fit; 7 out
   of memory; 52 a NULL handle; 54 a device name (NULL:); 57 any other failure of the host; 61 a
   write stored fewer than 256 bytes; 63 a record number below 1 to clear; 64 * or ? in a name, or
   one too long; 67 no free descriptor; 68 a drive letter (C:); 70 a read-only file system, or a
   record locked or a lease kept; 71 no medium; 72 an input/output fault; 75 no permission, or no
   regular file there; 76 a missing directory or file, or one replaced. */
#define EVENTFILE_ERROR_ILLEGAL_FUNCTION_CALL 5
#define EVENTFILE_ERROR_OVERFLOW 6
#define EVENTFILE_ERROR_OUT_OF_MEMORY 7
#define EVENTFILE_ERROR_BAD_FILE_NUMBER 52
#define EVENTFILE_ERROR_DEVICE_NAME 54
#define EVENTFILE_ERROR_HOST_FAILURE 57
#define EVENTFILE_ERROR_DISK_FULL 61
#define EVENTFILE_ERROR_BAD_RECORD_NUMBER 63
#define EVENTFILE_ERROR_BAD_FILE_NAME 64
#define EVENTFILE_ERROR_NO_FREE_HANDLE 67
#define EVENTFILE_ERROR_NO_SUCH_DRIVE 68
#define EVENTFILE_ERROR_WRITE_PROTECTED 70
#define EVENTFILE_ERROR_NO_MEDIUM 71
#define EVENTFILE_ERROR_DISK_FAULT 72
#define EVENTFILE_ERROR_ACCESS_REFUSED 75
#define EVENTFILE_ERROR_PATH_NOT_FOUND 76

/* An open event file. */
typedef struct eventfile eventfile;

/* Why a call failed. */
typedef struct eventfile_error {
  int number;        /* the error number, as the programs report it ("Error 76") */
  int place;         /* the place that failed, the number after "at pgm-ctr:" */
  int host_error;    /* the host's error code (errno); 0 when the host was not asked */
  const char *path;  /* the host path the failure concerns; "" when none */
  const char *words; /* everything above in words, for a log or a person */
} eventfile_error;

/* The version of the library the program runs with, "2.0.0". */
const char *eventfile_version(void);
/* What error number is, in a few words ("path not found"); for a number
   that is not one of the library's, words that say so. Never NULL; the
   text lives as long as the library. */
const char *eventfile_words(int number);

/* Opens the event file of the node directory node, node/NWORK/EVENTS.DAT,
   found by the host's name rules; flags are 0 or EVENTFILE_READ_ONLY and
   EVENTFILE_NO_CREATE. Without EVENTFILE_READ_ONLY a file that allows only
   reading or only writing opens for that, and the other fails with error
   75 when it comes. Returns NULL on failure. */
eventfile *eventfile_open(const char *node, int flags, eventfile_error *error);
/* Flushes a file that was written to the storage (fdatasync), closes it and
   frees the handle, also when the flush or the close fails: 0, or -1 and the
   failure. NULL does nothing and returns 0. */
int eventfile_close(eventfile *file, eventfile_error *error);
/* The host path of the open file. */
const char *eventfile_path(const eventfile *file);

/* The file's length divided by 256, rounded down: the number of its last
   whole record; -1 on failure. */
int64_t eventfile_count(const eventfile *file, eventfile_error *error);
/* Reads record n into record: 1 when 1 <= n <= count, else 0 and record
   untouched; -1 on failure. */
int eventfile_read(const eventfile *file, int64_t n, unsigned char record[EVENTFILE_RECORD_SIZE],
                   eventfile_error *error);
/* Reads the whole records from record first on into records, room for
   count of them (count * 256 bytes): the number read, fewer only at the end
   of the file; -1 on failure. For reading a file front to back in blocks. */
int64_t eventfile_read_records(const eventfile *file, int64_t first, unsigned char *records,
                               size_t count, eventfile_error *error);
/* Writes record as record n, lengthening the file past its end: 1, or 0
   for n < 1 (nothing written); -1 on failure. Does not flush. */
int eventfile_write(eventfile *file, int64_t n, const unsigned char record[EVENTFILE_RECORD_SIZE],
                    eventfile_error *error);
/* Writes a cleared record as record n: 0, or -1 on failure (n < 1 is error 63). */
int eventfile_clear(eventfile *file, int64_t n, eventfile_error *error);
/* Flushes what was written to the storage (fdatasync): 0, or -1 on failure. */
int eventfile_flush(eventfile *file, eventfile_error *error);

/* Changes a record in place and says whether it is to be written: 0 writes
   it, anything else leaves the file's record untouched. It may use the
   field calls, eventfile_path, eventfile_version and eventfile_words; a
   call that works on a file, on any handle, made from inside it fails with
   error 5 and the record stays locked. It must not wait for another thread
   that uses the same handle: that thread waits for it. */
typedef int (*eventfile_change)(unsigned char record[EVENTFILE_RECORD_SIZE], void *context);
/* Reads record n, calls change with it and context, and writes it back
   when change returns 0, all under the lock that the C++ interface's
   EventFile::Update holds from the read to the write: 1 written; 0 when n
   is not a record (1 <= n <= count), change not called; 2 when change
   refused, nothing written; -1 on failure. */
int eventfile_update(eventfile *file, int64_t n, eventfile_change change, void *context,
                     eventfile_error *error);

/* The fields of a record. */

/* 1 when bit 0 of the flag byte (Flag0) is set, else 0. */
int eventfile_get_flag0(const unsigned char record[EVENTFILE_RECORD_SIZE]);
/* v = 0 clears Flag0, v = 1 sets it, any other v changes nothing. */
void eventfile_set_flag0(unsigned char record[EVENTFILE_RECORD_SIZE], int v);
/* 1 when bit 1 of the flag byte (Flag1) is set, else 0. */
int eventfile_get_flag1(const unsigned char record[EVENTFILE_RECORD_SIZE]);
/* v = 0 clears Flag1, v = 1 sets it, any other v changes nothing. */
void eventfile_set_flag1(unsigned char record[EVENTFILE_RECORD_SIZE], int v);

/* Text5 without its trailing spaces and NULs and its leading spaces: its
   length, and in *text where it begins inside record. */
size_t eventfile_get_text5(const unsigned char record[EVENTFILE_RECORD_SIZE], const char **text);
/* Stores the first 5 bytes of text (length bytes long) in Text5: the length
   stored, at most 5. */
size_t eventfile_set_text5(unsigned char record[EVENTFILE_RECORD_SIZE], const char *text,
                           size_t length);
/* Text12, read as Text5 is. */
size_t eventfile_get_text12(const unsigned char record[EVENTFILE_RECORD_SIZE], const char **text);
/* Stores the first 12 bytes of text in Text12: the length stored, at most 12. */
size_t eventfile_set_text12(unsigned char record[EVENTFILE_RECORD_SIZE], const char *text,
                            size_t length);

/* The 16-bit signed integer at Value, whatever it holds. */
int eventfile_get_value(const unsigned char record[EVENTFILE_RECORD_SIZE]);
/* Stores n in Value when 0 <= n <= 7; otherwise changes nothing. */
void eventfile_set_value(unsigned char record[EVENTFILE_RECORD_SIZE], int n);

/* Makes record a cleared record, as eventfile_clear writes one. */
void eventfile_clear_record(unsigned char record[EVENTFILE_RECORD_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
