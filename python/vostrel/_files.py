"""The package's one door to the file system for what it writes into a
user's project and for outside files it reads: directory handles opened
without following links, bounded reads of regular files that never block on
a FIFO, atomic publication, exchanges whose outcome is checked (so a file
another writer saves meanwhile is given back, never overwritten), removal
of whole trees through handles, the sweep of what a dead owner left, and
locks.

Every name taken here is one path component; paths are walked component by
component below a handle, so a symbolic link planted anywhere on the way is
refused, never followed."""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import secrets
import signal
import stat
import tempfile
import time
from contextlib import contextmanager
from typing import Callable, Collection, Iterable, Iterator, List, Optional, Sequence, Tuple

from vostrel import _stop

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_PR_SET_PDEATHSIG = 1


class LinkError(OSError):
    """A component that is a symbolic link or not a directory."""


class NotRegular(OSError):
    """An entry that is no regular file where one is to be read."""


def components(relative: str) -> List[str]:
    """The names of a relative path, "." pieces dropped; ".." and absolute
    paths are the caller's to refuse first."""
    return [p for p in relative.split("/") if p not in ("", ".")]


def open_dir(path: str, dir_fd: Optional[int] = None) -> int:
    """A handle of a directory that is not a symbolic link (as the last
    component; the caller walks the rest)."""
    return os.open(path, _DIR_FLAGS, dir_fd=dir_fd)


def open_dir_below(root_fd: int, names: Sequence[str], create: bool = False,
                   made: Optional["MadeDirs"] = None) -> int:
    """A handle of root/names..., each component a real directory; with
    create, missing ones are made one level at a time (mode 0777 before the
    umask), and recorded in made when given."""
    fd = os.dup(root_fd)
    try:
        for name in names:
            try:
                child = os.open(name, _DIR_FLAGS, dir_fd=fd)
            except FileNotFoundError:
                if not create:
                    raise
                try:
                    os.mkdir(name, dir_fd=fd)
                    if made is not None:
                        made.add(fd, name)
                except FileExistsError:
                    pass
                child = os.open(name, _DIR_FLAGS, dir_fd=fd)
            except OSError as exc:
                if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise LinkError(exc.errno, f"{name} is a symbolic link or not a directory") from None
                raise
            os.close(fd)
            fd = child
        return fd
    except BaseException:
        os.close(fd)
        raise


def make_dir_at(dir_fd: int, name: str, mode: int = 0o777) -> None:
    """A new directory at name (mode before the umask); FileExistsError when the name is taken."""
    os.mkdir(name, mode, dir_fd=dir_fd)


def entry_names(dir_fd: int) -> List[str]:
    return os.listdir(dir_fd)


class MadeDirs:
    """The directories a command made, to take away again when it is
    refused: each is removed, newest first, only while it is still empty."""

    def __init__(self) -> None:
        self._made: List[Tuple[int, str]] = []

    def add(self, parent_fd: int, name: str) -> None:
        self._made.append((os.dup(parent_fd), name))

    def remove_empty(self) -> None:
        while self._made:
            parent, name = self._made.pop()
            try:
                os.rmdir(name, dir_fd=parent)
            except OSError:
                pass
            finally:
                os.close(parent)

    def keep(self) -> None:
        while self._made:
            os.close(self._made.pop()[0])


def lstat_at(dir_fd: int, name: str) -> Optional[os.stat_result]:
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def open_read(path: str, dir_fd: Optional[int] = None, wait: bool = False) -> int:
    """A read handle of the entry at path, a final link not followed. Opened
    without blocking unless wait is given, so a FIFO or device there is not
    waited on."""
    return os.open(path, _READ_FLAGS if wait else _READ_FLAGS | os.O_NONBLOCK, dir_fd=dir_fd)


def open_regular(path: str, dir_fd: Optional[int] = None, label: str = "file") -> Tuple[int, os.stat_result]:
    """A read handle of a regular file (opened as open_read does) and its
    status; anything else there is refused (NotRegular) instead of waited on."""
    fd = open_read(path, dir_fd)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegular(errno.EINVAL, f"{label} is not a regular file")
    except BaseException:
        os.close(fd)
        raise
    return fd, info


def read_regular(path: str, limit: int, dir_fd: Optional[int] = None, label: str = "file") -> bytes:
    """The bytes of a regular file of at most limit bytes, opened as
    open_regular does."""
    fd, info = open_regular(path, dir_fd, label)
    try:
        if info.st_size > limit:
            raise OSError(errno.EFBIG, f"{label} exceeds {limit} bytes")
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
        if len(data) > limit:
            raise OSError(errno.EFBIG, f"{label} exceeds {limit} bytes")
        return data
    finally:
        os.close(fd)


# The longest name the file systems here give an entry, and the most digits
# of a process id (pid_max is at most 2^22).
NAME_MAX = 255
PID_DIGITS = 7
# What the temporary name of an entry adds to the entry's own name.
TEMP_NAME_EXTRA = len(".") + len(".vostrel-tmp-") + PID_DIGITS + len("-") + 16


def _temp_name(name: str) -> str:
    return f".{name}.vostrel-tmp-{os.getpid()}-{secrets.token_hex(8)}"


def temp_pattern(name: str) -> "Leftover":
    return Leftover(f".{name}.vostrel-tmp-", "-", file=True)


def core_temp_pattern(name: str) -> "Leftover":
    """The names of the core's temporaries of name: ".<name>.<pid>.<n>.tmp"."""
    return Leftover(f".{name}.", ".", file=True, digits_then=".tmp")


def _write_temp(dir_fd: int, name: str, chunks: Iterable[bytes], mode: int) -> str:
    """A synced new file beside name holding the chunks; its name."""
    temp = _temp_name(name)
    write_new_at(dir_fd, temp, chunks, mode)
    return temp


def _publish(dir_fd: int, temp: str, name: str, replace: bool) -> None:
    """Gives the written temporary file its name (renamed over an existing
    entry with replace; never replacing one without: FileExistsError), then
    syncs the directory."""
    moved = False
    try:
        if replace:
            os.rename(temp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            moved = True
        else:
            link_new_at(dir_fd, temp, name)
    finally:
        if not moved:
            os.unlink(temp, dir_fd=dir_fd)
    os.fsync(dir_fd)


def replace_file_at(dir_fd: int, name: str, data: bytes, mode: int = 0o666) -> None:
    """Writes beside the target, syncs, renames over it, syncs the directory."""
    _publish(dir_fd, _write_temp(dir_fd, name, [data], mode), name, replace=True)


def create_file_at(dir_fd: int, name: str, data: bytes, mode: int = 0o666) -> None:
    """Publishes a new file atomically; an existing entry is never replaced
    (FileExistsError)."""
    _publish(dir_fd, _write_temp(dir_fd, name, [data], mode), name, replace=False)


def publish_new_at(dir_fd: int, name: str, chunks: Iterable[bytes], proven: Callable[[], None],
                   temp_of: Optional[str] = None, mode: int = 0o666) -> int:
    """A new file of the chunks at name, which gets the name only once it is
    whole and synced under a temporary name (that of temp_of, name by
    default) and proven (which raises to refuse it) has passed; an existing
    entry is never replaced (FileExistsError). Returns a handle of the file."""
    temp = _temp_name(temp_of or name)
    fd = write_new_at(dir_fd, temp, chunks, mode, keep_open=True)
    try:
        try:
            proven()
        except BaseException:
            os.unlink(temp, dir_fd=dir_fd)
            raise
        _publish(dir_fd, temp, name, replace=False)
    except BaseException:
        os.close(fd)
        raise
    return fd


def chunks(fd: int) -> Iterator[bytes]:
    """The rest of an open file, 1 MiB at a time; a stop request is taken
    between chunks (outside held blocks)."""
    while True:
        _stop.check()
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return
        yield chunk


def sync(fd: int) -> None:
    """Syncs an open file or directory, so what was written or named in it lasts."""
    os.fsync(fd)


def sync_dir(path: str) -> None:
    """Syncs a directory (not through a final link), so the entries made in it last."""
    fd = open_dir(path)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_tree(dir_fd: int) -> None:
    """Syncs every regular file below the directory, each one's directory,
    and the directory itself."""
    for names, info in walk_regular_files(dir_fd):
        if stat.S_ISREG(info.st_mode):
            parent = open_dir_below(dir_fd, names[:-1])
            try:
                fd = open_read(names[-1], parent, wait=True)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.fsync(parent)
            finally:
                os.close(parent)
    os.fsync(dir_fd)


def _renameat2(dir_fd: int, a: str, b: str, flags: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fn = getattr(libc, "renameat2", None)
    if fn is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available")
    if fn(dir_fd, os.fsencode(a), dir_fd, os.fsencode(b), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), b)


def flags_refused(exc: OSError) -> bool:
    """Whether renameat2 failed because the file system (or the kernel)
    does not do the flag asked for: FUSE, NFS and some others answer EINVAL."""
    return exc.errno in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP)


class Unsupported(OSError):
    """An operation the file system holding a directory does not do."""


class NotOurs(OSError):
    """An entry at one of this tool's own names that is not what this
    process put there: another process made or replaced it."""


def exchange_at(dir_fd: int, a: str, b: str) -> None:
    """Swaps two entries of one directory in one step (Unsupported where the
    file system does not exchange)."""
    try:
        _renameat2(dir_fd, a, b, _RENAME_EXCHANGE)
    except OSError as exc:
        if flags_refused(exc):
            raise Unsupported(exc.errno, "the file system does not exchange two names in one step "
                              "(renameat2 RENAME_EXCHANGE)", b) from None
        raise


def rename_new_at(dir_fd: int, a: str, b: str) -> None:
    """Renames a to b only when b does not exist (FileExistsError). Where the
    file system does not rename so, a file gets the name b as a second link
    (which refuses an existing b as well) before a goes; a directory cannot
    (Unsupported)."""
    try:
        _renameat2(dir_fd, a, b, _RENAME_NOREPLACE)
        return
    except OSError as exc:
        if not flags_refused(exc):
            raise
        if stat.S_ISDIR(os.stat(a, dir_fd=dir_fd, follow_symlinks=False).st_mode):
            raise Unsupported(exc.errno, "the file system does not rename a directory without replacing "
                              "(renameat2 RENAME_NOREPLACE)", b) from None
    link_new_at(dir_fd, a, b)
    os.unlink(a, dir_fd=dir_fd)


def _rename_if_absent(dir_fd: int, a: str, b: str) -> None:
    if lstat_at(dir_fd, b) is not None:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), b)
    os.rename(a, b, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)


def move_aside(dir_fd: int, name: str, aside: str) -> None:
    """Moves the entry at name to aside, a name of this process's own that
    must be free, in one step: whatever another writer saves at name meanwhile
    stays there. Without renameat2's flag, aside is seen free first."""
    try:
        _renameat2(dir_fd, name, aside, _RENAME_NOREPLACE)
    except OSError as exc:
        if not flags_refused(exc):
            raise
        _rename_if_absent(dir_fd, name, aside)


def link_new_at(dir_fd: int, a: str, b: str) -> None:
    """Gives the entry a (a link itself, not followed) the second name b only
    when b does not exist (FileExistsError)."""
    os.link(a, b, src_dir_fd=dir_fd, dst_dir_fd=dir_fd, follow_symlinks=False)


def hold(dir_fd: int, name: str) -> int:
    """A handle of the entry itself (a final link is not followed): while it
    is open the entry's inode, and so its number, is not reused."""
    return os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)


def same_entry(a: int, b: int) -> bool:
    x, y = os.fstat(a), os.fstat(b)
    return (x.st_dev, x.st_ino) == (y.st_dev, y.st_ino)


def is_entry(dir_fd: int, name: str, held: int) -> bool:
    """Whether name (not followed) is the entry held by the handle."""
    info = lstat_at(dir_fd, name)
    mine = os.fstat(held)
    return info is not None and (info.st_dev, info.st_ino) == (mine.st_dev, mine.st_ino)


def path_identity(path: str) -> Optional[Tuple[int, int]]:
    """The device and inode of what the path leads to, links followed; None
    when it cannot be looked at."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _accepted(dir_fd: int, name: str, held: int, accept: Callable[[int], bool]) -> bool:
    # What accept reads is the held entry, and only a regular file.
    if not stat.S_ISREG(os.fstat(held).st_mode):
        return False
    fd = open_read(name, dir_fd)
    try:
        return same_entry(fd, held) and accept(fd)
    finally:
        os.close(fd)


# A writer that saves faster than an exchange takes is not waited out forever.
_PUT_BACK_ROUNDS = 10000


def _put_back(dir_fd: int, name: str, slot: str, placed: int) -> int:
    """Gives name back what the exchange that placed `placed` took out of it.
    Each exchange puts back what the one before took out; when what comes
    out is not what was placed, a writer saved over it meanwhile, and that
    newer file goes back in turn. Returns a handle of what the slot holds
    at the end: what was placed, or an older save of the writer's."""
    last = os.dup(placed)
    try:
        for _ in range(_PUT_BACK_ROUNDS):
            going = hold(dir_fd, slot)
            exchange_at(dir_fd, slot, name)
            came = hold(dir_fd, slot)
            if same_entry(came, last):
                os.close(going)
                return came
            os.close(came)
            os.close(last)
            last = going
        raise OSError(errno.EBUSY, f"{name} kept changing while it was put back; the newest save is at {slot}")
    finally:
        os.close(last)


def _swap_by_renames(dir_fd: int, name: str, slot: str, placed: int, accept: Callable[[int], bool],
                     aside: str) -> Tuple[bool, int]:
    """swap_in where the file system does not exchange: what is at name moves
    aside (name is free for that moment), and the placed file gets the name
    only as a new link, so a save another writer makes meanwhile stays."""
    move_aside(dir_fd, name, aside)
    came = hold(dir_fd, aside)
    try:
        try:
            kept = _accepted(dir_fd, aside, came, accept)
        except BaseException:
            _return_aside(dir_fd, name, aside)
            raise
        if not kept:
            _return_aside(dir_fd, name, aside)
            return False, os.dup(placed)
        try:
            link_new_at(dir_fd, slot, name)
        except FileExistsError:
            # Saved while the name was free: the save stays, and what came
            # out, the bytes the caller expected there, goes.
            os.unlink(aside, dir_fd=dir_fd)
            return False, os.dup(placed)
        os.unlink(slot, dir_fd=dir_fd)
        _rename_if_absent(dir_fd, aside, slot)
        return True, os.dup(came)
    finally:
        os.close(came)


def _return_aside(dir_fd: int, name: str, aside: str) -> None:
    try:
        link_new_at(dir_fd, aside, name)
    except FileExistsError:
        pass  # saved again since: what was aside is an older save of the writer's own
    os.unlink(aside, dir_fd=dir_fd)


def swap_in(dir_fd: int, name: str, slot: str, placed: int, accept: Callable[[int], bool],
            aside: str) -> Tuple[bool, int]:
    """Puts the file at slot, which must be the regular file held by placed,
    in name's place in one step (an exchange) and asks accept, given a read
    handle, whether what came out is what the caller expected there. When it
    is not, or is no regular file, it goes back, so a save another writer
    made meanwhile is at name again, and the answer is False. Either way the
    slot then holds what is not at name; the second value is a handle of
    that entry, for the caller to close. Nothing interrupts it: a stop
    request waits until it is done, and a failure after the exchange puts
    back what came out before it is raised.

    A file at slot that is not the one placed (another process replaced it)
    is never put in: NotOurs, and nothing changed. Where the file system
    does not exchange, the same is done by renames through aside, a free
    name of the caller's own."""
    with _stop.held():
        if not (stat.S_ISREG(os.fstat(placed).st_mode) and is_entry(dir_fd, slot, placed)):
            raise NotOurs(errno.EEXIST, f"{slot} is no longer the file this process put there", slot)
        try:
            exchange_at(dir_fd, slot, name)
        except Unsupported:
            return _swap_by_renames(dir_fd, name, slot, placed, accept, aside)
        came = hold(dir_fd, slot)
        try:
            try:
                kept = _accepted(dir_fd, slot, came, accept)
            except BaseException:
                os.close(_put_back(dir_fd, name, slot, placed))
                os.fsync(dir_fd)
                raise
            if not kept:
                left = _put_back(dir_fd, name, slot, placed)
                os.fsync(dir_fd)
                return False, left
            os.fsync(dir_fd)
            return True, os.dup(came)
        finally:
            os.close(came)


def remove_own(dir_fd: int, name: str, own: int, aside: str) -> bool:
    """Removes name while it is the entry held by own (a file, or a
    directory emptied through own, which must then be a directory handle),
    through aside (a free name of this process's); an entry another process
    put at name meanwhile stays there. Whether ours was removed."""
    try:
        move_aside(dir_fd, name, aside)
    except FileNotFoundError:
        return False
    if not is_entry(dir_fd, aside, own):
        try:
            rename_new_at(dir_fd, aside, name)
        except FileExistsError:
            # Saved again since: the save taken out is an older one of the writer's own.
            if not stat.S_ISDIR(os.stat(aside, dir_fd=dir_fd, follow_symlinks=False).st_mode):
                os.unlink(aside, dir_fd=dir_fd)
        os.fsync(dir_fd)
        return False
    if stat.S_ISDIR(os.fstat(own).st_mode):
        remove_all_but(own, ())
        os.rmdir(aside, dir_fd=dir_fd)
    else:
        os.unlink(aside, dir_fd=dir_fd)
    os.fsync(dir_fd)
    return True


def create_new_at(dir_fd: int, name: str, mode: int = 0o666) -> int:
    """A write handle of a new file at name, which must not exist (FileExistsError)."""
    return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode, dir_fd=dir_fd)


def write_all(fd: int, chunk: bytes) -> None:
    view = memoryview(chunk)
    while view:
        view = view[os.write(fd, view):]


def write_new_at(dir_fd: int, name: str, data: Iterable[bytes], mode: int = 0o666,
                 keep_open: bool = False) -> Optional[int]:
    """A new synced file of these chunks at name, which must not exist;
    removed again when the writing fails. With keep_open, its handle is
    returned: what proves later that the entry at name is still this file."""
    fd = create_new_at(dir_fd, name, mode)
    try:
        for chunk in data:
            write_all(fd, chunk)
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(name, dir_fd=dir_fd)
        raise
    if keep_open:
        return fd
    os.close(fd)
    return None


def remove_tree_at(dir_fd: int, name: str) -> None:
    """Removes an entry and, for a directory, everything in it, through
    handles and never following a link. A missing entry is no error."""
    info = lstat_at(dir_fd, name)
    if info is None:
        return
    if not stat.S_ISDIR(info.st_mode):
        os.unlink(name, dir_fd=dir_fd)
        return
    # Depth first without recursion: (parent handle, name, own handle).
    stack: List[Tuple[int, str, int]] = [(os.dup(dir_fd), name, open_dir(name, dir_fd))]
    try:
        while stack:
            parent, entry, fd = stack[-1]
            descended = False
            with os.scandir(fd) as it:
                for child in it:
                    if child.is_dir(follow_symlinks=False):
                        stack.append((os.dup(fd), child.name, open_dir(child.name, fd)))
                        descended = True
                        break
                    os.unlink(child.name, dir_fd=fd)
            if descended:
                continue
            stack.pop()
            os.close(fd)
            try:
                os.rmdir(entry, dir_fd=parent)
            finally:
                os.close(parent)
    finally:
        for parent, _entry, fd in stack:
            os.close(fd)
            os.close(parent)


def remove_all_but(dir_fd: int, keep: Collection[str]) -> None:
    """Removes every entry of the directory, as remove_tree_at does, but those named in keep."""
    for name in entry_names(dir_fd):
        if name not in keep:
            remove_tree_at(dir_fd, name)


def unlink_at(dir_fd: int, name: str, missing_ok: bool = False) -> None:
    """Removes the entry of a file (or link) at name; with missing_ok, a missing one is no error."""
    try:
        os.unlink(name, dir_fd=dir_fd)
    except FileNotFoundError:
        if not missing_ok:
            raise


@contextmanager
def scratch_dir() -> Iterator[str]:
    """A private new directory in the system's temporary directory, outside
    any project, removed with everything in it afterwards."""
    path = tempfile.mkdtemp(prefix="vostrel-")
    try:
        yield path
    finally:
        parent, name = os.path.split(path)
        fd = open_dir(parent)
        try:
            remove_tree_at(fd, name)
        finally:
            os.close(fd)


def process_exists(pid: int) -> bool:
    """Whether a process with this id is alive: a zombie (ended, not yet
    reaped) is not. Without /proc a process that exists counts as alive."""
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            state = f.read().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return True
    return state not in (b"Z", b"X")


def _started_ns() -> int:
    """When this process began (to the clock tick; without /proc, when this
    module was loaded)."""
    try:
        with open("/proc/self/stat", "rb") as f:
            ticks = int(f.read().rsplit(b")", 1)[1].split()[19])
        since = time.clock_gettime_ns(time.CLOCK_BOOTTIME) - ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        return time.time_ns() - since
    except (OSError, ValueError, IndexError):
        return time.time_ns()


# An entry carrying this process's id that is older than the process was
# left by an earlier process of the same id (a container starts its
# processes with the same ids every time).
_STARTED_NS = _started_ns()


def owner_gone(owner: int, info: os.stat_result) -> bool:
    """Whether the owner of a leftover (by its name) is gone. This process's
    own id names only what it made itself, or what an earlier process of
    that id left before it began."""
    if owner == os.getpid():
        return info.st_ctime_ns < _STARTED_NS
    return not process_exists(owner)


class Leftover:
    """The exact name of one kind of leftover: prefix, the owner's process
    id (decimal, no leading zero), then nothing, or the separator and one or
    more characters (with digits_then, one or more decimal digits and that
    text, and only so)."""

    def __init__(self, prefix: str, separator: Optional[str] = None, file: bool = False,
                 digits_then: Optional[str] = None):
        self.prefix = prefix
        self.separator = separator
        self.file = file
        self.digits_then = digits_then

    def name(self, suffix: Optional[str] = None) -> str:
        if suffix is None:
            return f"{self.prefix}{os.getpid()}"
        return f"{self.prefix}{os.getpid()}{self.separator}{suffix}"

    def owner(self, name: str) -> Optional[int]:
        if not name.startswith(self.prefix):
            return None
        rest = name[len(self.prefix):]
        if self.separator is not None and self.separator in rest:
            rest, tail = rest.split(self.separator, 1)
            if not tail or not self._tail_fits(tail):
                return None
        elif self.digits_then is not None:
            return None
        if not rest.isascii() or not rest.isdigit() or rest.startswith("0"):
            return None
        return int(rest)

    def _tail_fits(self, tail: str) -> bool:
        if self.digits_then is None:
            return True
        digits = tail[:-len(self.digits_then)] if tail.endswith(self.digits_then) else ""
        return digits.isascii() and digits.isdigit()


class CoreTemporary:
    """The temporary name under which the core writes a file it publishes
    at a leftover's name: ".", that name, ".", the core's process id, ".",
    an attempt number, ".tmp". Its owner is the core process, and only the
    temporary of a name whose own owner is gone counts."""

    file = True

    def __init__(self, target: Leftover):
        self.target = target

    def owner(self, name: str) -> Optional[int]:
        if not (name.startswith(".") and name.endswith(".tmp")):
            return None
        parts = name[1:-len(".tmp")].rsplit(".", 2)
        if len(parts) != 3 or not all(p.isascii() and p.isdigit() for p in parts[1:]):
            return None
        first = self.target.owner(parts[0])
        if first is None or first == os.getpid() or process_exists(first):
            return None
        return int(parts[1])


def sweep_leftovers(dir_fd: int, pattern: "Leftover | CoreTemporary") -> None:
    """Removes every entry of the directory with the pattern's exact name
    shape and type that belongs to this user and whose owner process is
    gone; a live owner keeps its entries. Best effort."""
    try:
        names = os.listdir(dir_fd)
    except OSError:
        return
    user = os.geteuid()
    for name in names:
        owner = pattern.owner(name)
        if owner is None:
            continue
        info = lstat_at(dir_fd, name)
        if info is None or info.st_uid != user or not owner_gone(owner, info):
            continue
        try:
            if pattern.file and stat.S_ISREG(info.st_mode):
                os.unlink(name, dir_fd=dir_fd)
            elif not pattern.file and stat.S_ISDIR(info.st_mode):
                remove_tree_at(dir_fd, name)
        except OSError:
            pass


def sweep_below(dir_fd: int, patterns: Sequence[Leftover]) -> None:
    """Sweeps, as sweep_leftovers does, each pattern in every directory
    right below the directory (none reached through a link). Best effort."""
    try:
        names = os.listdir(dir_fd)
    except OSError:
        return
    for name in names:
        try:
            fd = open_dir(name, dir_fd)
        except OSError:
            continue
        try:
            for pattern in patterns:
                sweep_leftovers(fd, pattern)
        finally:
            os.close(fd)


# A lock another process holds is tried again after a pause that grows to
# this, so a stop request is taken within it.
_LOCK_POLL_SECONDS = 0.05


def _flock_waiting(fd: int, wait: bool) -> bool:
    """Takes the exclusive lock of the open file; with wait, tries again
    until it is free, taking a stop request between the tries (a blocking
    flock would not return before the holder lets go). Whether it was taken."""
    pause = 0.001
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if not wait:
                return False
        _stop.check()
        time.sleep(pause)
        pause = min(pause * 2, _LOCK_POLL_SECONDS)


class Lock:
    """An exclusive lock on a lock file in a directory, waited for. The
    holder removes the file as it lets go; a waiter that then holds a
    removed file's lock opens the name again, so exactly one process holds
    the lock of the name at any time. A killed holder's file stays and is
    taken over by the next one."""

    def __init__(self, dir_fd: int, name: str):
        self.dir_fd = os.dup(dir_fd)
        self.name = name
        self.fd: Optional[int] = None

    def acquire(self, wait: bool = True) -> Optional["Lock"]:
        """Takes the lock, waiting for it; without wait, None while another
        holds it. The wait is a waiting point: a stop request ends it
        (Stopped), however long the holder keeps the lock."""
        while True:
            fd = os.open(self.name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=self.dir_fd)
            try:
                if not _flock_waiting(fd, wait):
                    os.close(fd)
                    return None
                held = os.fstat(fd)
                now = lstat_at(self.dir_fd, self.name)
            except BaseException:
                os.close(fd)
                raise
            if now is not None and (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                self.fd = fd
                return self
            os.close(fd)

    def release(self) -> None:
        if self.fd is not None:
            try:
                os.unlink(self.name, dir_fd=self.dir_fd)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None
        os.close(self.dir_fd)
        self.dir_fd = -1

    def __enter__(self) -> "Lock":
        try:
            return self.acquire()
        except BaseException:
            self.release()
            raise

    def __exit__(self, *exc) -> None:
        self.release()


def die_with_parent(cwd_fd: Optional[int] = None, own_group: bool = False,
                    ignored: Sequence[int] = ()) -> Callable[[], None]:
    """A preexec function: the child is killed when the process that started
    it ends, as the core's own children are; with cwd_fd it starts in the
    directory that handle holds. With own_group it leads a process group of
    its own, which no signal to its parent's group reaches; the signals in
    ignored it ignores (and so does what it executes)."""
    parent = os.getpid()
    libc = ctypes.CDLL(None, use_errno=True)

    def arm() -> None:
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(137)
        if own_group:
            os.setpgid(0, 0)
        for signum in ignored:
            signal.signal(signum, signal.SIG_IGN)
        if cwd_fd is not None:
            os.fchdir(cwd_fd)

    return arm


def walk_regular_files(dir_fd: int) -> Iterator[Tuple[List[str], os.stat_result]]:
    """Every entry below the directory as (its names from the directory, its
    status), directories passed over; links and special files are given
    too, for the caller to refuse."""
    stack: List[Tuple[int, List[str]]] = [(os.dup(dir_fd), [])]
    try:
        while stack:
            fd, names = stack.pop()
            try:
                with os.scandir(fd) as it:
                    entries = [(e.name, e.stat(follow_symlinks=False)) for e in it]
                for name, info in entries:
                    if stat.S_ISDIR(info.st_mode):
                        stack.append((open_dir(name, fd), names + [name]))
                    else:
                        yield names + [name], info
            finally:
                os.close(fd)
    finally:
        for fd, _names in stack:
            os.close(fd)
