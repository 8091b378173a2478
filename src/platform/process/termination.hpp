// The signals that ask a command to stop (SIGINT, SIGTERM, SIGHUP), held
// back while the command owns children and staging that must go first. The
// command takes them at its own waiting points, cleans up as its errors
// unwind, and ends with status 128 + the signal's number.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace vostrel_core::process {

// Blocks the three signals in the calling thread while it lives; threads
// started meanwhile inherit the mask. On drop the previous mask returns,
// and a signal still pending then acts as it would have.
class TerminationHold {
public:
    TerminationHold();
    ~TerminationHold();
    TerminationHold(const TerminationHold&) = delete;
    TerminationHold& operator=(const TerminationHold&) = delete;

private:
    sigset_t previous_;
};

// A command stopped by one of the signals.
class TerminatedError final : public Marker {
public:
    explicit TerminatedError(int signal) : signal(signal) {}
    std::string text() const override { return "stopped by signal " + std::to_string(signal); }
    int exit_status() const { return 128 + signal; }
    int signal;
};

// Waits up to `timeout` for one of the signals and takes it: its marker
// error, or success when none came. Without a hold it is a plain sleep, and
// the signals act as usual.
Status wait_for_termination(std::chrono::nanoseconds timeout);

// The same without waiting.
Status check_termination();

}  // namespace vostrel_core::process
