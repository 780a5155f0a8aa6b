/* shared_handle NODE THREADS CHILDREN UPDATES: opens the node's event file
   once, then has THREADS threads, and then CHILDREN forked children and
   itself, each make UPDATES updates of record 1 through that one handle, every update adding
   1 to the 32-bit counter in the record's first reserved bytes. Prints
   "made N", the updates that succeeded; ends with 1 when any failed. */
#define _GNU_SOURCE

#include <events/eventfile.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static eventfile *file;
static long updates;

/* Adds 1 to the counter at bytes 22 to 25, little-endian. */
static int Increment(unsigned char record[EVENTFILE_RECORD_SIZE], void *context) {
  unsigned long counter = (unsigned long)record[22] | (unsigned long)record[23] << 8 |
                          (unsigned long)record[24] << 16 | (unsigned long)record[25] << 24;
  int i;
  (void)context;
  ++counter;
  for (i = 0; i < 4; ++i) record[22 + i] = (unsigned char)(counter >> (8 * i));
  return 0;
}

/* The updates of one thread or child: the number that failed. */
static long Update(void) {
  eventfile_error error;
  long i, failed = 0;
  for (i = 0; i < updates; ++i) {
    if (eventfile_update(file, 1, Increment, NULL, &error) != 1) {
      fprintf(stderr, "shared_handle: %s\n", error.words);
      ++failed;
    }
  }
  return failed;
}

static void *Thread(void *failed) {
  *(long *)failed = Update();
  return NULL;
}

int main(int argc, char **argv) {
  eventfile_error error;
  long threads, children, i, failed = 0;
  pthread_t started[64];
  long threadFailures[64];
  if (argc != 5) {
    fprintf(stderr, "usage: shared_handle NODE THREADS CHILDREN UPDATES\n");
    return 2;
  }
  threads = strtol(argv[2], NULL, 10);
  children = strtol(argv[3], NULL, 10);
  updates = strtol(argv[4], NULL, 10);
  if (threads < 0 || threads > 64 || children < 0) return 2;
  file = eventfile_open(argv[1], EVENTFILE_NO_CREATE, &error);
  if (file == NULL) {
    fprintf(stderr, "shared_handle: %s\n", error.words);
    return 1;
  }
  for (i = 0; i < threads; ++i) {
    if (pthread_create(&started[i], NULL, Thread, &threadFailures[i]) != 0) return 1;
  }
  for (i = 0; i < threads; ++i) {
    pthread_join(started[i], NULL);
    failed += threadFailures[i];
  }
  for (i = 0; i < children; ++i) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) _exit(Update() == 0 ? 0 : 1);
  }
  failed += Update(); /* the parent's own, beside its children's */
  for (i = 0; i < children; ++i) {
    int status = 0;
    if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed += updates;
  }
  if (eventfile_close(file, &error) != 0) {
    fprintf(stderr, "shared_handle: %s\n", error.words);
    return 1;
  }
  printf("made %ld\n", (threads + children + 1) * updates - failed);
  return failed == 0 ? 0 : 1;
}
