"""Stop requests: SIGINT, SIGTERM, SIGHUP and SIGQUIT asking a command of
the control plane to stop.

While a command takes them (`taking`), a signal only records the request.
The command acts on it at its own waiting points, where `check` raises
`Stopped`: while a core process runs, and between the pieces of a long copy
or hash. Inside `held` blocks (a step that must finish or be undone as one)
no waiting point raises, and the core processes started there lead process
groups of their own, out of reach of a signal to the command's group. The
first request is raised once; what comes after only repeats it, so no undo
is cut short."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from typing import Iterator, Optional, Tuple

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# The core takes the first three at its own waiting points. SIGQUIT would end
# it at once (and dump its core): its processes ignore it, and are asked to
# stop with SIGTERM instead.
_PASSED_ON = {signal.SIGQUIT: signal.SIGTERM}


class Stopped(KeyboardInterrupt):
    """A command stopped by a signal; `left` says, once the cleanup knows,
    what state the command left."""

    def __init__(self, signum: int, left: Optional[str] = None):
        super().__init__(signum)
        self.signum = signum
        self.left = left

    @property
    def signal_name(self) -> str:
        return signal.Signals(self.signum).name

    @property
    def status(self) -> int:
        # The status of a process ended by the signal, as shells report it.
        return 128 + self.signum


_requested: Optional[int] = None
_raised = False
_taking = 0
_held = 0
# The handlers ours replaced, while ours are installed, and whether an entry
# point installed them for the rest of the process.
_previous: Optional[dict] = None
_for_good = False


def _record(signum: int, _frame) -> None:
    global _requested
    if _requested is None:
        _requested = signum


def _main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def _install() -> None:
    global _previous
    if _previous is not None or not _main_thread():
        return
    _previous = {}
    for sig in SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            _previous[sig] = signal.signal(sig, _record)


def early() -> None:
    """For an entry point, before it loads the rest: records stop requests
    from now on until the process ends, so that taking() takes those
    recorded meanwhile and none ends the process once its answer is out."""
    global _for_good
    _install()
    _for_good = _previous is not None


def answered() -> None:
    """For an entry point whose answer is out: no stop request ends the
    process from here on. The interpreter's exit puts the default handler
    back in place of a Python one, but leaves an ignored signal ignored."""
    if _for_good:
        for sig in _previous or {}:
            signal.signal(sig, signal.SIG_IGN)


@contextmanager
def taking() -> Iterator[None]:
    """Takes the stop signals for the block, in the main thread (only there
    does Python run handlers); a signal ignored at entry stays ignored, and
    the previous handlers come back afterwards (unless an entry point
    installed ours for good)."""
    global _taking, _requested, _raised, _previous
    if _taking or not _main_thread():
        _taking += 1
        try:
            yield
        finally:
            _taking -= 1
        return
    _install()
    _taking = 1
    try:
        yield
    finally:
        if not _for_good:
            for sig, handler in (_previous or {}).items():
                signal.signal(sig, handler)
            _previous = None
        _taking, _requested, _raised = 0, None, False


@contextmanager
def held() -> Iterator[None]:
    """A block that no stop request interrupts: it finishes (or undoes what
    it did), and the request is raised at the next waiting point after it."""
    global _held
    _held += 1
    try:
        yield
    finally:
        _held -= 1


def holding() -> bool:
    """Whether a held block runs."""
    return _held > 0


def passed_on(signum: int) -> int:
    """The signal that asks a child of the command to stop for a request."""
    return _PASSED_ON.get(signum, signum)


def ignored_by_children() -> Tuple[int, ...]:
    """The stop signals a child started now must ignore: those taken here
    that are passed on to it as another."""
    return tuple(sig for sig in _PASSED_ON if signal.getsignal(sig) is _record)


def pending() -> Optional[int]:
    """The signal of a request that the next waiting point raises, None when none would."""
    return _requested if _requested is not None and not _raised and not _held else None


def check() -> None:
    """A waiting point: raises Stopped for a pending request."""
    global _raised
    signum = pending()
    if signum is not None:
        _raised = True
        raise Stopped(signum)
