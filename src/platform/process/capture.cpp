/*
 * Drains two pipes from one thread, so a child blocked on writing one is never left waiting while
 * the other is read. Each pass polls the descriptors still open, reads at most one buffer from
 * each that has an event, and the loop ends once both have reached end of stream.
 */
#include "platform/process/capture.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel_core::process {

Result<Captured> capture_both(fs::Fd out, fs::Fd err, std::uint64_t keep) {
    Captured captured;
    fs::Fd* fds[2] = {&out, &err};
    CapturedStream* streams[2] = {&captured.out, &captured.err};
    char buffer[65536];
    while (out.valid() || err.valid()) {
        pollfd set[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            set[n] = {fds[i]->get(), POLLIN, 0};
            which[n++] = i;
        }
        if (::poll(set, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        for (int k = 0; k < n; ++k) {
            // Not only POLLIN counts: a hang-up may arrive as POLLHUP alone, and it takes the read
            // returning 0 to retire the stream.
            if (set[k].revents == 0) continue;
            int i = which[k];
            ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Error::last_os();
            }
            if (got == 0) {
                *fds[i] = fs::Fd();
                continue;
            }
            CapturedStream& s = *streams[i];
            // With keep 10 and 8 bytes held, a read of 5 appends 2 and still adds 5 to the total.
            std::uint64_t room = s.bytes.size() < keep ? keep - s.bytes.size() : 0;
            s.bytes.append(buffer,
                           static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(got))));
            s.total += static_cast<std::uint64_t>(got);
        }
    }
    return captured;
}

}  // namespace vostrel_core::process
