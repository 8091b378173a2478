"""Atomic publication of files and of whole delivery directories.

A delivery is built in a hidden sibling of its final path and then renamed
into place; an existing delivery is exchanged with the new one in a single
rename, so a reader (or a kill) sees the previous delivery or the new one,
never a mixture."""

from __future__ import annotations

import ctypes
import errno
import os
import shutil
from pathlib import Path

STAGE_MARK = ".vostrel-stage-"
WORK_MARK = ".vostrel-work-"
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def fsync_directory(path: Path) -> None:
    fd = os.open(str(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_file_atomically(path: Path, data: bytes) -> None:
    """Writes beside the target, syncs, then renames over it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.parent / f".{path.name}{STAGE_MARK}{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_directory(path.parent)


def stage_path(final: Path, tag: str, mark: str = STAGE_MARK) -> Path:
    return final.parent / f".{final.name}{mark}{tag}"


def sweep_stages(final: Path, mark: str = STAGE_MARK) -> None:
    """Removes what killed deliveries to this path left beside it."""
    if not final.parent.is_dir():
        return
    prefix = f".{final.name}{mark}"
    for entry in final.parent.iterdir():
        if entry.name.startswith(prefix):
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()


def sync_tree(root: Path) -> None:
    for dirpath, _dirs, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(dirpath, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fsync_directory(Path(dirpath))


def _exchange(a: Path, b: Path) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)
    if renameat2 is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available")
    if renameat2(_AT_FDCWD, os.fsencode(str(a)), _AT_FDCWD, os.fsencode(str(b)), _RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(b))


def publish_directory(stage: Path, final: Path) -> None:
    """Makes the staged directory the final one in one rename; the replaced
    delivery, now at the stage path, is removed afterwards."""
    sync_tree(stage)
    if os.path.lexists(final):
        _exchange(stage, final)
        fsync_directory(final.parent)
        shutil.rmtree(stage)
    else:
        os.rename(stage, final)
        fsync_directory(final.parent)
