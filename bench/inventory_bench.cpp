// Inventory scan throughput (images per second) with 1 and 8 workers against
// the NumPy + Pillow oracle in its directory mode, over the same images.
// Usage: inventory_bench PYTHON ORACLE [COUNT]; PYTHON needs Pillow and NumPy.
// COUNT (default 2000) images of 640 x 480, half JPEG and half PNG, are made
// in a temporary directory with Pillow and removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
    d = root / ("train" if i % 5 else "val") / f"class{i % 10}"
    d.mkdir(parents=True, exist_ok=True)
    noise = rng.integers(0, 64, (480, 640, 3), dtype=np.uint8)
    px = ((base + i * 3) % 192 + noise).clip(0, 255).astype(np.uint8)
    img = Image.fromarray(px, "RGB")
    if i % 2: img.save(d / f"img{i}.png")
    else: img.save(d / f"img{i}.jpg", quality=90)
)";

double time_scan(const stdfs::path& root, std::size_t threads, int rounds, std::size_t& records) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto inv = snapshot::scan_inventory_for_schema(root, threads, 2);
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (!inv.ok()) {
            std::fprintf(stderr, "scan failed: %s\n", inv.error().render().c_str());
            std::exit(1);
        }
        records = inv->records().size();
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: inventory_bench PYTHON ORACLE [COUNT]\n");
        return 2;
    }
    const std::string python = argv[1];
    const std::string oracle = argv[2];
    const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
    char pattern[] = "/tmp/vostrel-inventory-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const stdfs::path base = pattern;
    const stdfs::path script = base / "make.py";
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kMakeImages, f);
    std::fclose(f);
    const stdfs::path root = base / "ds";
    std::string make = "'" + python + "' '" + script.string() + "' '" + root.string() + "' " + std::to_string(count);
    if (std::system(make.c_str()) != 0) return 1;

    std::size_t records = 0;
    time_scan(root, 8, 1, records);  // warm the page cache
    const double one = time_scan(root, 1, 3, records);
    const double eight = time_scan(root, 8, 3, records);
    std::printf("images %zu (640 x 480, half JPEG, half PNG), best of 3\n", records);
    std::printf("inventory 1 worker:  %.3f s  %.1f images/s\n", one, records / one);
    std::printf("inventory 8 workers: %.3f s  %.1f images/s  speed-up %.2fx\n", eight, records / eight, one / eight);
    std::fflush(stdout);
    std::string bench = "'" + python + "' '" + oracle + "' bench '" + root.string() + "'";
    std::printf("oracle (one process): ");
    std::fflush(stdout);
    int rc = std::system(bench.c_str());
    stdfs::remove_all(base);
    return rc == 0 ? 0 : 1;
}
