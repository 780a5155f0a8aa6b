/* Runs a command a number of times and prints, for each run, its processor
 * time, its peak memory and the blocks it read and wrote as the kernel
 * accounted them, and the time it took on the clock (waits for the storage
 * included), one line a run in the file RESULTS:
 *
 *   USER_MICROSECONDS SYSTEM_MICROSECONDS PEAK_KIB EXIT_STATUS WALL_MICROSECONDS
 *   BLOCKS_READ BLOCKS_WRITTEN
 *
 * The blocks are the file system's 512-byte units that the command itself
 * made the kernel read from or write to storage (ru_inblock, ru_oublock):
 * unlike its times, they do not move with what else the machine does.
 *
 * The peak resident set of a child counts what the process held before it
 * started the command, so the runs are started from this small static
 * program rather than from the benchmark script, and the figure is the
 * command's own. The command's standard descriptors are this program's;
 * RESULTS is closed in it.
 *
 * Usage: eventswitch_measure RUNS RESULTS COMMAND [ARGUMENT...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long Microseconds(void) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    perror("clock_gettime");
    exit(1);
  }
  return (long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: eventswitch_measure RUNS RESULTS COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  const long runs = strtol(argv[1], NULL, 10);
  FILE* results = fopen(argv[2], "we");
  if (results == NULL) {
    perror(argv[2]);
    return 1;
  }
  for (long run = 0; run < runs; ++run) {
    const long started = Microseconds();
    const pid_t child = fork();
    if (child < 0) {
      perror("fork");
      return 1;
    }
    if (child == 0) {
      execvp(argv[3], argv + 3);
      perror(argv[3]);
      _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
      if (errno != EINTR) {
        perror("wait4");
        return 1;
      }
    }
    const long wall = Microseconds() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(results, "%ld %ld %ld %d %ld %ld %ld\n",
            (long)usage.ru_utime.tv_sec * 1000000 + (long)usage.ru_utime.tv_usec,
            (long)usage.ru_stime.tv_sec * 1000000 + (long)usage.ru_stime.tv_usec, usage.ru_maxrss,
            code, wall, usage.ru_inblock, usage.ru_oublock);
  }
  return fclose(results) == 0 ? 0 : 1;
}
