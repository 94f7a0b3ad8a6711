/* An LD_PRELOAD shim that holds OpenSSL's first lookup of the reason text of
 * a refused certificate open. The program sees the lookup begin (a file
 * "entered" in $HOLD_ERROR_TEXT_DIR); the lookup then waits
 * $HOLD_ERROR_TEXT_MS milliseconds, or less when the process's exit reaches
 * the shim's own exit handler, which runs after every other (it is
 * registered first) and waits for the lookup to end; then it reads
 * OpenSSL's table and says so (a file "left"). Every other lookup, and
 * every lookup without the variables set, goes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* OpenSSL 3's packing of an error code: the library in bits 23-30, the
 * reason in bits 0-22. */
#define LIB_OF(e) ((int)(((e) >> 23) & 0xFF))
#define REASON_OF(e) ((int)((e) & 0x7FFFFF))
#define LIB_SSL 20
#define CERTIFICATE_VERIFY_FAILED 134

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int claimed, holding, released, ended;

typedef const char* (*Lookup)(unsigned long);

/* OpenSSL's own lookup. A library that Python loads by dlopen (its _ssl,
 * the module) brings libcrypto in a scope of its own, which RTLD_NEXT does
 * not search: libcrypto is asked by name there. */
static Lookup real_lookup(void) {
  static Lookup real;
  if (real == NULL) real = (Lookup)dlsym(RTLD_NEXT, "ERR_reason_error_string");
  if (real == NULL) {
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (crypto != NULL) real = (Lookup)dlsym(crypto, "ERR_reason_error_string");
  }
  return real;
}

static void mark(const char* dir, const char* name) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
}

static struct timespec in_ms(long ms) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

static void let_the_lookup_end(void) {
  pthread_mutex_lock(&lock);
  if (holding) {
    released = 1;
    pthread_cond_broadcast(&changed);
    struct timespec limit = in_ms(10000);
    while (!ended && pthread_cond_timedwait(&changed, &lock, &limit) != ETIMEDOUT) {
    }
  }
  pthread_mutex_unlock(&lock);
}

__attribute__((constructor)) static void registered_first(void) { atexit(let_the_lookup_end); }

const char* ERR_reason_error_string(unsigned long e) {
  Lookup real = real_lookup();
  const char* dir = getenv("HOLD_ERROR_TEXT_DIR");
  const char* ms = getenv("HOLD_ERROR_TEXT_MS");
  if (dir == NULL || ms == NULL || LIB_OF(e) != LIB_SSL || REASON_OF(e) != CERTIFICATE_VERIFY_FAILED ||
      __atomic_exchange_n(&claimed, 1, __ATOMIC_ACQ_REL)) {
    return real(e);
  }
  pthread_mutex_lock(&lock);
  holding = 1;
  mark(dir, "entered");
  struct timespec limit = in_ms(atol(ms));
  while (!released && pthread_cond_timedwait(&changed, &lock, &limit) != ETIMEDOUT) {
  }
  pthread_mutex_unlock(&lock);
  const char* text = real(e);
  mark(dir, "left");
  pthread_mutex_lock(&lock);
  holding = 0;
  ended = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  return text;
}
