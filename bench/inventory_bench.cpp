// Inventory scan throughput against what a user would write in Python
// (bench/python_loop.py: Pillow decode, imagehash's phash, blake3 of the
// bytes), measured side by side in one run on the same images.
// Usage: inventory_bench PYTHON LOOP_SCRIPT [COUNT] [ROUNDS]
// COUNT (default 2000) images of 640 x 480, half JPEG at quality 90 and half
// PNG, are made with Pillow in a temporary directory and removed afterwards.
// Each round times, per format, one worker, eight workers and the Python
// loop one after another; medians over ROUNDS (default 5) are printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/inventory.hpp"
#include "snapshot/inventory_scan.hpp"

using namespace vostrel_core;
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char* kMakeImages = R"(
import sys, numpy as np
from pathlib import Path
from PIL import Image
root, count = Path(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(7)
base = np.linspace(0, 255, 640, dtype=np.float32)[None, :, None]
for i in range(count):
    kind = "png" if i % 2 else "jpeg"
    d = root / kind / ("train" if i % 5 else "val") / f"class{i % 10}"
    d.mkdir(parents=True, exist_ok=True)
    noise = rng.integers(0, 64, (480, 640, 3), dtype=np.uint8)
    px = ((base + i * 3) % 192 + noise).clip(0, 255).astype(np.uint8)
    img = Image.fromarray(px, "RGB")
    if kind == "png": img.save(d / f"img{i}.png")
    else: img.save(d / f"img{i}.jpg", quality=90)
)";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

double time_scan(const stdfs::path& root, std::size_t threads, std::size_t& records) {
    auto start = Clock::now();
    auto inv = snapshot::scan_inventory_for_schema(root, threads, 2);
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!inv.ok()) {
        std::fprintf(stderr, "scan failed: %s\n", inv.error().render().c_str());
        std::exit(1);
    }
    records = inv->records().size();
    return t;
}

// Seconds the Python loop reports for itself (its start-up excluded).
double time_python(const std::string& python, const std::string& loop, const stdfs::path& root) {
    std::string command = quoted(python) + " " + quoted(loop) + " " + quoted(root.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) std::exit(1);
    char line[256] = {};
    unsigned long count = 0;
    double seconds = 0;
    bool parsed = std::fgets(line, sizeof line, pipe) && std::sscanf(line, "%lu images %lf s", &count, &seconds) == 2;
    if (::pclose(pipe) != 0 || !parsed) {
        std::fprintf(stderr, "python loop failed: %s\n", line);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inventory_bench PYTHON LOOP_SCRIPT [COUNT] [ROUNDS]\n");
        return 2;
    }
    const std::string python = argv[1];
    const std::string loop = argv[2];
    const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    char pattern[] = "/tmp/vostrel-inventory-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const stdfs::path base = pattern;
    const stdfs::path script = base / "make.py";
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kMakeImages, f);
    std::fclose(f);
    const stdfs::path root = base / "ds";
    std::string make =
        quoted(python) + " " + quoted(script.string()) + " " + quoted(root.string()) + " " + std::to_string(count);
    if (std::system(make.c_str()) != 0) return 1;

    std::printf("%zu images of 640 x 480, half JPEG (quality 90), half PNG; medians of %d rounds\n", count, rounds);
    for (const char* kind : {"jpeg", "png"}) {
        const stdfs::path dir = root / kind;
        std::size_t records = 0;
        time_scan(dir, 8, records);  // warm the page cache
        std::vector<double> one, eight, py;
        for (int r = 0; r < rounds; ++r) {
            one.push_back(time_scan(dir, 1, records));
            eight.push_back(time_scan(dir, 8, records));
            py.push_back(time_python(python, loop, dir));
        }
        const double n = static_cast<double>(records);
        const double m1 = median(one), m8 = median(eight), mp = median(py);
        std::printf(
            "%-4s %zu images: 1 worker %.1f/s, 8 workers %.1f/s (%.2fx of 1), python loop %.1f/s; "
            "1 worker is %.2fx the python loop\n",
            kind, records, n / m1, n / m8, m1 / m8, n / mp, mp / m1);
    }
    stdfs::remove_all(base);
    return 0;
}
