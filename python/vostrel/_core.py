"""The one door to the bundled core: where its executable is, the
environment it runs in, and its processes, which die with this one."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Iterator, List, Mapping, Optional, Sequence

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


def handle_path(fd: int, *names: str) -> str:
    """The path of names below a directory handle, for a core process that
    inherits the handle: the kernel resolves it to that very directory, so
    no rename or link on the directory's path can redirect it."""
    return os.path.join(f"/proc/self/fd/{fd}", *names)


class Core:
    """The bundled core. Its processes die with this one, and inherit the
    descriptors in pass_fds (the locks held, the handles lent), so a lock
    outlives no child."""

    def __init__(self, exe: Path, env: dict, cwd: Optional[Path] = None):
        self.exe = Path(exe)
        self.env = env
        self.cwd = cwd
        self.pass_fds: Sequence[int] = ()

    @contextmanager
    def lending(self, *fds: int) -> Iterator[None]:
        """Passes these handles, too, to the core processes started meanwhile."""
        before = tuple(self.pass_fds)
        self.pass_fds = before + fds
        try:
            yield
        finally:
            self.pass_fds = before

    def raw(self, args: Sequence) -> subprocess.CompletedProcess:
        argv = [str(self.exe), *map(str, args)]
        if any("\0" in a for a in argv):
            # No process can take it; the callers check their input before this.
            raise CoreFailure.of("INVALID_ARGUMENT", "a core argument holds a NUL character",
                                 "Remove the NUL character from the input and retry.")
        return subprocess.run(argv, capture_output=True, env=self.env, cwd=self.cwd,
                              preexec_fn=die_with_parent(), pass_fds=tuple(self.pass_fds))

    def __call__(self, *args) -> dict:
        """The envelope of a successful command; a failure carries the
        core's own error document."""
        out = self.raw(args)
        if out.returncode != 0:
            raise CoreFailure(parse_error(out.stderr, out.returncode), out.returncode)
        return json.loads(out.stdout)


def answered(body: Callable[[], int], code: str, doing: str, subject: str) -> int:
    """Runs a command of the control plane: whatever stops it, its refusal
    is one error document on standard error. An OSError is a failure of
    `code` ("cannot <doing>: ..."), anything else an internal error of the
    subject (the pipeline, the task)."""
    try:
        return body()
    except CoreFailure as failure:
        sys.stderr.buffer.write(failure.line())
        return failure.status
    except OSError as exc:
        failure = CoreFailure.of(code, f"cannot {doing}: {exc}",
                                 f"Fix the cause and run the {subject} again; the previous delivery is unchanged.")
    except Exception as exc:
        failure = CoreFailure.of("INTERNAL_ERROR", f"the {subject} failed unexpectedly: {type(exc).__name__}: {exc}",
                                 f"Report it with the {subject}; the previous delivery is unchanged.")
    sys.stderr.buffer.write(failure.line())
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
