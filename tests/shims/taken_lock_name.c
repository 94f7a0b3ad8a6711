/* An LD_PRELOAD shim that takes the name an owner's lock file is renamed
 * to, as another local user who knew it would: the first renameat2 to a
 * name ".vantrel-owner.{16 hex}.lock" finds a regular file there, made by
 * the shim just before, holding "another user's file\n", and goes on to
 * the next renameat2 (the C library's, or another shim's) unchanged. With
 * TAKEN_LOCK_NAME_NOTES set, it appends "planted NAME" to that file; unset,
 * nothing is planted. Every later renameat2 goes straight through. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "renameat2_shim.h"

static int claimed;

static int is_lock_name(const char* name) {
  static const char prefix[] = ".vantrel-owner.";
  static const char suffix[] = ".lock";
  const size_t digits = 16;
  if (strlen(name) != sizeof prefix - 1 + digits + sizeof suffix - 1) return 0;
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = name[sizeof prefix - 1 + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return strcmp(name + sizeof prefix - 1 + digits, suffix) == 0;
}

static void plant(int to_dir, const char* to, const char* name) {
  const char* notes = getenv("TAKEN_LOCK_NAME_NOTES");
  if (notes == NULL) return;
  static const char theirs[] = "another user's file\n";
  const int fd = openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const int written = write(fd, theirs, sizeof theirs - 1) == (ssize_t)(sizeof theirs - 1);
  close(fd);
  if (written) append_note(notes, "planted", name);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const int saved = errno;
  const char* slash = strrchr(to, '/');
  const char* name = slash != NULL ? slash + 1 : to;
  if (is_lock_name(name) && !__atomic_exchange_n(&claimed, 1, __ATOMIC_ACQ_REL)) plant(to_dir, to, name);
  return next_renameat2(saved, from_dir, from, to_dir, to, flags);
}
