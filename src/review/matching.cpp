/*
 * Pairs baseline samples with candidate samples in three passes: equal path, then equal content
 * hash, then perceptual hashes within a Hamming distance. The passes share the two matched-flag
 * vectors, so the content and perceptual passes see only what earlier passes left over, and their
 * order decides which method wins. For the last pass, an index is built over the leftover
 * candidates' hashes and queried once per leftover baseline. All close pairs are gathered first,
 * then assigned greedily from the nearest up. Too many close pairs turn the whole call into an
 * error instead of a partial result.
 */
#include "review/matching.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrel_core::review {

std::string_view method_text(MatchMethod method) {
    switch (method) {
        case MatchMethod::Path:
            return "path";
        case MatchMethod::Content:
            return "content";
        case MatchMethod::Perceptual:
            return "perceptual";
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return "path";
}

// Parses by hand so that a missing text, a lone "+" and any non-hex character all give nullopt.
// Upper and lower case digits are equal: "+0F" and "f" both give 15.
std::optional<std::uint64_t> usable_phash(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // A set bit among the top four would be shifted out by the next digit. The test is on the
        // value, not the length, so leading zeros may push the text past 16 digits.
        if (value >> 60) return std::nullopt;
        value = (value << 4) | d;
    }
    return value;
}

namespace {

unsigned hamming(std::uint64_t a, std::uint64_t b) { return static_cast<unsigned>(std::popcount(a ^ b)); }

// Exact index of the unmatched candidates' hashes for Hamming-radius
// queries (multi-index hashing). The 64 bits are cut into m blocks; two
// hashes within distance t differ in at most floor(t / m) bits in at least
// one block, so probing every block value within that radius of the query's
// block finds every hash within t. m is chosen per call from the expected
// work; when no split beats a linear scan, every node is compared.
// Candidates with equal hashes share a node.
class PhashIndex {
public:
    // Gives each distinct hash a node, then lays out the candidate indices by counting sort.
    // Entries (A,2), (B,5), (A,7) make nodes 0 and 1, first_ = [0, 2, 3] and indices_ = [2, 7, 5].
    // plan() reads hashes_, so it must run after the nodes exist.
    PhashIndex(std::span<const std::pair<std::uint64_t, std::uint32_t>> entries, unsigned threshold)
        : threshold_(threshold) {
        std::unordered_map<std::uint64_t, std::uint32_t> node_of;
        node_of.reserve(entries.size());
        std::vector<std::uint32_t> node_for_entry;
        node_for_entry.reserve(entries.size());
        for (const auto& [hash, index] : entries) {
            auto [it, fresh] = node_of.try_emplace(hash, static_cast<std::uint32_t>(hashes_.size()));
            if (fresh) hashes_.push_back(hash);
            node_for_entry.push_back(it->second);
        }
        // Indices grouped by node, each group in entry (index) order.
        first_.assign(hashes_.size() + 1, 0);
        // Counts go one slot to the right, so the running sum below turns them into group starts,
        // with the total in the last slot.
        for (std::uint32_t n : node_for_entry) ++first_[n + 1];
        for (std::size_t n = 0; n < hashes_.size(); ++n) first_[n + 1] += first_[n];
        indices_.resize(entries.size());
        // A separate write cursor per node, because first_ itself must keep the group starts for
        // search().
        std::vector<std::uint32_t> fill(first_.begin(), first_.end() - 1);
        for (std::size_t e = 0; e < entries.size(); ++e) indices_[fill[node_for_entry[e]]++] = entries[e].second;
        plan();
        stamp_.assign(hashes_.size(), 0);
    }

    // Calls found(distance, candidate index) for every candidate within the
    // threshold; stops at the first false.
    template <class F>
    bool search(std::uint64_t hash, std::uint64_t& evaluations, F&& found) {
        if (hashes_.empty()) return true;
        // Compares one node and reports its whole group. Returning true means "carry on", also for
        // a node that is too far away; false comes only from found. Evaluations count nodes, so
        // candidates sharing a hash cost one.
        auto visit = [&](std::uint32_t node) {
            ++evaluations;
            unsigned d = hamming(hashes_[node], hash);
            if (d > threshold_) return true;
            for (std::uint32_t i = first_[node]; i < first_[node + 1]; ++i)
                if (!found(d, indices_[i])) return false;
            return true;
        };
        if (blocks_.empty()) {
            for (std::uint32_t n = 0; n < hashes_.size(); ++n)
                if (!visit(n)) return false;
            return true;
        }
        // A node can turn up under several blocks or probes, and its stamp keeps it from being
        // reported twice in a query. Stamp 0 means not visited, so when the counter wraps to 0 the
        // old stamps are cleared and counting restarts at 1.
        if (++query_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            query_ = 1;
        }
        for (const Block& block : blocks_) {
            const std::uint64_t key = (hash >> block.shift) & block.mask;
            bool go = true;
            // The return value is ignored here; go carries the stop out of the nested loops, and
            // the lambda returns it to end the probing too.
            for_each_within(key, block.bits, radius_, [&](std::uint64_t probe) {
                auto [lo, hi] = block.bucket(probe);
                for (std::uint32_t i = lo; go && i < hi; ++i) {
                    std::uint32_t node = block.nodes[i];
                    if (stamp_[node] == query_) continue;
                    stamp_[node] = query_;
                    go = visit(node);
                }
                return go;
            });
            if (!go) return false;
        }
        return true;
    }

private:
    // One slice of the 64 bits, with the nodes sorted by their value in that slice. Exactly one
    // lookup form is kept once built: offsets for narrow blocks, sorted keys for wide ones.
    struct Block {
        unsigned shift = 0;
        unsigned bits = 0;
        std::uint64_t mask = 0;
        std::vector<std::uint64_t> keys;     // sorted
        std::vector<std::uint32_t> nodes;    // in key order
        std::vector<std::uint32_t> offsets;  // per key value, for narrow blocks

        // Gives the half-open range in nodes whose slice equals key. The range is empty if no node
        // has it.
        std::pair<std::uint32_t, std::uint32_t> bucket(std::uint64_t key) const {
            if (!offsets.empty()) return {offsets[key], offsets[key + 1]};
            auto lo = std::lower_bound(keys.begin(), keys.end(), key);
            auto hi = std::upper_bound(lo, keys.end(), key);
            return {static_cast<std::uint32_t>(lo - keys.begin()), static_cast<std::uint32_t>(hi - keys.begin())};
        }
    };

    // Widest block that gets a direct table. At 20 bits the table has 2^20 + 1 entries of 4 bytes,
    // about 4 MB; each further bit would double it.
    static constexpr unsigned kDirectBits = 20;

    // Calls f on every value within `radius` bit flips of key (b bits wide);
    // stops when f returns false.
    template <class F>
    static bool for_each_within(std::uint64_t key, unsigned bits, unsigned radius, F&& f, unsigned from = 0) {
        if (!f(key)) return false;
        if (radius == 0) return true;
        for (unsigned bit = from; bit < bits; ++bit)
            if (!for_each_within(key ^ (std::uint64_t{1} << bit), bits, radius - 1, f, bit + 1)) return false;
        return true;
    }

    // Number of values for_each_within produces: the sum of the binomials C(bits, i) for i up to
    // radius. For 16 bits and radius 2 that is 1 + 16 + 120 = 137. Kept in double because the sum
    // for wide blocks can pass 64 bits.
    static double probes(unsigned bits, unsigned radius) {
        double total = 0, term = 1;
        for (unsigned i = 0; i <= radius && i <= bits; ++i) {
            total += term;
            term = term * (bits - i) / (i + 1);
        }
        return total;
    }

    void plan() {
        const double n = static_cast<double>(hashes_.size());
        double best = n;  // a linear scan per query
        unsigned best_m = 0;
        // More than threshold + 1 blocks gains nothing in radius, which is already 0 there.
        for (unsigned m = 1; m <= std::min(threshold_ + 1, 32u); ++m) {
            const unsigned bits = 64 / m + (64 % m ? 1 : 0);
            const unsigned radius = threshold_ / m;
            // Estimated work per query: blocks times probes, each probe costing one lookup plus
            // the nodes expected in its bucket if hashes are spread evenly. With threshold 8 and
            // 100000 nodes, m = 3 gives 3 * 254 * 1.05, about 798, and beats m = 4 at about 1384
            // and the scan at 100000.
            const double cost = m * probes(bits, radius) * (1.0 + n / std::ldexp(1.0, static_cast<int>(64 / m)));
            if (cost < best) best = cost, best_m = m;
        }
        if (best_m == 0) return;
        radius_ = threshold_ / best_m;
        unsigned shift = 0;
        for (unsigned j = 0; j < best_m; ++j) {
            Block block;
            // The first 64 % m blocks take one extra bit so that the widths add up to 64. For m =
            // 3 they are 22, 21 and 21. A bit left uncovered would break the guarantee that every
            // close hash is found.
            block.bits = 64 / best_m + (j < 64 % best_m ? 1 : 0);
            block.shift = shift;
            // Shifting a 64-bit value by 64 is undefined, so the single-block case gets its full
            // mask directly.
            block.mask = block.bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << block.bits) - 1;
            shift += block.bits;
            std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(hashes_.size());
            for (std::uint32_t n = 0; n < hashes_.size(); ++n) keyed[n] = {(hashes_[n] >> block.shift) & block.mask, n};
            std::sort(keyed.begin(), keyed.end());
            block.keys.reserve(keyed.size());
            block.nodes.reserve(keyed.size());
            for (const auto& [key, node] : keyed) block.keys.push_back(key), block.nodes.push_back(node);
            if (block.bits <= kDirectBits) {
                block.offsets.assign((std::size_t{1} << block.bits) + 1, 0);
                for (std::uint64_t key : block.keys) ++block.offsets[key + 1];
                for (std::size_t k = 0; k + 1 < block.offsets.size(); ++k) block.offsets[k + 1] += block.offsets[k];
                // Once offsets is filled, bucket() no longer reads the keys.
                block.keys = {};
            }
            blocks_.push_back(std::move(block));
        }
    }

    unsigned threshold_;
    unsigned radius_ = 0;
    std::vector<std::uint64_t> hashes_;  // one per node, in creation order
    std::vector<std::uint32_t> first_;   // node n's indices: [first_[n], first_[n + 1])
    std::vector<std::uint32_t> indices_;
    std::vector<Block> blocks_;         // empty: linear scan
    std::vector<std::uint32_t> stamp_;  // last query that visited a node
    std::uint32_t query_ = 0;
};

// Three 32-bit fields, 12 bytes a pair, so a list at the cap holds about 12 MB of pairs.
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
    // emplace leaves an existing entry alone, so the first candidate with a given path is the one
    // found.
    for (std::size_t i = 0; i < candidate.size(); ++i) by_path.emplace(candidate[i].relative_path, i);
    for (std::size_t b = 0; b < baseline.size(); ++b) {
        auto it = by_path.find(baseline[b].relative_path);
        if (it == by_path.end()) continue;
        std::size_t c = it->second;
        bflag[b] = cflag[c] = true;
        // A path match stands whatever the hashes say; the distance is extra information and stays
        // empty unless both hashes parse.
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
        // Starts at 0 on first use and then counts how many candidates of this hash are used up.
        // With two baselines and one candidate of a hash, the second baseline finds next == 1 and
        // goes on to the perceptual pass.
        std::size_t& next = taken[it->first];
        if (next == it->second.size()) continue;
        std::size_t c = it->second[next++];
        bflag[b] = cflag[c] = true;
        // Distance 0 follows from the equal content hash; the perceptual hashes are not read.
        out.matches.push_back(Match{b, c, MatchMethod::Content, 0u});
    }

    // Perceptual pass.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> unmatched;
    for (std::size_t c = 0; c < candidate.size(); ++c) {
        if (cflag[c]) continue;
        if (auto h = usable_phash(candidate[c].perceptual_hash))
            unmatched.emplace_back(*h, static_cast<std::uint32_t>(c));
    }
    PhashIndex index(unmatched, threshold);
    std::vector<PerceptualPair> pairs;
    bool capped = false;
    for (std::size_t b = 0; b < baseline.size() && !capped; ++b) {
        if (bflag[b]) continue;
        auto h = usable_phash(baseline[b].perceptual_hash);
        if (!h) continue;
        capped = !index.search(*h, out.distance_evaluations, [&](unsigned d, std::uint32_t c) {
            // Checked before the push, so exactly kMaxPerceptualPairs pairs still succeed and one
            // more ends the search.
            if (pairs.size() == kMaxPerceptualPairs) return false;
            pairs.push_back(PerceptualPair{d, static_cast<std::uint32_t>(b), c});
            return true;
        });
    }
    if (capped)
        return make_error("perceptual matching exceeds " + std::to_string(kMaxPerceptualPairs) +
                          " candidate pairs; lower the pHash threshold");
    // Nearest pairs first, then paths, then indices. The index tie-breaks make the order total, so
    // the result does not depend on the order in which the index reports its hits.
    std::sort(pairs.begin(), pairs.end(), [&](const PerceptualPair& x, const PerceptualPair& y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        if (int c = candidate[x.candidate].relative_path.compare(candidate[y.candidate].relative_path)) return c < 0;
        if (x.baseline != y.baseline) return x.baseline < y.baseline;
        return x.candidate < y.candidate;
    });
    for (const auto& p : pairs) {
        // If b1 and c0 are 1 apart and b0 and c0 are 3 apart, b1 takes c0, and b0 can only be
        // matched through a later pair with another candidate.
        if (bflag[p.baseline] || cflag[p.candidate]) continue;
        bflag[p.baseline] = cflag[p.candidate] = true;
        out.matches.push_back(Match{p.baseline, p.candidate, MatchMethod::Perceptual, p.distance});
    }

    // The passes append their matches one after the other, so the promised path order has to be
    // restored here.
    std::stable_sort(out.matches.begin(), out.matches.end(), [&](const Match& x, const Match& y) {
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        return candidate[x.candidate].relative_path < candidate[y.candidate].relative_path;
    });
    return out;
}

std::vector<MatchRecord> match_view(std::span<const snapshot::InventoryRecord> records) {
    std::vector<MatchRecord> out;
    out.reserve(records.size());
    // r must stay a reference: the views point into the record, and those into a loop copy would
    // dangle.
    for (const auto& r : records) {
        std::optional<std::string_view> phash;
        if (r.perceptual_hash) phash = *r.perceptual_hash;
        out.push_back(MatchRecord{r.relative_path, r.content_hash, phash});
    }
    return out;
}

}  // namespace vostrel_core::review
