#include "review/matching.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrel_core::review {

std::string_view method_text(MatchMethod method) {
    switch (method) {
        case MatchMethod::Path: return "path";
        case MatchMethod::Content: return "content";
        case MatchMethod::Perceptual: return "perceptual";
    }
    return "path";
}

std::optional<std::uint64_t> usable_phash(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value >> 60) return std::nullopt;
        value = (value << 4) | d;
    }
    return value;
}

namespace {

unsigned hamming(std::uint64_t a, std::uint64_t b) { return static_cast<unsigned>(std::popcount(a ^ b)); }

// BK-tree over 64-bit hashes; candidates with equal hashes share a node.
class PhashTree {
public:
    void insert(std::uint64_t hash, std::uint32_t index) {
        if (nodes_.empty()) {
            nodes_.push_back(PhashNode{hash, {index}, {}});
            return;
        }
        std::uint32_t at = 0;
        for (;;) {
            PhashNode& node = nodes_[at];
            if (node.hash == hash) {
                node.indices.push_back(index);
                return;
            }
            auto d = static_cast<std::uint8_t>(hamming(node.hash, hash));
            auto it = std::lower_bound(node.children.begin(), node.children.end(), d,
                                       [](const auto& child, std::uint8_t v) { return child.first < v; });
            if (it != node.children.end() && it->first == d) {
                at = it->second;
                continue;
            }
            auto fresh = static_cast<std::uint32_t>(nodes_.size());
            node.children.insert(it, {d, fresh});
            nodes_.push_back(PhashNode{hash, {index}, {}});
            return;
        }
    }

    // Calls found(distance, candidate index) for every candidate within
    // threshold; stops at the first false.
    template <class F>
    bool search(std::uint64_t hash, unsigned threshold, std::uint64_t& evaluations, F&& found) const {
        if (nodes_.empty()) return true;
        stack_.clear();
        stack_.push_back(0);
        while (!stack_.empty()) {
            const PhashNode& node = nodes_[stack_.back()];
            stack_.pop_back();
            unsigned d = hamming(node.hash, hash);
            ++evaluations;
            if (d <= threshold)
                for (std::uint32_t index : node.indices)
                    if (!found(d, index)) return false;
            unsigned lo = d > threshold ? d - threshold : 0;
            unsigned hi = std::min(d + threshold, kMaxPhashThreshold);
            for (const auto& [cd, child] : node.children)
                if (cd >= lo && cd <= hi) stack_.push_back(child);
        }
        return true;
    }

private:
    struct PhashNode {
        std::uint64_t hash;
        std::vector<std::uint32_t> indices;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // by distance
    };
    std::vector<PhashNode> nodes_;
    mutable std::vector<std::uint32_t> stack_;
};

struct PerceptualPair {
    std::uint32_t distance;
    std::uint32_t baseline;
    std::uint32_t candidate;
};

}  // namespace

Result<MatchOutcome> match_samples(std::span<const MatchRecord> baseline, std::span<const MatchRecord> candidate,
                                   unsigned threshold) {
    MatchOutcome out;
    out.baseline_matched.assign(baseline.size(), false);
    out.candidate_matched.assign(candidate.size(), false);
    auto& bflag = out.baseline_matched;
    auto& cflag = out.candidate_matched;

    // Path pass.
    std::unordered_map<std::string_view, std::size_t> by_path;
    by_path.reserve(candidate.size());
    for (std::size_t i = 0; i < candidate.size(); ++i) by_path.emplace(candidate[i].relative_path, i);
    for (std::size_t b = 0; b < baseline.size(); ++b) {
        auto it = by_path.find(baseline[b].relative_path);
        if (it == by_path.end()) continue;
        std::size_t c = it->second;
        bflag[b] = cflag[c] = true;
        std::optional<std::uint32_t> distance;
        auto hb = usable_phash(baseline[b].perceptual_hash);
        auto hc = usable_phash(candidate[c].perceptual_hash);
        if (hb && hc) distance = hamming(*hb, *hc);
        out.matches.push_back(Match{b, c, MatchMethod::Path, distance});
    }

    // Content pass: the i-th unmatched baseline of a hash pairs with the
    // i-th unmatched candidate of that hash.
    std::unordered_map<std::string_view, std::vector<std::size_t>> candidate_groups;
    for (std::size_t c = 0; c < candidate.size(); ++c)
        if (!cflag[c]) candidate_groups[candidate[c].content_hash].push_back(c);
    std::unordered_map<std::string_view, std::size_t> taken;
    for (std::size_t b = 0; b < baseline.size(); ++b) {
        if (bflag[b]) continue;
        auto it = candidate_groups.find(baseline[b].content_hash);
        if (it == candidate_groups.end()) continue;
        std::size_t& next = taken[it->first];
        if (next == it->second.size()) continue;
        std::size_t c = it->second[next++];
        bflag[b] = cflag[c] = true;
        out.matches.push_back(Match{b, c, MatchMethod::Content, 0u});
    }

    // Perceptual pass.
    PhashTree tree;
    for (std::size_t c = 0; c < candidate.size(); ++c) {
        if (cflag[c]) continue;
        if (auto h = usable_phash(candidate[c].perceptual_hash)) tree.insert(*h, static_cast<std::uint32_t>(c));
    }
    std::vector<PerceptualPair> pairs;
    bool capped = false;
    for (std::size_t b = 0; b < baseline.size() && !capped; ++b) {
        if (bflag[b]) continue;
        auto h = usable_phash(baseline[b].perceptual_hash);
        if (!h) continue;
        capped = !tree.search(*h, threshold, out.distance_evaluations, [&](unsigned d, std::uint32_t c) {
            if (pairs.size() == kMaxPerceptualPairs) return false;
            pairs.push_back(PerceptualPair{d, static_cast<std::uint32_t>(b), c});
            return true;
        });
    }
    if (capped)
        return make_error("perceptual matching exceeds " + std::to_string(kMaxPerceptualPairs) +
                          " candidate pairs; lower the pHash threshold");
    std::sort(pairs.begin(), pairs.end(), [&](const PerceptualPair& x, const PerceptualPair& y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        if (int c = candidate[x.candidate].relative_path.compare(candidate[y.candidate].relative_path)) return c < 0;
        if (x.baseline != y.baseline) return x.baseline < y.baseline;
        return x.candidate < y.candidate;
    });
    for (const auto& p : pairs) {
        if (bflag[p.baseline] || cflag[p.candidate]) continue;
        bflag[p.baseline] = cflag[p.candidate] = true;
        out.matches.push_back(Match{p.baseline, p.candidate, MatchMethod::Perceptual, p.distance});
    }

    std::stable_sort(out.matches.begin(), out.matches.end(), [&](const Match& x, const Match& y) {
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        return candidate[x.candidate].relative_path < candidate[y.candidate].relative_path;
    });
    return out;
}

std::vector<MatchRecord> match_view(std::span<const snapshot::InventoryRecord> records) {
    std::vector<MatchRecord> out;
    out.reserve(records.size());
    for (const auto& r : records) {
        std::optional<std::string_view> phash;
        if (r.perceptual_hash) phash = *r.perceptual_hash;
        out.push_back(MatchRecord{r.relative_path, r.content_hash, phash});
    }
    return out;
}

}  // namespace vostrel_core::review
