// Bounded, deadline-aware transfers over a child's pipes. Each transfer
// polls its descriptor in short slices and gives up once its stop time has
// passed, so a pipe held open by some other process can never block it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::process {

using Clock = std::chrono::steady_clock;

// A stop time that one thread may move earlier while transfers watch it.
class StopTime {
public:
    explicit StopTime(Clock::time_point at) : at_(at.time_since_epoch().count()) {}
    Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire))); }
    // Never moves the stop time later.
    void bring_forward(Clock::time_point at);
    bool passed() const { return Clock::now() >= get(); }

private:
    std::atomic<Clock::rep> at_;
};

struct BoundedRead {
    std::string bytes;      // at most bound + 1 bytes
    bool exceeded = false;  // more than the bound arrived
    bool stopped = false;   // the stop time passed before the end of the stream
};

// Reads until end of stream, more than `bound` bytes, or the stop time;
// closes the descriptor before it returns.
Result<BoundedRead> read_until(fs::Fd fd, std::uint64_t bound, const StopTime& stop);

// Writes all bytes, then closes the descriptor. A reader that went away is
// EPIPE (never a signal); the stop time passing first is ETIMEDOUT.
Status write_until(fs::Fd fd, std::string_view bytes, const StopTime& stop);

}  // namespace vostrel_core::process
