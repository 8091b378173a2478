// The run source fingerprint against `b3sum --num-threads 1 --no-mmap` on
// the same bytes: one 1 GiB file, then 10,000 files of 4 KiB in a directory.
// Usage: run_source_bench [DIR]; the files are made below DIR (default /tmp)
// and removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "random_file.hpp"
#include "run/source.hpp"

using namespace vostrel_core;
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Times the run source fingerprint against the b3sum command over identical files and prints both
// speeds with their ratio. The main routine builds a scratch tree holding one large file and a
// directory of small ones, then hands each case to compare, which alternates the two programs for
// three rounds and keeps the lowest time of each. The files must exist before the first
// comparison, and the tree is removed after the last.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Best of three: our fingerprint and b3sum over the same files.
void compare(const char* label, const stdfs::path& root, const std::string& source, const std::string& b3sum_command,
             double bytes) {
    double ours = 1e30, theirs = 1e30;
    std::string id;
    for (int run = 0; run < 3; ++run) {
        auto t = Clock::now();
        // Hashes in this process, while the b3sum time below also holds the start of a shell and
        // of b3sum itself.
        auto fingerprint = run::fingerprint_run_source(root, source);
        ours = std::min(ours, seconds_since(t));
        if (!fingerprint.ok()) {
            std::fprintf(stderr, "%s: %s\n", label, fingerprint.error().render().c_str());
            std::exit(1);
        }
        id = *fingerprint;
        t = Clock::now();
        if (std::system(b3sum_command.c_str()) != 0) std::fprintf(stderr, "%s: b3sum failed\n", label);
        theirs = std::min(theirs, seconds_since(t));
    }
    const double mib = bytes / (1024.0 * 1024.0);
    // The ratio is their time over ours, so 2.00 means the fingerprint took half as long as b3sum.
    std::printf("%-22s ours %8.3f s (%8.1f MiB/s)   b3sum %8.3f s (%8.1f MiB/s)   ratio %.2f\n", label, ours,
                mib / ours, theirs, mib / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::path("/tmp");
    // The process id in the name keeps two runs below the same base directory apart.
    stdfs::path root = base / ("run_source_bench_" + std::to_string(::getpid()));
    stdfs::create_directories(root / "many");

    constexpr std::size_t kBig = std::size_t{1} << 30;
    if (!make_random_file((root / "big.bin").c_str(), kBig, 1)) return 1;
    constexpr int kFiles = 10000;
    constexpr std::size_t kSmall = 4096;
    for (int i = 0; i < kFiles; ++i)
        if (!make_random_file((root / "many" / ("part-" + std::to_string(i) + ".csv")).c_str(), kSmall, i + 2))
            return 1;

    const std::string dir = "'" + root.string() + "'";
    compare("one 1 GiB file", root, "big.bin", "b3sum --num-threads 1 --no-mmap " + dir + "/big.bin > /dev/null",
            static_cast<double>(kBig));
    // The small files hold 10000 * 4096 = 40,960,000 bytes, about 39 MiB, so the cost of opening
    // files weighs far more here than in the first case.
    compare("10,000 files of 4 KiB", root, "many",
            "cd " + dir + "/many && find . -type f -print0 | xargs -0 b3sum --num-threads 1 --no-mmap > /dev/null",
            static_cast<double>(kFiles) * kSmall);
    stdfs::remove_all(root);
    return 0;
}
