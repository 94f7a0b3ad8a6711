/* An LD_PRELOAD shim that makes the writes to some files meet a fault once
 * they have taken a number of bytes, as a disk that fills up does. The
 * files are those whose path (as /proc/self/fd names it) contains
 * $WRITE_FAULT_PATH and ends in ".tmp"; $WRITE_FAULT_AFTER bytes of them,
 * counted over all of them, go through. The write that would take them
 * further writes what still fits, and then, by $WRITE_FAULT:
 *   "hold"    waits, and every later one too, until a file "release"
 *             appears in $WRITE_FAULT_DIR (or the process is killed); the
 *             first to wait makes a file "entered" there;
 *   "ENOSPC"  (or "EIO", "EDQUOT") fails, and every later one too, with
 *             that errno; the first to fail makes a file "entered".
 * Every other write, and every write without the variables set, goes
 * straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*Write)(int, const void*, size_t);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long long taken;
static int marked;

static Write real_write(void) {
  static Write real;
  if (real == NULL) real = (Write)dlsym(RTLD_NEXT, "write");
  return real;
}

static int ends_with(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

static int matches(int fd, const char* wanted) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strstr(path, wanted) != NULL && ends_with(path, ".tmp");
}

static void mark_entered(const char* dir) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/entered", dir);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

static int released(const char* dir) {
  char path[PATH_MAX];
  struct stat st;
  snprintf(path, sizeof path, "%s/release", dir);
  return stat(path, &st) == 0;
}

static int fault_errno(const char* mode) {
  if (strcmp(mode, "EIO") == 0) return EIO;
  if (strcmp(mode, "EDQUOT") == 0) return EDQUOT;
  return ENOSPC;
}

ssize_t write(int fd, const void* data, size_t size) {
  Write real = real_write();
  const char* wanted = getenv("WRITE_FAULT_PATH");
  const char* mode = getenv("WRITE_FAULT");
  const char* after = getenv("WRITE_FAULT_AFTER");
  const char* dir = getenv("WRITE_FAULT_DIR");
  if (wanted == NULL || mode == NULL || after == NULL || dir == NULL || size == 0 || !matches(fd, wanted)) {
    return real(fd, data, size);
  }
  long long limit = atoll(after);
  pthread_mutex_lock(&lock);
  long long room = limit - taken;
  if (room >= (long long)size) {
    taken += (long long)size;
    pthread_mutex_unlock(&lock);
    return real(fd, data, size);
  }
  int first = !marked;
  marked = 1;
  if (room > 0) taken += room;
  pthread_mutex_unlock(&lock);
  /* What still fits is written first: the file is left partly written,
   * and the caller comes back for the rest, to meet the fault then. */
  ssize_t done = room > 0 ? real(fd, data, (size_t)room) : 0;
  if (first) mark_entered(dir);
  if (strcmp(mode, "hold") == 0) {
    while (!released(dir)) usleep(10000);
    return room > 0 ? done : real(fd, data, size);
  }
  if (room > 0) return done;
  errno = fault_errno(mode);
  return -1;
}
