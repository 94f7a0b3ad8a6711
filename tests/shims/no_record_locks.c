/* An LD_PRELOAD shim standing in for a file system that refuses record
 * locks, as an NFS mount whose lock service does not answer does: every
 * lock command of fcntl (F_SETLK, F_SETLKW, F_GETLK and their
 * open-file-description forms) fails with ENOLCK; every other command goes
 * to the C library's own fcntl unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>

typedef int (*Fcntl)(int, int, ...);

static int refused(int cmd) {
  switch (cmd) {
    case F_SETLK:
    case F_SETLKW:
    case F_GETLK:
#ifdef F_OFD_SETLK
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
    case F_OFD_GETLK:
#endif
      return 1;
    default:
      return 0;
  }
}

/* fcntl is variadic: its third argument, where a command takes one, is an
 * int or a pointer, which the C library itself reads as a pointer-sized
 * value; it is handed on as it came. */
static int forward(const char* name, int fd, int cmd, void* arg) {
  if (refused(cmd)) {
    errno = ENOLCK;
    return -1;
  }
  Fcntl real = (Fcntl)dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return forward("fcntl", fd, cmd, arg);
}

/* The name that 64-bit file offsets compile fcntl to. */
int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return forward("fcntl64", fd, cmd, arg);
}
