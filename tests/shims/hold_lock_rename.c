/* An LD_PRELOAD shim that holds the making of an owner's lock file in one
 * folder, as a file system that stopped answering would: the first
 * renameat2 of a file into a name ".vantrel-owner.*.lock" in
 * $HOLD_LOCK_RENAME_IN marks "entered" in $HOLD_LOCK_RENAME_DIR, then waits
 * until the FIFO "release" there is opened for writing and closed again,
 * or $HOLD_LOCK_RENAME_MS milliseconds passed (a guard against a program
 * that waits for the rename before it releases it: its wait is told by
 * what it finds after); then it marks "left" and goes on to the C
 * library's renameat2. Every other renameat2, and every one without the
 * variables set, goes straight through. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "renameat2_shim.h"

static int claimed;

static void mark(const char* dir, const char* name) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  const int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

/* Whether `to` is a lock file's name directly in `folder`. */
static int a_lock_in(const char* to, const char* folder) {
  const size_t size = strlen(folder);
  if (strncmp(to, folder, size) != 0 || to[size] != '/') return 0;
  const char* name = to + size + 1;
  const size_t length = strlen(name);
  return strchr(name, '/') == NULL && strncmp(name, ".vantrel-owner.", 15) == 0 && length > 5 &&
         strcmp(name + length - 5, ".lock") == 0;
}

static long ms_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
}

/* The FIFO, opened without waiting for a writer (it tells its writer's
 * close by POLLHUP once one opened it) before "entered" is marked: a
 * release after that mark always finds its reader. */
static int open_release(const char* dir) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/release", dir);
  return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

static void wait_for_release(int fd, long ms) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long left = ms; left > 0; left = ms - ms_since(&start)) {
    struct pollfd wait = {fd, POLLIN, 0};
    const int n = poll(&wait, 1, left > INT_MAX ? INT_MAX : (int)left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c;
    if ((wait.revents & POLLHUP) != 0 || read(fd, &c, 1) == 0) break;
  }
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int saved = errno;
  const char* dir = getenv("HOLD_LOCK_RENAME_DIR");
  const char* folder = getenv("HOLD_LOCK_RENAME_IN");
  const char* ms = getenv("HOLD_LOCK_RENAME_MS");
  if (dir != NULL && folder != NULL && ms != NULL && a_lock_in(to, folder) && !__atomic_exchange_n(&claimed, 1, __ATOMIC_ACQ_REL)) {
    const int release = open_release(dir);
    mark(dir, "entered");
    if (release >= 0) {
      wait_for_release(release, atol(ms));
      close(release);
    }
    mark(dir, "left");
  }
  return next_renameat2(saved, from_dir, from, to_dir, to, flags);
}
