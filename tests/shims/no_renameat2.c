/* An LD_PRELOAD shim standing in for a file system without renameat2 (an
 * older NFS, some FUSE ones): every renameat2 fails with EINVAL, as the
 * kernel answers a flag the file system does not know. With
 * NO_RENAMEAT2_NOTES set, each refusal appends "refused NAME" (the last
 * part of the name asked for) to that file. rename, renameat and link go
 * to the C library unchanged. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "renameat2_shim.h"

static void note(const char* to) {
  const char* notes = getenv("NO_RENAMEAT2_NOTES");
  if (notes == NULL) return;
  const char* name = strrchr(to, '/');
  append_note(notes, "refused", name != NULL ? name + 1 : to);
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
