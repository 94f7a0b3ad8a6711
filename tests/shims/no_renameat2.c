/* An LD_PRELOAD shim standing in for a file system without renameat2 (an
 * older NFS, some FUSE ones): every renameat2 fails with EINVAL, as the
 * kernel answers a flag the file system does not know. With
 * NO_RENAMEAT2_NOTES set, each refusal appends "refused NAME" (the last
 * part of the name asked for) to that file. rename, renameat and link go
 * to the C library unchanged. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* to) {
  const char* notes = getenv("NO_RENAMEAT2_NOTES");
  if (notes == NULL) return;
  const char* name = strrchr(to, '/');
  char line[4096];
  const int n = snprintf(line, sizeof line, "refused %s\n", name != NULL ? name + 1 : to);
  if (n <= 0 || (size_t)n >= sizeof line) return;
  /* One write of an appended line: the notes of two threads never mix. */
  const int fd = open(notes, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)flags;
  note(to);
  errno = EINVAL;
  return -1;
}
