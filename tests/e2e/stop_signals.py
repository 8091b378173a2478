"""The stop signals that the tests and the crash trials send to what they
start, taken there as from a terminal."""

import signal

# The control plane's stop requests: Ctrl-C, SIGTERM, a hang-up, Ctrl-\.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def take_stop_signals():
    """Puts back to its default each stop signal this process inherited as
    ignored. Started in the background (`scripts/test &`, nohup, a service
    that ignores SIGHUP), it would pass them on ignored to every command it
    starts, which then rightly keeps them ignored and goes on."""
    for sig in STOP_SIGNALS:
        if signal.getsignal(sig) is signal.SIG_IGN:
            signal.signal(sig, signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL)
