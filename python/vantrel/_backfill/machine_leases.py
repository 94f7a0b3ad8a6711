"""The machine's lease files: the account's limit where no cluster holds
it, shared by every process of the machine that may write one folder (the
processes scheduler's; the users of a group), whoever runs them.

Nothing here is public; vantrel.dask documents the behaviour.
"""
import contextlib
import errno
import fcntl
import os
import random
import stat
import struct
import tempfile
import threading
import time

import vantrel

# A waiting lease holder looks again this often for one that was let go.
_LEASE_POLL_SECONDS = 0.005
# The longest a partition waits for a lease of the machine's: far beyond a
# request's own deadline, so that only a folder held for good ends it.
_MACHINE_WAIT_SECONDS = 900.0


class Stopped(BaseException):
    """The end of a wait for leases whose partition was stopped meanwhile:
    it sends no request. A stop, not a failure of the partition, so that no
    handler of errors takes it for one."""


class Unheld(BaseException):
    """Raised by a holder's `stopped` that must first wait for something
    other than a lease (a Dask worker's, for its driver to confirm the
    run's lock), in a wait for leases too: the holder lets every lease go,
    then calls `wait`, which waits and says whether the partition was
    stopped meanwhile, so that no lease waits on it."""

    def __init__(self, wait):
        super().__init__()
        self.wait = wait


def check(stopped):
    """Ends the partition with Stopped when `stopped` (a callable, or None
    for a partition nothing stops) says it was stopped."""
    if stopped is not None and stopped():
        raise Stopped


# The lease files this process holds (their descriptors), which a forked
# child closes (vantrel._backfill.leases).
open_fds = set()


# The setting that names the machine's lease folder, for a team whose
# members' TMPDIRs differ, or whose group is not the one a folder in TMPDIR
# would have: a folder every member may write (a setgid folder of the
# group, with umask 002), shared as the one in TMPDIR is.
FOLDER_VARIABLE = "VANTREL_LEASES_DIR"
# The lease folder every user of the machine shares, in TMPDIR, where each
# may write it; else the user's own (_OWN_FOLDER, then with the user's id).
_SHARED_FOLDER = "vantrel-leases"
_OWN_FOLDER = "vantrel-leases-"
# A lease file's name in its folder: "{pool}.{16 hex}.lease", the hex a
# draw of its holder's, made under "{pool}.{16 hex}.making" (another draw)
# and linked there once locked: whoever finds it under its name finds it
# locked.
_LEASE_SUFFIX = ".lease"
_MAKING_SUFFIX = ".making"
# Draws of a lease file's names before giving up: each fails only where a
# name was taken (someone made it, or a sweep took the one being made).
_DRAWS = 8
_READ_WITHOUT_WAITING = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


def _another_user_s(path, owner):
    """The error of a folder (or a link, a file) that another user of the
    machine made at `path` first: this user can neither use it nor remove
    it (the temporary folder's sticky bit), so no setting of the call is
    wrong, and another temporary folder is the way on."""
    return vantrel.OrvalisError(f"{path}: owned by uid {owner}, not this user's ({os.getuid()}); set TMPDIR to a "
                                f"folder of your own")


def _open_folder(path, mode):
    """The folder at `path`, made with `mode` (less the umask; in a setgid
    folder, of that folder's group) where nothing is there, opened without
    following a link: (fd, its stat), or (None, the OSError)."""
    with contextlib.suppress(FileExistsError, FileNotFoundError, PermissionError):
        os.mkdir(path, mode)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        return None, e
    return fd, os.fstat(fd)


def _may_write(fd):
    """Whether this user may make and remove files in the open folder `fd`,
    as its mode, its owner and group (and any access list) say."""
    path = f"/proc/self/fd/{fd}"
    if os.path.exists(path):
        return os.access(path, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids)
    info = os.fstat(fd)
    if os.geteuid() == 0:
        return True
    if info.st_uid == os.geteuid():
        return info.st_mode & 0o300 == 0o300
    if info.st_gid == os.getegid() or info.st_gid in os.getgroups():
        return info.st_mode & 0o030 == 0o030
    return info.st_mode & 0o003 == 0o003


def _named_folder(path):
    """The folder the setting names, made where missing, opened; refused,
    naming the setting, where it is not a folder this user may write."""
    return _writable_folder(path, f"{FOLDER_VARIABLE}={path}")


def _writable_folder(path, said=None):
    """The folder at `path`, made where missing, opened; refused, naming it
    as `said` (its path by default), where it is not a folder this user may
    write."""
    said = path if said is None else said
    fd, info = _open_folder(path, 0o777)
    if fd is None:
        reason = "not a directory (a link or a file)" if info.errno in (errno.ELOOP, errno.ENOTDIR) else \
            info.strerror
        raise vantrel.ConfigError(f"{said}: {reason}")
    if not _may_write(fd):
        os.close(fd)
        raise vantrel.ConfigError(f"{said}: this user (uid {os.getuid()}) may not write it "
                                  f"(mode {stat.S_IMODE(info.st_mode):04o}, uid {info.st_uid}, gid {info.st_gid})")
    return fd


def _own_folder(path):
    """The folder of this user's own lease files, opened; refused when it is
    not a real directory of this user's that only this user may enter."""
    fd, info = _open_folder(path, 0o700)
    if fd is None:
        owner = None
        with contextlib.suppress(OSError):
            owner = os.lstat(path).st_uid
        if owner is not None and owner != os.getuid():
            raise _another_user_s(path, owner) from None
        reason = "not a directory (a link or a file)" if info.errno in (errno.ELOOP, errno.ENOTDIR) else \
            info.strerror
        raise vantrel.ConfigError(f"{path}: {reason}; remove it to let vantrel.dask make its own") from None
    if info.st_uid != os.getuid():
        os.close(fd)
        raise _another_user_s(path, info.st_uid)
    mode = stat.S_IMODE(info.st_mode)
    # A setgid TMPDIR's folders are setgid too: no other user enters it all
    # the same.
    if mode & 0o777 != 0o700:
        os.close(fd)
        raise vantrel.ConfigError(f"{path}: mode {mode:04o}, not 0700; remove it to let vantrel.dask make its own")
    return fd


def _folder():
    """The machine's lease folder for this user, opened: (path, fd, how it
    is opened again). The one FOLDER_VARIABLE names; else the one every
    user of the machine shares in TMPDIR, made as the umask says (so that
    the members of a group whose umask lets the group write share it),
    where this user may write it; else (another user's that this one may
    not write, or something else at its name, which then tells nothing and
    stalls nothing) the user's own, whose limit is this user's alone."""
    named = os.environ.get(FOLDER_VARIABLE)
    if named:
        return named, _named_folder(named), _named_folder
    temporary = tempfile.gettempdir()
    shared = os.path.join(temporary, _SHARED_FOLDER)
    fd, _ = _open_folder(shared, 0o777)
    if fd is not None:
        if _may_write(fd):
            return shared, fd, _writable_folder
        os.close(fd)
    own = os.path.join(temporary, f"{_OWN_FOLDER}{os.getuid()}")
    return own, _own_folder(own), _own_folder


def _lock(fd, kind):
    """An open-file-description lock of `kind` on the whole file of `fd`,
    without waiting: whether it was had. It ends when the description's
    last descriptor closes, whatever process that is in: with the process
    that holds it."""
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", kind, os.SEEK_SET, 0, 0, 0))
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EAGAIN):
            return False
        raise
    return True


def _write_locked(fd):
    """Whether someone holds a write lock on the file of `fd` (opened for
    reading): a lease's holder's. A read lock, which anyone who may read
    the file can take, tells nothing; so the question is whether a read
    lock could be had, asked without taking one."""
    got = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))
    return struct.unpack("hhqqi4x", got)[0] != fcntl.F_UNLCK


def _is_draw(text):
    return len(text) == 16 and all(c in "0123456789abcdef" for c in text)


class MachineLeases:
    """One pool where no cluster holds it: the lease files of one folder,
    shared by every process of the machine that may write it (the processes
    scheduler runs several; the users of a group), and by every thread.

    A lease is a file of its holder's own, "{pool}.{draw}.lease", under a
    write lock its holder took before the file had that name: a pool's
    leases held are the regular files of its names that someone holds a
    write lock on. A holder takes its leases by making their files, then
    counting those of the pool; where more are held than the pool's size,
    it lets its own go and tries again a moment later, so that of holders
    taking leases at once the last to make its files sees every other's,
    and no more than the size are ever held. A process that dies lets its
    leases go with it (its locks end), and the next count removes their
    files.

    Whatever else another user put there (a FIFO, a link, a folder, a file
    this user may not read, one under a read lock, a name of an earlier
    release's) tells nothing: a file is opened without waiting and
    counted only where it is a regular file under a write lock. A name
    taken draws another. The threads of one process take their turns on a
    lock of their own, which hands it on at once; only other processes'
    leases are polled for."""

    def __init__(self, name, size):
        # The folder is found here, once, so that one this user cannot use
        # fails the run that makes the pool; each turn opens it again (a
        # cleaner of temporary files may have removed it: it is made anew,
        # and shared with the processes that made it again), and it is kept
        # open for the turn only, so that a process serving many accounts
        # keeps no descriptor but those of the leases it holds.
        self.path, folder, self._reopen = _folder()
        os.close(folder)
        self.name, self.size = name, size
        self.forked()

    def forked(self):
        """Forgets the turns and leases of this process, in a forked child,
        whose copies of its lease files are closed already."""
        self._turn = threading.Lock()
        # {lease file name: fd} of the leases this process holds.
        self._mine = {}

    def _refused(self, what, e):
        return vantrel.ConfigError(f"{self.path}: lease file {what}: {e.strerror}")

    def _make(self, folder):
        """A lease file of this process's, locked, under its name: (name, fd)."""
        for _ in range(_DRAWS):
            making = f"{self.name}.{os.urandom(8).hex()}{_MAKING_SUFFIX}"
            try:
                # Made for no one else to open until it is locked: no other
                # user's read lock keeps its maker's write lock from it.
                fd = os.open(making, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0,
                             dir_fd=folder)
            except FileExistsError:
                continue
            except OSError as e:
                raise self._refused(making, e) from None
            open_fds.add(fd)
            try:
                if not _lock(fd, fcntl.F_WRLCK):
                    continue  # another's lock on it: only root could take one
                # Readable by whoever may enter the folder, whatever the
                # umask: every holder counts every other's.
                os.fchmod(fd, 0o444)
                for _ in range(_DRAWS):
                    name = f"{self.name}.{os.urandom(8).hex()}{_LEASE_SUFFIX}"
                    try:
                        os.link(making, name, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
                    except FileExistsError:
                        continue
                    except FileNotFoundError:
                        break  # a sweep took it first
                    except OSError as e:
                        raise self._refused(name, e) from None
                    # The file under the name must be this one: a member may
                    # have put another at the name being made.
                    with contextlib.suppress(OSError):
                        if os.stat(name, dir_fd=folder, follow_symlinks=False).st_ino == os.fstat(fd).st_ino:
                            made, fd = (name, fd), None
                            return made
                    break
            finally:
                with contextlib.suppress(OSError):
                    os.unlink(making, dir_fd=folder)
                if fd is not None:
                    self._close(fd)
        raise vantrel.ConfigError(f"{self.path}: lease file {self.name}: every name drawn was taken")

    @staticmethod
    def _close(fd):
        open_fds.discard(fd)
        with contextlib.suppress(OSError):
            os.close(fd)

    def _let_go(self, name, fd, folder):
        # Removed before its lock goes: found under its name, it is held.
        with contextlib.suppress(OSError):
            os.unlink(name, dir_fd=folder)
        self._close(fd)

    def _held_by_others(self, folder, made):
        """The leases of the pool held now but for this process's (those it
        holds, and those it `made` now), the files of holders gone removed
        on the way."""
        held = 0
        prefix = self.name + "."
        with os.scandir(folder) as entries:
            names = [entry.name for entry in entries if entry.name.startswith(prefix)]
        for name in names:
            middle, _, suffix = name[len(prefix):].partition(".")
            if not _is_draw(middle) or "." + suffix not in (_LEASE_SUFFIX, _MAKING_SUFFIX) or name in self._mine \
                    or name in made:
                continue
            try:
                fd = os.open(name, _READ_WITHOUT_WAITING, dir_fd=folder)
            except OSError:
                continue  # gone, a link, or not this user's to read: tells nothing
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    continue
                if _write_locked(fd):
                    held += "." + suffix == _LEASE_SUFFIX
                else:
                    # A holder's gone; one being made is locked before its
                    # name is: its maker, finding it gone, makes another.
                    with contextlib.suppress(OSError):
                        os.unlink(name, dir_fd=folder)
            except OSError:
                continue
            finally:
                os.close(fd)
        return held

    def _waited_out(self, since, stopped, poll=True):
        if time.monotonic() - since > _MACHINE_WAIT_SECONDS:
            raise vantrel.TimeoutError(
                f"{self.path}: no lease came in {_MACHINE_WAIT_SECONDS:g} s; another process holds them")
        check(stopped)
        if poll:
            # Apart from others that let theirs go at once.
            time.sleep(_LEASE_POLL_SECONDS * (0.5 + random.random()))

    def acquire(self, count, stopped=None, wait=True):
        """`count` leases, as (name, fd) pairs; without `wait`, None where
        they cannot all be had at once."""
        since = time.monotonic()
        turn = False
        try:
            while not turn:
                turn = self._turn.acquire(timeout=_LEASE_POLL_SECONDS) if wait else self._turn.acquire(False)
                if not turn:
                    if not wait:
                        return None
                    self._waited_out(since, stopped, poll=False)
            while True:
                if len(self._mine) + count <= self.size:
                    folder = self._reopen(self.path)
                    made = []
                    try:
                        while len(made) < count:
                            made.append(self._make(folder))
                        # All or none: a holder of several never holds part of
                        # what another waits for.
                        if self._held_by_others(folder, dict(made)) + len(self._mine) + count <= self.size:
                            self._mine.update(made)
                            return made
                    finally:
                        if made and made[0][0] not in self._mine:
                            for name, fd in made:
                                self._let_go(name, fd, folder)
                        os.close(folder)
                if not wait:
                    return None
                self._waited_out(since, stopped)
        finally:
            if turn:
                self._turn.release()

    def release(self, held):
        held = [(name, fd) for name, fd in held or () if self._mine.pop(name, None) is not None]
        if not held:
            return
        try:
            folder = self._reopen(self.path)
        except vantrel.OrvalisError:
            # Its files, unlocked once closed, go with the next count.
            folder = None
        try:
            for name, fd in held:
                if folder is None:
                    self._close(fd)
                else:
                    self._let_go(name, fd, folder)
        finally:
            if folder is not None:
                os.close(folder)
