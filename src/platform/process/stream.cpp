/*
 * Moves bytes through a pipe by alternating a short poll with one non-blocking read or write. The
 * stop time is an atomic that is loaded again before each poll, which is how a change made by
 * another thread reaches a transfer already under way. Both transfers own their descriptor and use
 * the same wait; the writing one also holds back SIGPIPE for its whole duration.
 */
#include "platform/process/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vostrel_core::process {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(20);

// Milliseconds to wait in one poll: at most one slice, never past the stop.
int slice_ms(const StopTime& stop) {
    // The cast drops fractions: with 0.4 ms left this gives 0, so poll returns at once and the
    // caller loops until the stop has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop.get() - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kSlice)).count());
}

// Without O_NONBLOCK, a write larger than the pipe's free space would block past the stop time
// even after poll reported it ready.
Status set_non_blocking(const fs::Fd& fd) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::last_os();
    return {};
}

// Waits for the descriptor to be ready; false when the stop time passed.
Result<bool> wait_ready(const fs::Fd& fd, short events, const StopTime& stop) {
    for (;;) {
        // Checked before polling, so once the stop has passed even data already waiting is left
        // unread.
        if (stop.passed()) return false;
        pollfd p{fd.get(), events, 0};
        int rc = ::poll(&p, 1, slice_ms(stop));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (rc > 0) return true;
    }
}

// Blocks SIGPIPE for the calling thread while it lives, and drops a SIGPIPE
// raised meanwhile, so a write to a closed pipe is only EPIPE.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        timespec zero{0, 0};
        // The pending signal must be taken before the old mask returns, or it would be delivered
        // at that moment.
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_, old_;
};

}  // namespace

void StopTime::bring_forward(Clock::time_point at) {
    Clock::rep wanted = at.time_since_epoch().count();
    Clock::rep current = at_.load(std::memory_order_acquire);
    // A failed exchange reloads current, so the loop ends as soon as another thread has stored an
    // equal or earlier time.
    while (wanted < current && !at_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
    }
}

Result<BoundedRead> read_until(fs::Fd fd, std::uint64_t bound, const StopTime& stop) {
    TRY(set_non_blocking(fd));
    BoundedRead out;
    // One byte past the bound tells a full stream from an overlong one: with bound 10, an eleventh
    // byte sets exceeded. The largest bound stays as it is, since adding 1 would wrap to 0.
    const std::uint64_t cap = bound == UINT64_MAX ? bound : bound + 1;
    char buffer[65536];
    while (out.bytes.size() < cap) {
        if (!TRY(wait_ready(fd, POLLIN, stop))) {
            out.stopped = true;
            break;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.bytes.size()));
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error::last_os();
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out.exceeded = out.bytes.size() > bound;
    TRY(fd.close());
    return out;
}

Status write_until(fs::Fd fd, std::string_view bytes, const StopTime& stop) {
    SigpipeBlock block;
    TRY(set_non_blocking(fd));
    while (!bytes.empty()) {
        if (!TRY(wait_ready(fd, POLLOUT, stop))) return Error::os(ETIMEDOUT);
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Error::last_os();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd.close();
}

}  // namespace vostrel_core::process
