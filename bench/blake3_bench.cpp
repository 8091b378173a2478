// Single-thread BLAKE3 throughput against `b3sum --num-threads 1 --no-mmap`.
// Usage: blake3_bench [FILE]. Without FILE a 1 GiB file is made in /tmp and
// removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "random_file.hpp"
#include "platform/hash/blake3.hpp"

using namespace vostrel_core;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the hex digest, or an empty string on a read failure.
std::string hash_file(const std::string& path, std::size_t buf_size, std::size_t& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::vector<std::uint8_t> buf(buf_size);
    blake3::Hasher h;
    bytes = 0;
    for (;;) {
        // A read may return fewer bytes than the buffer holds, so the loop hashes just the n bytes
        // delivered and ends when read returns 0 at end of file.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
        bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return h.finalize_hex();
}

// Runs b3sum through the shell and returns the first line of its output without the line ending.
// The digest is 64 hex digits, so it fits the 128-byte buffer. If the command prints nothing, the
// result is empty and main reports a mismatch.
std::string run_b3sum(const std::string& path) {
    std::string cmd = "b3sum --num-threads 1 --no-mmap --no-names '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[128] = {};
    std::string out = fgets(line, sizeof line, p) ? std::string(line) : std::string();
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    constexpr std::size_t kSize = std::size_t{1} << 30;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    std::string path;
    bool made = false;
    if (argc > 1) {
        path = argv[1];
    } else {
        path = "/tmp/blake3_bench_" + std::to_string(::getpid()) + ".bin";
        std::printf("creating %s (1 GiB)\n", path.c_str());
        if (!make_random_file(path.c_str(), kSize)) {
            std::fprintf(stderr, "cannot create %s\n", path.c_str());
            return 1;
        }
        made = true;
    }

    // One warm-up pass brings the file into the page cache for both tools.
    std::size_t bytes = 0;
    // The warm-up digest is kept as the one compared with b3sum at the end. An empty file still
    // has a digest, so an empty string here can mean nothing but a failure.
    std::string ours = hash_file(path, 1 << 20, bytes);
    if (ours.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::printf("kernel: %s\n", blake3::detail::backend_name(blake3::detail::active_backend()));

    constexpr int kRuns = 3;
    // Start values far above any real run time, so the first run replaces them.
    double best_ours_64k = 1e30, best_ours_1m = 1e30, best_ref = 1e30;
    std::string ref;
    // The three measurements take turns within each run, so a slow spell of the machine does not
    // fall on one of them alone. The fastest time of each is kept.
    for (int run = 0; run < kRuns; ++run) {
        auto t = Clock::now();
        hash_file(path, 64 * 1024, bytes);
        best_ours_64k = std::min(best_ours_64k, seconds_since(t));
        t = Clock::now();
        hash_file(path, 1 << 20, bytes);
        best_ours_1m = std::min(best_ours_1m, seconds_since(t));
        t = Clock::now();
        // This time covers the start of the shell and of b3sum as well as the hashing, whereas our
        // own passes run inside this process.
        ref = run_b3sum(path);
        best_ref = std::min(best_ref, seconds_since(t));
    }
    if (made) std::remove(path.c_str());

    // hash_file resets the count on each call, so bytes is the size of one pass. A file of 1 GiB
    // hashed in 0.5 s gives 2.0 GiB/s.
    double gib = static_cast<double>(bytes) / kGiB;
    double ours_64k = gib / best_ours_64k, ours_1m = gib / best_ours_1m, b3 = gib / best_ref;
    std::printf("digest ours  : %s\n", ours.c_str());
    std::printf("digest b3sum : %s%s\n", ref.c_str(), ref == ours ? "" : "  (MISMATCH)");
    std::printf("ours, 64 KiB reads : %.3f GiB/s\n", ours_64k);
    std::printf("ours, 1 MiB reads  : %.3f GiB/s\n", ours_1m);
    std::printf("b3sum (1 thread)   : %.3f GiB/s\n", b3);
    std::printf("ratio (best ours / b3sum): %.3f\n", std::max(ours_64k, ours_1m) / b3);
    // A digest mismatch fails the run, so speed figures for a wrong hash do not pass unnoticed.
    return ref == ours ? 0 : 1;
}
