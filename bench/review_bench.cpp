// Review of two synthetic 100,000-sample inventories: 98% unchanged paths,
// 1% moved (same bytes, new path), 1% near-duplicates (new bytes and path,
// perceptual hash within the threshold).
//
// Usage: review_bench [COUNT] [whole|prepare|load|phases|spread] [PYTHON]
//   whole  (default) runs create_review on the two inventory files only, so
//          that /usr/bin/time -v reports the review's own peak memory;
//   load    times load_inventory of the two files (reading speed) and, given
//           PYTHON as a third argument, Python's json.loads on the same text;
//   prepare only writes the two inventory files (the baseline of the peak);
//   spread matches n vs n random-like hashes only (no inventories);
//   phases times loading, matching, build_report, serialising, re-reading and
//          publishing one after another, and the distance evaluations.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "snapshot/inventory.hpp"
#include "snapshot/inventory_scan.hpp"
#include "platform/fs/atomic.hpp"
#include "review/report.hpp"
#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

using namespace vostrel_core;
namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Builds two synthetic inventories from a fixed random seed, writes them to a temporary directory
// and then measures one part of the work, chosen by the mode. The files are the only link between
// building and measuring: each mode reads them back from disk, as a real run would. The spread
// mode is the exception, as it matches hashes in memory and returns before any file is made. The
// other modes share a status variable and fall through to the removal of the directory at the end.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Pads with zeros to the given width, so hex(255, 16) gives 00000000000000ff. The buffer holds 16
// digits and the terminator, the most a 64-bit value needs.
std::string hex(std::uint64_t v, int digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string content_hash(std::uint64_t seed) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += hex(seed * 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(i), 16);
    return out;
}

// Label, split and logical path are parsed from the path, so they agree with it. The path must
// follow the image folder layout, because the parse result is used without a check. Size,
// dimensions and time are the same for every record, which leaves path and hashes as the
// differences between samples.
snapshot::InventoryRecord record(const std::string& path, const std::string& hash, const std::string& phash,
                                 const snapshot::SharedText& snapshot) {
    auto parsed = snapshot::parse_imagefolder_path(path).value();
    snapshot::InventoryRecord r;
    r.channels = 3;
    r.content_hash = hash;
    r.height = 480;
    r.label = parsed.label;
    r.logical_path = parsed.logical_path;
    r.media_format = "PNG";
    r.mtime_ns = 1700000000000000000;
    r.perceptual_hash = phash;
    r.relative_path = path;
    r.size = 40000;
    r.snapshot = snapshot;
    r.split = parsed.split;
    r.width = 640;
    return r;
}

// Sorts the records by path first and derives the file list from them afterwards, so both lists
// have the same order. The count is taken before the records are moved away, as a moved-from
// vector cannot be relied on for its size. An inventory that is refused ends the program.
snapshot::DatasetInventory make_inventory(const std::string& root, std::vector<snapshot::InventoryRecord> records) {
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    std::vector<snapshot::FileRecord> files;
    files.reserve(records.size());
    for (const auto& r : records) files.push_back({r.content_hash, r.relative_path, r.size});
    const std::size_t n = records.size();
    auto made = snapshot::DatasetInventory::from_parts_v2(std::make_shared<const std::string>(root), std::move(files),
                                                          std::move(records), {}, {}, n);
    if (!made.ok()) {
        std::fprintf(stderr, "%s\n", made.error().render().c_str());
        std::exit(1);
    }
    return std::move(made).value();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::string mode = argc > 2 ? argv[2] : "whole";
    const bool phases = mode == "phases";
    const unsigned threshold = 6;

    if (mode == "spread") {
        // Matching alone over random-like hashes, so that every sample reaches
        // the perceptual pass: n baseline and n candidate hashes, 1% of the
        // candidates a few bits from a baseline hash.
        std::mt19937_64 rng(42);
        // Four strings per sample: baseline path at 4i, its hash at 4i + 1, candidate path at 4i +
        // 2 and its hash at 4i + 3. The match records are built after the vector is full, because
        // they hold views into its strings, which growth could move.
        std::vector<std::string> texts;
        texts.reserve(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = rng();
            std::uint64_t near = i % 100 == 0 ? h : rng();
            // Four random bits are flipped, and a bit drawn twice flips back. The distance is
            // therefore 4, 2 or 0, within the threshold of 6.
            if (i % 100 == 0)
                for (int k = 0; k < 4; ++k) near ^= 1ull << (rng() % 64);
            texts.push_back("train/b/" + std::to_string(i) + ".png");
            texts.push_back(hex(h, 16));
            texts.push_back("train/c/" + std::to_string(i) + ".png");
            texts.push_back(hex(near, 16));
        }
        std::vector<review::MatchRecord> vb, vc;
        for (std::size_t i = 0; i < n; ++i) {
            vb.push_back({texts[4 * i], texts[4 * i], std::string_view(texts[4 * i + 1])});
            vc.push_back({texts[4 * i + 2], texts[4 * i + 2], std::string_view(texts[4 * i + 3])});
        }
        auto t0 = Clock::now();
        auto outcome = review::match_samples(vb, vc, threshold).value();
        std::printf(
            "spread hashes %zu vs %zu, threshold %u: matching %.1f ms, %zu matches, %llu distance evaluations\n", n, n,
            threshold, ms_since(t0), outcome.matches.size(),
            static_cast<unsigned long long>(outcome.distance_evaluations));
        return 0;
    }

    // The process id in the name keeps runs at the same time apart.
    const stdfs::path dir = stdfs::temp_directory_path() / ("review-bench-" + std::to_string(getpid()));
    stdfs::create_directories(dir);
    {
        // A fixed seed gives the same inventories on every run with the same count, so timings can
        // be compared.
        std::mt19937_64 rng(42);
        auto snapshot = std::make_shared<const std::string>("snap_bench");
        std::vector<snapshot::InventoryRecord> base, cand;
        base.reserve(n);
        cand.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = rng();
            const std::string path = "train/l" + std::to_string(i % 10) + "/" + std::to_string(i) + ".png";
            base.push_back(record(path, content_hash(i), hex(h, 16), snapshot));
            // A moved sample keeps content hash and perceptual hash and changes only its path.
            if (i % 100 == 1) {
                cand.push_back(
                    record("val/moved/" + std::to_string(i) + ".png", content_hash(i), hex(h, 16), snapshot));
            } else if (i % 100 == 2) {
                // Two flips give a distance of 2, or 0 if both draws hit the same bit. The content
                // seed i + n lies beyond the baseline seeds 0 to n - 1, so the content matches no
                // baseline sample: with n = 100000, sample 2 uses seed 100002.
                const std::uint64_t near = h ^ (1ull << (rng() % 64)) ^ (1ull << (rng() % 64));
                cand.push_back(
                    record("val/near/" + std::to_string(i) + ".png", content_hash(i + n), hex(near, 16), snapshot));
            } else {
                cand.push_back(base.back());
            }
        }
        auto write = [&](const char* name, std::vector<snapshot::InventoryRecord> records) {
            auto text = make_inventory((dir / name).string(), std::move(records)).to_json();
            if (!text.ok() || !vostrel_core::fs::save_file_atomically(dir / name, *text, "inventory").ok())
                std::exit(1);
        };
        // The record lists are moved into the writer and freed there, so they take no memory while
        // the modes below are measured.
        write("before.json", std::move(base));
        write("after.json", std::move(cand));
    }
    // create_review gets its inputs with this prefix, while load_inventory is given the plain
    // path.
    const std::string before = "inventory:" + (dir / "before.json").string();
    const std::string after = "inventory:" + (dir / "after.json").string();
    const stdfs::path output = dir / "report.json";

    int status = 0;
    if (mode == "load") {
        // Reading speed of the inventory documents alone.
        const auto bytes = stdfs::file_size(dir / "before.json") + stdfs::file_size(dir / "after.json");
        double best = 1e30;
        for (int round = 0; round < 3; ++round) {
            auto t0 = Clock::now();
            auto b = snapshot::load_inventory(dir / "before.json");
            auto c = snapshot::load_inventory(dir / "after.json");
            if (!b.ok() || !c.ok()) std::exit(1);
            best = std::min(best, ms_since(t0));
        }
        // Bytes divided by 1e3 and by milliseconds give millions of bytes per second: 50,000,000
        // bytes in 100 ms make 500 MB/s.
        std::printf("load of two inventories (%llu bytes): %.1f ms, %.1f MB/s (best of 3)\n",
                    static_cast<unsigned long long>(bytes), best, static_cast<double>(bytes) / 1e3 / best);
        if (argc > 3) {
            // Python's json module on the same files: parsing only, no checks.
            const std::string script =
                "import json,sys,time\n"
                "paths=sys.argv[1:]\n"
                "texts=[open(p,encoding='utf-8').read() for p in paths]\n"
                "size=sum(len(t.encode()) for t in texts)\n"
                "best=1e30\n"
                "for _ in range(3):\n"
                "    t=time.perf_counter()\n"
                "    for x in texts: json.loads(x)\n"
                "    best=min(best,time.perf_counter()-t)\n"
                "print(f'python json.loads of the same text: {best*1e3:.1f} ms, {size/1e6/best:.1f} MB/s (best of 3)')\n";
            const stdfs::path py = dir / "json_speed.py";
            if (auto saved = vostrel_core::fs::save_file_atomically(py, script, "script"); !saved.ok()) std::exit(1);
            const std::string command = "'" + std::string(argv[3]) + "' '" + py.string() + "' '" +
                                        (dir / "before.json").string() + "' '" + (dir / "after.json").string() + "'";
            // Our buffered line must go out before the child process writes to the same stdout, or
            // the two lines could appear in the wrong order.
            std::fflush(stdout);
            if (std::system(command.c_str()) != 0) status = 1;
        }
    } else if (mode == "prepare") {
        std::printf("inventories written: %llu + %llu bytes\n",
                    static_cast<unsigned long long>(stdfs::file_size(dir / "before.json")),
                    static_cast<unsigned long long>(stdfs::file_size(dir / "after.json")));
    } else if (!phases) {
        auto t0 = Clock::now();
        // Only the call itself is timed, and it includes loading both inventories from their files
        // and producing the report.
        auto artifact = review::create_review(before, after, output, 1, threshold);
        const double total = ms_since(t0);
        if (!artifact.ok()) {
            std::fprintf(stderr, "%s\n", artifact.error().render().c_str());
            status = 1;
        } else {
            std::printf("whole review of %zu + %zu samples: %.1f ms, report %llu bytes, %llu findings, status %s\n", n,
                        n, total, static_cast<unsigned long long>(artifact->bytes),
                        static_cast<unsigned long long>(artifact->findings), artifact->status.c_str());
        }
    } else {
        auto t0 = Clock::now();
        auto b = snapshot::load_inventory(dir / "before.json").value();
        auto c = snapshot::load_inventory(dir / "after.json").value();
        const double load = ms_since(t0);

        t0 = Clock::now();
        // Matching runs here on its own to get its time and the distance count. Its outcome is not
        // handed to build_report, which starts from the inventories.
        auto vb = review::match_view(b.records());
        auto vc = review::match_view(c.records());
        auto outcome = review::match_samples(vb, vc, threshold).value();
        const double match = ms_since(t0);

        t0 = Clock::now();
        json::Value value = review::build_report(b, c, threshold).value();
        const double build = ms_since(t0);
        t0 = Clock::now();
        std::string bytes = review::to_report_text(value);
        // Dropping the tree here counts its release as part of serialising and frees its memory
        // before the report text is parsed again.
        value = json::Value();
        const double serialise = ms_since(t0);
        t0 = Clock::now();
        const bool valid = review::ReviewReport::from_json(bytes).ok();
        const double reread = ms_since(t0);
        t0 = Clock::now();
        const bool written = vostrel_core::fs::save_file_atomically(output, bytes, "review report").ok();
        const double publish = ms_since(t0);

        std::size_t perceptual = 0, content = 0;
        for (const auto& m : outcome.matches) {
            // Each comparison adds 0 or 1, so the two sums count the matches by method.
            perceptual += m.method == review::MatchMethod::Perceptual;
            content += m.method == review::MatchMethod::Content;
        }
        // The time for matching alone is not added, because the shares printed below treat it as a
        // part of build_report.
        const double review_total = build + serialise + reread + publish;
        std::printf("samples per side %zu, matches %zu (content %zu, perceptual %zu), report valid %d written %d\n", n,
                    outcome.matches.size(), content, perceptual, valid, written);
        std::printf(
            "load inventories %.1f ms; build_report %.1f ms (matching alone %.1f ms); serialise %.1f ms; "
            "re-read %.1f ms; publish %.1f ms\n",
            load, build, match, serialise, reread, publish);
        std::printf("matching share: %.1f%% of the review after loading, %.1f%% including loading\n",
                    100.0 * match / review_total, 100.0 * match / (review_total + load));
        // One sample in a hundred was made a near-duplicate, so n / 100 stands for the number of
        // perceptual queries: 1000 for 100000 samples.
        std::printf("distance evaluations %llu: %.2f per sample, %.1f per perceptual query\n",
                    static_cast<unsigned long long>(outcome.distance_evaluations),
                    static_cast<double>(outcome.distance_evaluations) / static_cast<double>(n),
                    static_cast<double>(outcome.distance_evaluations) / static_cast<double>(n / 100));
    }
    std::error_code ec;
    // With an error code the removal does not throw on a file system error, so a failed clean-up
    // leaves the exit status as it was.
    stdfs::remove_all(dir, ec);
    return status;
}
