// Snapshot throughput with 1 and 8 hashing workers against
// `b3sum --num-threads 1` over the same files, page cache warm for both.
// Usage: snapshot_bench [FILES [TOTAL_MIB]]; defaults 2000 files, 1024 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "random_file.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"

using namespace vostrel_core;
using vostrel_core::snapshot::create_snapshot;
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Measures how fast a dataset snapshot is taken with one and with eight workers, and how that
// compares with b3sum. The main routine fills a temporary tree with files and writes their paths
// to a list, which feeds b3sum, while the snapshot walks the tree's root itself. One discarded
// snapshot comes first so that the timed rounds all find the files cached. Each timing helper
// returns its best round, and any failure there ends the process.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_snapshot(const stdfs::path& root, const stdfs::path& out, unsigned threads, int rounds) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto m = create_snapshot(root, out, threads);
        double t = seconds_since(start);
        if (!m.ok()) {
            std::fprintf(stderr, "snapshot failed: %s\n", m.error().render().c_str());
            std::exit(1);
        }
        best = std::min(best, t);
    }
    return best;
}

// The list reaches xargs on standard input with NUL separators, which is why the command needs -0.
// With mmap true the command leaves b3sum to its default way of reading; with false it adds
// --no-mmap.
double time_b3sum(const stdfs::path& list, int rounds, bool mmap) {
    std::string cmd = std::string("xargs -0 b3sum --num-threads 1") + (mmap ? "" : " --no-mmap") + " < '" +
                      list.string() + "' > /dev/null";
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "b3sum failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const std::size_t total_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::size_t total = total_mib << 20;
    char pattern[] = "/tmp/vostrel-snapshot-bench-XXXXXX";
    // Replaces the X characters in the array itself, so the pattern must be a writable array and
    // the base path is taken only afterwards.
    if (::mkdtemp(pattern) == nullptr) return 1;
    const stdfs::path base = pattern;
    const stdfs::path root = base / "ds";
    std::string list;
    for (std::size_t i = 0; i < files; ++i) {
        stdfs::path dir = root / ("d" + std::to_string(i % 20));
        stdfs::create_directories(dir);
        // Sizes vary around the mean so chunk boundaries differ file to file.
        std::size_t size = total / files + (i % 7) * 4099 - 3 * 4099;
        stdfs::path file = dir / ("f" + std::to_string(i) + ".bin");
        if (!make_random_file(file.c_str(), size, i)) return 1;
        list += file.string();
        list.push_back('\0');
    }
    const stdfs::path list_path = base / "files.lst";
    {
        int fd = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) return 1;
        ::close(fd);
    }
    // Rates use the requested total, not the sum of the sizes written. The offsets cancel over
    // every seven files, so the two stay close: with the defaults the files come out 22,319 bytes
    // short of 1 GiB.
    const double gib = static_cast<double>(total) / (1 << 30);
    // The manifest lies beside the ds directory, not inside it, so a later snapshot does not pick
    // up an earlier one's output.
    const stdfs::path out = base / "manifest.json";
    time_snapshot(root, out, 8, 1);  // warm the page cache
    const int rounds = 5;
    double b3 = time_b3sum(list_path, rounds, true);
    double b3_read = time_b3sum(list_path, rounds, false);
    double one = time_snapshot(root, out, 1, rounds);
    double eight = time_snapshot(root, out, 8, rounds);
    std::printf("files %zu, %.2f GiB, best of %d\n", files, gib, rounds);
    std::printf("b3sum --num-threads 1: %.3f s  %.2f GiB/s\n", b3, gib / b3);
    std::printf("b3sum --no-mmap:       %.3f s  %.2f GiB/s\n", b3_read, gib / b3_read);
    std::printf("snapshot 1 worker:     %.3f s  %.2f GiB/s  ratio to b3sum %.2f (to --no-mmap %.2f)\n", one, gib / one,
                b3 / one, b3_read / one);
    // Dividing by 8 gives each worker's share: if b3sum takes 0.8 s and eight workers 0.1 s, the
    // last figure is 1.00, perfect scaling at b3sum's speed.
    std::printf("snapshot 8 workers:    %.3f s  %.2f GiB/s  speed-up %.2fx, per worker vs b3sum %.2f\n", eight,
                gib / eight, one / eight, b3 / eight / 8);
    stdfs::remove_all(base);
    return 0;
}
