// Matching of two 100,000-sample inventories: 98% unchanged paths, 1% moved
// (same bytes, new path), 1% near-duplicates (new bytes and path, perceptual
// hash within the threshold).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "review.hpp"

using namespace vostrel_core;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
    const unsigned threshold = 6;
    std::mt19937_64 rng(42);
    struct Owned {
        std::string path, content, phash;
    };
    auto hex = [](std::uint64_t v) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
        return std::string(buf);
    };
    std::vector<Owned> base, cand;
    base.reserve(n);
    cand.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t h = rng();
        base.push_back({"train/l" + std::to_string(i % 10) + "/" + std::to_string(i) + ".png", "c" + std::to_string(i), hex(h)});
        Owned c = base.back();
        if (i % 100 == 1) {
            c.path = "val/moved/" + std::to_string(i) + ".png";
        } else if (i % 100 == 2) {
            c.path = "val/near/" + std::to_string(i) + ".png";
            c.content = "n" + std::to_string(i);
            c.phash = hex(h ^ (1ull << (rng() % 64)) ^ (1ull << (rng() % 64)));
        }
        cand.push_back(std::move(c));
    }
    std::vector<review::MatchRecord> vb, vc;
    for (const auto& o : base) vb.push_back({o.path, o.content, o.phash});
    for (const auto& o : cand) vc.push_back({o.path, o.content, o.phash});

    auto t0 = std::chrono::steady_clock::now();
    auto outcome = review::match_samples(vb, vc, threshold);
    auto t1 = std::chrono::steady_clock::now();
    if (!outcome.ok()) {
        std::fprintf(stderr, "%s\n", outcome.error().render().c_str());
        return 1;
    }
    std::size_t perceptual = 0, content = 0;
    for (const auto& m : outcome->matches) {
        perceptual += m.method == review::MatchMethod::Perceptual;
        content += m.method == review::MatchMethod::Content;
    }
    const std::size_t queries = n / 100;
    std::printf("samples per side %zu, matches %zu (content %zu, perceptual %zu)\n", n, outcome->matches.size(),
                content, perceptual);
    std::printf("matching %.1f ms, distance evaluations %llu (%.1f per perceptual query, %.4f per sample)\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                static_cast<unsigned long long>(outcome->distance_evaluations),
                static_cast<double>(outcome->distance_evaluations) / static_cast<double>(queries),
                static_cast<double>(outcome->distance_evaluations) / static_cast<double>(n));
    return 0;
}
