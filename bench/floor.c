/* The floor of a switch run: the least a program can do to do eventswitch's
 * job, as a yardstick for what a run of eventswitch costs beyond its system
 * calls. It makes the same calls as a full run without a terminal, and no
 * others: open the event file, fstat it, write the lines of the screen,
 * create the backup's new file, copy_file_range the bytes, fsync, rename
 * it over EVENTS.001, fsync the directory, then pread, switch, pwrite and
 * fdatasync the record, and leave the line of the system log that names
 * who switched what (the user's name looked up, one syslog call). It is C,
 * linked static, with no name lookup, no checks of the command line and no
 * terminal: only the calls.
 *
 * Usage: eventswitch_floor NODEDIR N (NODEDIR/NWORK/EVENTS.DAT, upper case
 * as written; bit 0 of record N's flag byte is flipped).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

enum { RecordSize = 256, FlagOffset = 21 };

static void Fail(const char* what) {
  perror(what);
  exit(1);
}

static void WriteAll(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) Fail("write");
    text += written;
    left -= (size_t)written;
  }
}

static void Sync(int fd, const char* what) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) Fail(what);
  }
}

static int Open(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) Fail(path);
  }
}

static void Close(int fd, const char* what) {
  if (close(fd) != 0 && errno != EINTR) Fail(what);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: eventswitch_floor NODEDIR N\n", stderr);
    return 2;
  }
  char directory[4096];
  char events[4096];
  char fresh[4096];
  char backup[4096];
  if (snprintf(directory, sizeof directory, "%s/NWORK", argv[1]) >= (int)sizeof directory ||
      snprintf(events, sizeof events, "%s/EVENTS.DAT", directory) >= (int)sizeof events ||
      snprintf(fresh, sizeof fresh, "%s/EVENTS.001.TMP", directory) >= (int)sizeof fresh ||
      snprintf(backup, sizeof backup, "%s/EVENTS.001", directory) >= (int)sizeof backup) {
    fputs("eventswitch_floor: name too long\n", stderr);
    return 1;
  }
  const long number = strtol(argv[2], NULL, 10);

  int file = Open(events, O_RDWR, 0);
  struct stat status;
  if (fstat(file, &status) != 0) Fail("fstat");
  if (number < 1 || number > status.st_size / RecordSize) {
    fputs("eventswitch_floor: no such record\n", stderr);
    return 3;
  }
  WriteAll(2, "\nBacking up EVENTS.DAT in the Node's NWORK directory to EVENTS.001...\n");

  int copy = Open(fresh, O_WRONLY | O_CREAT | O_EXCL, status.st_mode & 07777);
  loff_t from = 0;
  for (;;) {
    ssize_t copied = copy_file_range(file, &from, copy, NULL, (size_t)1 << 30, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0) Fail("copy_file_range");
    if (copied == 0) break;
  }
  Sync(copy, "fsync");
  Close(copy, "close");
  if (rename(fresh, backup) != 0) Fail("rename");
  int parent = Open(directory, O_RDONLY | O_DIRECTORY, 0);
  Sync(parent, "fsync of the directory");
  Close(parent, "close");
  WriteAll(2, "\nBackup written: EVENTS.001 is a copy of EVENTS.DAT\n");

  unsigned char record[RecordSize];
  const off_t at = (off_t)(number - 1) * RecordSize;
  ssize_t done;
  do done = pread(file, record, sizeof record, at);
  while (done < 0 && errno == EINTR);
  if (done != RecordSize) Fail("pread");
  record[FlagOffset] ^= 1;
  do done = pwrite(file, record, sizeof record, at);
  while (done < 0 && errno == EINTR);
  if (done != RecordSize) Fail("pwrite");
  while (fdatasync(file) != 0) {
    if (errno != EINTR) Fail("fdatasync");
  }
  Close(file, "close");
  struct passwd entry;
  struct passwd* found = NULL;
  char names[16384];
  getpwuid_r(getuid(), &entry, names, sizeof names, &found);
  openlog("eventswitch", LOG_PID, LOG_USER);
  syslog(LOG_NOTICE, "switched node=\"%s\" event=%ld user=\"%s\" uid=%u", argv[1], number,
         found != NULL ? found->pw_name : "", (unsigned)getuid());
  closelog();
  WriteAll(2, "\nEvent changed!\n");
  return 0;
}
