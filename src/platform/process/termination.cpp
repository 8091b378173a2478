/*
 * Keeps the signals blocked so that they stay pending, then takes them synchronously with
 * sigtimedwait, which turns a signal into an error return at a point the caller chose.
 */
#include "platform/process/termination.hpp"

#include <pthread.h>

#include <cerrno>

namespace vostrel_core::process {

namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

TerminationHold::TerminationHold() {
    const sigset_t set = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// Restoring the saved mask, rather than unblocking the three, keeps an outer hold in force.
TerminationHold::~TerminationHold() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Status wait_for_termination(std::chrono::nanoseconds timeout) {
    const sigset_t set = termination_signals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // 1.5 s becomes 1 s and 500000000 ns, as the nanosecond part must stay below one second.
    const timespec wait{static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
    // An interruption by some other signal only shortens the wait.
    const int taken = ::sigtimedwait(&set, nullptr, &wait);
    if (taken > 0) return Error::marker(TerminatedError(taken));
    return {};
}

Status check_termination() { return wait_for_termination(std::chrono::nanoseconds(0)); }

}  // namespace vostrel_core::process
