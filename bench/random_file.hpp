// Writes benchmark input files of pseudo-random bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// `size` bytes of xorshift output from `seed`; false on any write failure.
inline bool make_random_file(const char* path, std::size_t size, std::uint64_t seed = 0) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // Eight bytes of slack, so that a last partial word is random too.
    std::vector<std::uint8_t> buf(std::min<std::size_t>(size, 1 << 20) + 8);
    std::uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull;
    for (std::size_t done = 0; done < size;) {
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(buf.data() + i, &x, 8);
        }
        std::size_t n = std::min(buf.size() - 8, size - done);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}
