/* What the tests' renameat2 shims share: each is one source file built
 * alone (tests/peers/shims.py), which includes this from its own folder. */
#ifndef VANTREL_TEST_RENAMEAT2_SHIM_H
#define VANTREL_TEST_RENAMEAT2_SHIM_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

typedef int (*Renameat2)(int, const char*, int, const char*, unsigned int);

/* The call passed on to the next renameat2 (the C library's, or another
 * shim's), with the errno the caller had before the shim ran. */
static inline int next_renameat2(int saved_errno, int from_dir, const char* from, int to_dir, const char* to,
                                 unsigned int flags) {
  Renameat2 next = (Renameat2)dlsym(RTLD_NEXT, "renameat2");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  errno = saved_errno;
  return next(from_dir, from, to_dir, to, flags);
}

/* "WHAT NAME\n" appended to the file `notes`, in one write: the notes of
 * two threads never mix. */
static inline void append_note(const char* notes, const char* what, const char* name) {
  char line[4096];
  const int n = snprintf(line, sizeof line, "%s %s\n", what, name);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  const int fd = open(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

#endif
