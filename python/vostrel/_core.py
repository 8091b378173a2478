"""The one door to the bundled core: where its executable is, the
environment it runs in, and its processes, which die with this one and
stop with it when it is asked to stop."""

from __future__ import annotations

import errno
import json
import os
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Iterator, List, Mapping, Optional, Sequence, Tuple

from vostrel import _stop
from vostrel._errors import ToolError, error_document
from vostrel._files import die_with_parent

# The interpreter the core starts the transform provider with.
PROVIDER_PYTHON = "_VOSTREL_PROVIDER_PYTHON"


def core_executable() -> Path:
    return Path(__file__).resolve().parent / "_bin" / "vostrel-core"


def core_environment(env: Optional[dict] = None) -> dict:
    out = dict(os.environ if env is None else env)
    # The transform provider runs under the interpreter that runs this entry.
    out.setdefault(PROVIDER_PYTHON, sys.executable)
    return out


def exec_core(exe: Path, args: Sequence[str], env: dict) -> None:
    """Becomes the core: the same bytes and exit status as running it."""
    os.execve(str(exe), [str(exe), *args], env)


def run_entry(args: Sequence[Any], cwd: Optional[Any] = None,
              env: Optional[Mapping[str, str]] = None) -> subprocess.CompletedProcess:
    """Runs the package's entry point (the `vostrel` executable) in a child
    interpreter that finds this package first."""
    run_env = dict(os.environ if env is None else env)
    package_root = str(Path(__file__).resolve().parent.parent)
    run_env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, run_env.get("PYTHONPATH")) if p)
    command: List[str] = [sys.executable, "-m", "vostrel",
                          *(os.fspath(a) if isinstance(a, os.PathLike) else str(a) for a in args)]
    return subprocess.run(command, capture_output=True, cwd=cwd, env=run_env)


class CoreFailure(ToolError):
    """A failed step: the error document to print and the exit status."""


# How often a wait for a child looks for a stop request, and how long a
# child asked to stop has before it is killed.
_STOP_POLL_SECONDS = 0.1
_STOP_GRACE_SECONDS = 5.0


def _drain(proc: subprocess.Popen, seconds: Optional[float]) -> Optional[Tuple[bytes, bytes]]:
    try:
        return proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def run_process(argv: Sequence[str], env: Optional[Mapping[str, str]], cwd_fd: Optional[int] = None,
                pass_fds: Sequence[int] = (), timeout: Optional[float] = None) -> subprocess.CompletedProcess:
    """Runs a child that dies with this process, capturing its output. With
    cwd_fd it starts in the directory that handle holds. It is a waiting
    point: a stop request before it starts, while it runs (passed on to the
    child, which is killed if it has not ended within a few seconds) or by
    the time it ends is raised. Past timeout it is killed
    (subprocess.TimeoutExpired)."""
    _stop.check()
    # Started by a cleanup (a held block), it must finish whatever signal the
    # command's group is sent: it leads a group of its own, reading nothing
    # from a terminal it is not in the foreground of.
    own_group = _stop.holding()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL if own_group else None, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, pass_fds=tuple(pass_fds),
                            preexec_fn=die_with_parent(cwd_fd, own_group, _stop.ignored_by_children()))
    with proc:
        try:
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                out = _drain(proc, _STOP_POLL_SECONDS)
                if out is not None:
                    break
                signum = _stop.pending()
                if signum is not None:
                    proc.send_signal(_stop.passed_on(signum))
                    if _drain(proc, _STOP_GRACE_SECONDS) is None:
                        proc.kill()
                        proc.communicate()
                    _stop.check()
                if deadline is not None and time.monotonic() > deadline:
                    raise subprocess.TimeoutExpired(argv, timeout)
        except BaseException:
            proc.kill()
            proc.communicate()
            raise
    # A request that came while the child ran is taken once it has ended.
    _stop.check()
    return subprocess.CompletedProcess(list(argv), proc.returncode, *out)


class Core:
    """The bundled core. Its processes die with this one, stop with it, and
    inherit the descriptors in pass_fds (the locks held), so a lock
    outlives no child."""

    def __init__(self, exe: Path, env: dict):
        self.exe = Path(exe)
        self.env = env
        self.pass_fds: Sequence[int] = ()
        self._inside: Optional[int] = None

    @contextmanager
    def inside(self, fd: int) -> Iterator[None]:
        """Starts the core processes of the block in the directory held by
        fd, so that a relative name given to them resolves below that very
        directory: no rename or link on its path can redirect it, and no
        /proc is needed."""
        before = self._inside
        self._inside = fd
        try:
            yield
        finally:
            self._inside = before

    def raw(self, args: Sequence) -> subprocess.CompletedProcess:
        argv = [str(self.exe), *map(str, args)]
        if any("\0" in a for a in argv):
            # No process can take it; the callers check their input before this.
            raise CoreFailure.of("INVALID_ARGUMENT", "a core argument holds a NUL character",
                                 "Remove the NUL character from the input and retry.")
        return run_process(argv, self.env, cwd_fd=self._inside, pass_fds=self.pass_fds)

    def __call__(self, *args) -> dict:
        """The envelope of a successful command; a failure carries the
        core's own error document."""
        out = self.raw(args)
        if out.returncode != 0:
            raise CoreFailure(parse_error(out.stderr, out.returncode), out.returncode)
        return json.loads(out.stdout)


def hold_standard_descriptors() -> None:
    """For an entry point of the control plane: a standard descriptor (0,
    1, 2) that is closed gets /dev/null, so that no file this process opens
    later takes its number and loses it in a child, whose standard streams
    go there. The interpreter's own streams stay as they were: an answer is
    still not taken by a standard output that was closed."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        null = os.open(os.devnull, os.O_RDWR)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
        os.set_inheritable(fd, True)


class AnswerLost(Exception):
    """Standard output did not take the answer of a command that did its
    work: what was done stands, and `done` says what it was."""

    def __init__(self, error: OSError, done: str, remediation: str):
        super().__init__(str(error))
        self.error = error
        self.done = done
        self.remediation = remediation


def _written(stream, data: bytes) -> Optional[OSError]:
    """Writes the bytes through to a standard stream's file, None when they
    went. When they did not, the stream is pointed at nothing, so that no
    later flush (the interpreter's at exit among them) fails again."""
    if stream is None:
        # Closed when the process started.
        return OSError(errno.EBADF, os.strerror(errno.EBADF))
    try:
        stream.buffer.write(data)
        stream.buffer.flush()
    except OSError as exc:
        try:
            null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
            os.dup2(null, stream.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass
        return exc
    return None


def write_answer(data: bytes, done: str, remediation: str) -> None:
    """Writes a command's answer on standard output; when it cannot be
    written (a closed pipe, a full disk), AnswerLost says what was done,
    which stands."""
    failed = _written(sys.stdout, data)
    if failed is not None:
        raise AnswerLost(failed, done, remediation)


def _lost(lost: AnswerLost) -> CoreFailure:
    # A reader that went away is a closed pipe: the status of a process
    # that SIGPIPE ended, as shells report it.
    status = 128 + signal.SIGPIPE if lost.error.errno == errno.EPIPE else 2
    return CoreFailure.of("OUTPUT_IO_ERROR", f"cannot write command output: {lost.error.strerror or lost.error}; "
                          f"{lost.done}", lost.remediation, status=status)


def answered(body: Callable[[], int], code: str, doing: str, subject: str, untouched: str) -> int:
    """Runs a command of the control plane: whatever stops it, its refusal
    is one error document on standard error. A stop request (SIGINT,
    SIGTERM, SIGHUP, SIGQUIT) ends it at its next waiting point, once what it had
    begun is finished or undone, with INTERRUPTED, what it left (untouched
    unless the cleanup says more) and the status of a process ended by that
    signal. An answer that standard output does not take is OUTPUT_IO_ERROR,
    saying what was done. An OSError is a failure of `code` ("cannot
    <doing>: ..."), anything else an internal error of the subject (the
    pipeline, the task). When standard error does not take the document
    either, the status still tells."""
    with _stop.taking():
        try:
            status = body()
        except CoreFailure as refused:
            failure = refused
        except AnswerLost as lost:
            failure = _lost(lost)
        except _stop.Stopped as stop:
            failure = CoreFailure.of("INTERRUPTED", f"the {subject} was interrupted by {stop.signal_name}: "
                                     f"{stop.left or untouched}", f"Run the {subject} again to finish it.",
                                     status=stop.status)
        except OSError as exc:
            failure = CoreFailure.of(code, f"cannot {doing}: {exc}",
                                     f"Fix the cause and run the {subject} again; the previous delivery is unchanged.")
        except Exception as exc:
            failure = CoreFailure.of("INTERNAL_ERROR", f"the {subject} failed unexpectedly: {type(exc).__name__}: {exc}",
                                     f"Report it with the {subject}; the previous delivery is unchanged.")
        else:
            _stop.answered()
            return status
        _written(sys.stderr, failure.line())
        _stop.answered()
        return failure.status


def parse_error(stderr: bytes, status: int) -> dict:
    try:
        doc = json.loads(stderr.decode("utf-8").strip().splitlines()[-1])
        if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
            return doc
    except (ValueError, IndexError, UnicodeDecodeError):
        pass
    text = stderr.decode("utf-8", "replace").strip()
    return error_document("INTERNAL_ERROR", text or f"the core exited with status {status}")
