/*
 * Compares two image dataset inventories and writes the outcome as a JSON report.
 * create_review_internal checks its arguments, obtains both inventories, checks where the output
 * would land and calls build_report. That pairs the samples through match_samples, then turns
 * pairs, leftovers, repeated content and shifted distributions into findings, from which
 * policy_result derives the status. The matching passes share two flag vectors, so their order
 * decides which pair wins. Match records, bucket keys and hash groups are views into the
 * inventories, which have to stay alive and unmoved until the report is built.
 */
#include "review.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "identity.hpp"
#include "io.hpp"
#include "lib.hpp"
#include "platform/posix_file.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::review {

std::string_view method_text(MatchMethod method) {
    switch (method) {
        case MatchMethod::Path: return "path";
        case MatchMethod::Content: return "content";
        case MatchMethod::Perceptual: return "perceptual";
    }
    // Reached only by a value outside the cases above. With no default in the switch, a compiler
    // can warn when an enumerator lacks its case.
    return "path";
}

// Reads hex digits of either case into 64 bits: "+0fF" gives 255. Absent, empty, non-hex or too
// large text gives nullopt, which keeps the sample out of perceptual comparison instead of failing
// the review.
std::optional<std::uint64_t> usable_phash(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    // One plus sign is dropped, no more: "+a" gives 10, "++a" fails at the second sign, and "+"
    // alone is empty by the next test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // The shift below would push the top four bits out, so they must be zero. Testing the
        // value and not the length lets leading zeros through: a 0 before sixteen digits is
        // accepted, a 1 before sixteen digits is refused.
        if (value >> 60) return std::nullopt;
        value = (value << 4) | d;
    }
    return value;
}

namespace {

// The number of differing bits, 0 to 64: 11 and 6 differ in 13, which has three bits set, so the
// distance is 3.
unsigned hamming(std::uint64_t a, std::uint64_t b) { return static_cast<unsigned>(std::popcount(a ^ b)); }

// BK-tree over 64-bit hashes; candidates with equal hashes share a node.
class PhashTree {
public:
    // Descends from the root by the exact distance between the new hash and each node, until it
    // meets an equal hash or a free distance. Thus all hashes below a child lie at that child's
    // distance from the parent, the rule search prunes by. With root 0, hash 3 becomes its child
    // at distance 2; hash 5 is also 2 from the root, so it goes below 3, again at distance 2.
    void insert(std::uint64_t hash, std::uint32_t index) {
        if (nodes_.empty()) {
            nodes_.push_back(PhashNode{hash, {index}, {}});
            return;
        }
        std::uint32_t at = 0;
        for (;;) {
            PhashNode& node = nodes_[at];
            // Equal hashes end here, so the distance computed below is at least 1 and no child is
            // stored under 0.
            if (node.hash == hash) {
                node.indices.push_back(index);
                return;
            }
            auto d = static_cast<std::uint8_t>(hamming(node.hash, hash));
            // Children are sorted by distance with no distance twice; the binary search finds
            // either the child to follow or the place where a new one keeps that order.
            auto it = std::lower_bound(node.children.begin(), node.children.end(), d,
                                       [](const auto& child, std::uint8_t v) { return child.first < v; });
            if (it != node.children.end() && it->first == d) {
                at = it->second;
                continue;
            }
            // The new node's index is its position after the push. The link has to be written
            // first, because push_back may move the nodes and leave the reference node dangling.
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
        // True means that the search ran to its end, even if it found nothing; false means that
        // found asked to stop.
        if (nodes_.empty()) return true;
        // A search that was stopped early leaves nodes on the stack, which must not leak into this
        // one.
        stack_.clear();
        stack_.push_back(0);
        while (!stack_.empty()) {
            const PhashNode& node = nodes_[stack_.back()];
            stack_.pop_back();
            unsigned d = hamming(node.hash, hash);
            // Counts nodes compared, not candidates: a node shared by three candidates adds 1.
            ++evaluations;
            if (d <= threshold)
                for (std::uint32_t index : node.indices)
                    if (!found(d, index)) return false;
            // By the triangle inequality, a hash within the threshold of the query lies between d
            // - threshold and d + threshold from this node. With d 10 and threshold 4, only
            // children at 6 to 14 can lead to one. The test avoids unsigned wrap-around when d is
            // below the threshold.
            unsigned lo = d > threshold ? d - threshold : 0;
            unsigned hi = std::min(d + threshold, kMaxPhashThreshold);
            for (const auto& [cd, child] : node.children)
                if (cd >= lo && cd <= hi) stack_.push_back(child);
        }
        return true;
    }

private:
    // Children are named by index into nodes_, not by pointer, since growth of the vector moves
    // the nodes.
    struct PhashNode {
        std::uint64_t hash;
        // Candidates with this hash, in insertion order; never empty, as a node is created with
        // its first one.
        std::vector<std::uint32_t> indices;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // by distance
    };
    std::vector<PhashNode> nodes_;
    // Scratch space kept between searches to reuse its memory. Although search is const, calls on
    // one tree share it, so only one may run at a time.
    mutable std::vector<std::uint32_t> stack_;
};

// A possible pairing within the threshold, not yet a match: positions in the two spans given to
// match_samples, and the bit distance between their hashes.
struct PerceptualPair {
    std::uint32_t distance;
    std::uint32_t baseline;
    std::uint32_t candidate;
};

}  // namespace

// Matches in three passes, from the strongest evidence to the weakest: equal path, equal content,
// similar perceptual hash. The later passes skip whatever is already flagged, so a sample that
// kept its path is never paired elsewhere, even if another file now has its old bytes. Samples
// still unflagged at the end are the added and removed ones.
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
    // emplace keeps the first of several candidates with one path; the others stay unflagged and
    // go on to the later passes.
    for (std::size_t i = 0; i < candidate.size(); ++i) by_path.emplace(candidate[i].relative_path, i);
    for (std::size_t b = 0; b < baseline.size(); ++b) {
        auto it = by_path.find(baseline[b].relative_path);
        if (it == by_path.end()) continue;
        std::size_t c = it->second;
        bflag[b] = cflag[c] = true;
        std::optional<std::uint32_t> distance;
        // The distance plays no part in accepting a path match. It is recorded so that
        // build_report can tell a re-encoded image from a replaced one, and stays empty when
        // either hash is unusable.
        auto hb = usable_phash(baseline[b].perceptual_hash);
        auto hc = usable_phash(candidate[c].perceptual_hash);
        if (hb && hc) distance = hamming(*hb, *hc);
        out.matches.push_back(Match{b, c, MatchMethod::Path, distance});
    }

    // Content pass: the i-th unmatched baseline of a hash pairs with the
    // i-th unmatched candidate of that hash.
    std::unordered_map<std::string_view, std::vector<std::size_t>> candidate_groups;
    // Positions are added in ascending order, which is what makes the pairing by position below
    // repeatable.
    for (std::size_t c = 0; c < candidate.size(); ++c)
        if (!cflag[c]) candidate_groups[candidate[c].content_hash].push_back(c);
    std::unordered_map<std::string_view, std::size_t> taken;
    for (std::size_t b = 0; b < baseline.size(); ++b) {
        if (bflag[b]) continue;
        auto it = candidate_groups.find(baseline[b].content_hash);
        if (it == candidate_groups.end()) continue;
        // Starts at 0 for a new hash and counts the candidates used up. If baselines 0 and 1 share
        // a hash with candidates 2, 5 and 7, the pairs are 0 with 2 and 1 with 5; candidate 7 is
        // left for the perceptual pass.
        std::size_t& next = taken[it->first];
        if (next == it->second.size()) continue;
        std::size_t c = it->second[next++];
        bflag[b] = cflag[c] = true;
        // Equal content hashes stand for equal bytes, so the distance is 0 without reading the
        // perceptual hashes.
        out.matches.push_back(Match{b, c, MatchMethod::Content, 0u});
    }

    // Perceptual pass.
    PhashTree tree;
    // Only leftovers with a usable hash enter the tree. A candidate without one cannot be matched
    // any more and will be reported as added.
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
            // Tested before the push, so exactly kMaxPerceptualPairs pairs still succeed and the
            // next one stops both loops.
            if (pairs.size() == kMaxPerceptualPairs) return false;
            pairs.push_back(PerceptualPair{d, static_cast<std::uint32_t>(b), c});
            return true;
        });
    }
    // A partial list is no use: the choice below takes the closest pairs first and needs to see
    // them all.
    if (capped)
        return make_error("perceptual matching exceeds " + std::to_string(kMaxPerceptualPairs) +
                          " candidate pairs; lower the pHash threshold");
    // Closest pairs first. Paths break ties, so that the outcome does not hang on the order in
    // which the tree was walked, and the positions settle equal paths, which leaves no two pairs
    // tied.
    std::sort(pairs.begin(), pairs.end(), [&](const PerceptualPair& x, const PerceptualPair& y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        if (int c = candidate[x.candidate].relative_path.compare(candidate[y.candidate].relative_path)) return c < 0;
        if (x.baseline != y.baseline) return x.baseline < y.baseline;
        return x.candidate < y.candidate;
    });
    // Greedy: a pair is taken if both sides are still free. Given 0 with 1 at distance 3, 0 with 2
    // at 4 and 5 with 1 at 5, only the first is taken, since it uses up a side of each other pair.
    // Closeness counts before the number of matches.
    for (const auto& p : pairs) {
        if (bflag[p.baseline] || cflag[p.candidate]) continue;
        bflag[p.baseline] = cflag[p.candidate] = true;
        out.matches.push_back(Match{p.baseline, p.candidate, MatchMethod::Perceptual, p.distance});
    }

    // The passes appended one after the other; this restores one order by path, which the report's
    // match list keeps.
    std::stable_sort(out.matches.begin(), out.matches.end(), [&](const Match& x, const Match& y) {
        if (int c = baseline[x.baseline].relative_path.compare(baseline[y.baseline].relative_path)) return c < 0;
        return candidate[x.candidate].relative_path < candidate[y.candidate].relative_path;
    });
    return out;
}

// Makes views, not copies: the records must outlive the result and must not be moved meanwhile.
std::vector<MatchRecord> match_view(std::span<const inventory::InventoryRecord> records) {
    std::vector<MatchRecord> out;
    out.reserve(records.size());
    // The reference matters: with a copy per turn, the views stored below would dangle.
    for (const auto& r : records) {
        std::optional<std::string_view> phash;
        if (r.perceptual_hash) phash = *r.perceptual_hash;
        out.push_back(MatchRecord{r.relative_path, r.content_hash, phash});
    }
    return out;
}

// ---------------------------------------------------------------- report

json::Value finding(std::string_view code, std::string_view severity, std::string_view message,
                    std::vector<std::string> sample_ids, json::Object evidence) {
    // Sorted and without repeats, so a match whose two sides have the same path names it once.
    std::sort(sample_ids.begin(), sample_ids.end());
    sample_ids.erase(std::unique(sample_ids.begin(), sample_ids.end()), sample_ids.end());
    json::Array ids;
    ids.reserve(sample_ids.size());
    for (auto& id : sample_ids) ids.emplace_back(std::move(id));
    json::Object o;
    // Members go in order of their names, as in the match, sample and policy objects.
    o.push_back("code", code);
    o.push_back("evidence", std::move(evidence));
    o.push_back("message", message);
    o.push_back("sample_ids", std::move(ids));
    o.push_back("severity", severity);
    return json::Value(std::move(o));
}

// An absent member or one that is not a string counts as empty text, and ids that are not strings
// are skipped, so odd members do not stop the sorting.
FindingSortKey finding_sort_key(const json::Value& finding) {
    FindingSortKey key;
    auto text = [&](std::string_view member) -> std::string_view {
        const json::Value* v = finding.find(member);
        return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
    };
    key.code = text("code");
    key.message = text("message");
    if (const json::Value* ids = finding.find("sample_ids"); ids && ids->is_array())
        for (const auto& id : ids->as_array())
            if (id.is_string()) key.sample_ids.push_back(id.as_string());
    return key;
}

namespace {

using inventory::DatasetInventory;
using inventory::InventoryRecord;

// Lower bounds belong to the bucket they open: 255 is "<256" and 256 is "256-511". The report's
// metadata spells these limits out and has to change with them.
std::string_view size_bucket(const std::optional<std::uint32_t>& v) {
    if (!v) return "unknown";
    if (*v < 256) return "<256";
    if (*v < 512) return "256-511";
    if (*v < 1024) return "512-1023";
    return ">=1024";
}

// Both limits belong to square: 800 by 1000 is 0.8 and 1250 by 1000 is 1.25, while 799 by 1000 is
// portrait. A zero height would divide by zero and counts as unknown.
std::string_view aspect_bucket(const InventoryRecord& r) {
    if (!r.width || !r.height || *r.height == 0) return "unknown";
    double ratio = static_cast<double>(*r.width) / static_cast<double>(*r.height);
    if (ratio < 0.8) return "portrait";
    if (ratio <= 1.25) return "square";
    return "landscape";
}

// Bucket keys are string views, so the decimal texts of 0 to 255 need storage that outlives the
// counting; a temporary from to_string would dangle.
const std::array<std::string, 256>& channel_texts() {
    static const std::array<std::string, 256> texts = [] {
        std::array<std::string, 256> t;
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
        return t;
    }();
    return texts;
}

using BucketKey = std::pair<std::string_view, std::string_view>;
using BucketCounts = std::map<BucketKey, std::array<std::uint64_t, 2>>;

// Adds each record once in each of the seven dimensions, so that the counts of one dimension add
// up to the number of records, the total the proportions are taken of. Side 0 is the baseline and
// 1 the candidate.
void count_buckets(std::span<const InventoryRecord> records, std::size_t side, BucketCounts& counts) {
    for (const auto& r : records) {
        const BucketKey keys[] = {
            {"split", r.split},
            {"label", r.label},
            {"width", size_bucket(r.width)},
            {"height", size_bucket(r.height)},
            {"aspect_ratio", aspect_bucket(r)},
            {"format", r.media_format ? std::string_view(*r.media_format) : std::string_view("unknown")},
            {"channels", r.channels ? std::string_view(channel_texts()[*r.channels]) : std::string_view("unknown")},
        };
        // A new key starts with zero on both sides, so a bucket seen on one side only still has a
        // count for the other.
        for (const auto& key : keys) ++counts[key][side];
    }
}

// An empty inventory gives 0 for each bucket rather than a division by zero.
double proportion(std::uint64_t count, std::size_t total) {
    return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// Codes whose severity the policy fixes.
constexpr std::pair<std::string_view, std::string_view> kEffectivePolicy[] = {
    {"AMBIGUOUS_MATCH", "warning"},
    {"CROSS_SPLIT_EXACT_LEAKAGE", "error"},
    {"CROSS_SPLIT_NEAR_LEAKAGE", "warning"},
    {"IMAGE_DECODE_FAILED", "error"},
    {"INVALID_LAYOUT", "error"},
    {"LABEL_DISTRIBUTION_CHANGED", "warning"},
    {"MEDIA_DISTRIBUTION_CHANGED", "warning"},
    {"NEAR_DUPLICATE_GROUP", "warning"},
};

// Sorts the codes of the findings into failures and warnings. The sets name each code once, in
// order, however many findings carry it; they view the findings' own strings, which must stay in
// place until the arrays are built.
json::Value policy_result(const json::Array& findings) {
    std::set<std::string_view> failures, warnings;
    for (const auto& f : findings) {
        const json::Value* code = f.find("code");
        if (!code || !code->is_string()) continue;
        std::string_view effective;
        for (const auto& [c, severity] : kEffectivePolicy)
            if (c == code->as_string()) effective = severity;
        // The table comes before the finding's own severity, which counts only for codes not
        // listed there. EXACT_DUPLICATE_GROUP is not listed, so its own "warning" applies;
        // SAMPLE_ADDED is "info" and lands in neither set.
        if (effective.empty()) {
            const json::Value* own = f.find("severity");
            if (!own || !own->is_string()) continue;
            effective = own->as_string();
        }
        if (effective == "error") failures.insert(code->as_string());
        else if (effective == "warning") warnings.insert(code->as_string());
    }
    json::Object effective;
    for (const auto& [c, severity] : kEffectivePolicy) effective.push_back(std::string(c), severity);
    effective.push_back("label_delta_threshold", kDistributionChangeThreshold);
    effective.push_back("media_delta_threshold", kDistributionChangeThreshold);
    auto array_of = [](const std::set<std::string_view>& codes) {
        json::Array a;
        for (std::string_view c : codes) a.emplace_back(c);
        return json::Value(std::move(a));
    };
    // One failure decides the status whatever the warnings; findings that are merely informative
    // still pass.
    std::string_view status = !failures.empty() ? "fail" : !warnings.empty() ? "warn" : "pass";
    json::Object o;
    o.push_back("effective_policy", std::move(effective));
    o.push_back("failures", array_of(failures));
    o.push_back("status", status);
    o.push_back("warnings", array_of(warnings));
    return json::Value(std::move(o));
}

// Sorts positions instead of the findings themselves, with each key computed once. The findings
// are moved out only after the last comparison, and equal keys keep the order in which they were
// raised.
json::Array sorted_findings(std::vector<json::Value> findings) {
    std::vector<FindingSortKey> keys;
    keys.reserve(findings.size());
    for (const auto& f : findings) keys.push_back(finding_sort_key(f));
    std::vector<std::size_t> order(findings.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    json::Array out;
    out.reserve(findings.size());
    for (std::size_t i : order) out.push_back(std::move(findings[i]));
    return out;
}

bool path_less(const InventoryRecord* a, const InventoryRecord* b) { return a->relative_path < b->relative_path; }

template <class T>
json::Value optional_value(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value();
}

// The record's 14 members, absent ones as null; built directly rather than
// through the record's text form.
json::Value sample_value(const InventoryRecord& r) {
    json::Object o;
    o.members().reserve(14);
    o.push_back("channels", optional_value(r.channels));
    o.push_back("content_hash", r.content_hash);
    o.push_back("decode_error", optional_value(r.decode_error));
    o.push_back("height", optional_value(r.height));
    o.push_back("label", r.label);
    o.push_back("logical_path", r.logical_path);
    o.push_back("media_format", optional_value(r.media_format));
    // Goes in as digits, so that a 128-bit time is not forced into a narrower number type.
    o.push_back("mtime_ns", json::Value::number_text(report::int128_text(r.mtime_ns)));
    o.push_back("perceptual_hash", optional_value(r.perceptual_hash));
    o.push_back("relative_path", r.relative_path);
    o.push_back("size", r.size);
    o.push_back("snapshot", r.snapshot ? json::Value(*r.snapshot) : json::Value());
    o.push_back("split", r.split);
    o.push_back("width", optional_value(r.width));
    return json::Value(std::move(o));
}

// Lists the samples of both sides without merging them. Baseline records are pushed first and the
// sort is stable, so where a path is on both sides the baseline's sample comes first.
json::Value sample_values(std::span<const InventoryRecord> baseline, std::span<const InventoryRecord> candidate) {
    std::vector<const InventoryRecord*> all;
    all.reserve(baseline.size() + candidate.size());
    for (const auto& r : baseline) all.push_back(&r);
    for (const auto& r : candidate) all.push_back(&r);
    std::stable_sort(all.begin(), all.end(), path_less);
    json::Array out;
    out.reserve(all.size());
    for (const InventoryRecord* r : all) out.push_back(sample_value(*r));
    return json::Value(std::move(out));
}

json::Object evidence_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    // The elements of an initializer list are const, so the values are copied here, not moved.
    for (const auto& [k, v] : members) o.push_back(std::string(k), v);
    return o;
}

}  // namespace

// Gives one row per bucket that either side uses, ordered by dimension and then key. A label on 20
// of 100 samples before and 30 of 100 after has proportions 0.2 and 0.3 and a percentage_delta of
// about 50.
std::vector<report::DistributionDelta> distribution_deltas(std::span<const InventoryRecord> baseline,
                                                           std::span<const InventoryRecord> candidate) {
    BucketCounts counts;
    count_buckets(baseline, 0, counts);
    count_buckets(candidate, 1, counts);
    std::vector<report::DistributionDelta> rows;
    rows.reserve(counts.size());
    for (const auto& [key, count] : counts) {
        report::DistributionDelta row;
        row.before_count = count[0];
        row.after_count = count[1];
        row.before_proportion = proportion(count[0], baseline.size());
        row.after_proportion = proportion(count[1], candidate.size());
        row.dimension = key.first;
        row.key = key.second;
        // A bucket new in the candidate has nothing to divide by, so its percentage_delta is left
        // unset here.
        if (row.before_proportion != 0.0)
            row.percentage_delta = (row.after_proportion - row.before_proportion) / row.before_proportion * 100.0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gathers findings from the inventories, the matches, the leftovers, the duplicate groups and the
// distributions in turn, and sorts them once at the end. It reads the inventories without changing
// them and fails if matching hits its pair limit or a content identity cannot be had.
Result<json::Value> build_report(const DatasetInventory& baseline, const DatasetInventory& candidate,
                                 unsigned threshold) {
    const auto& base = baseline.records();
    const auto& cand = candidate.records();
    MatchOutcome matched;
    {
        // The views are needed during matching only. The outcome holds positions, method and
        // distance, so it can outlive them.
        const std::vector<MatchRecord> vb = match_view(base), vc = match_view(cand);
        matched = TRY(match_samples(vb, vc, threshold));
    }

    std::vector<json::Value> findings;
    // Rebuilt through finding() so that their ids are sorted and free of repeats like the rest;
    // their evidence is empty.
    for (const DatasetInventory* inv : {&baseline, &candidate})
        for (const auto& f : inv->findings())
            findings.push_back(finding(f.code, f.severity, f.message, f.sample_ids, {}));

    json::Array matches;
    matches.reserve(matched.matches.size());
    for (const Match& m : matched.matches) {
        const InventoryRecord& b = base[m.baseline];
        const InventoryRecord& c = cand[m.candidate];
        // One match can raise several of these, for instance a new split and a new label together.
        // None of the codes below is in the policy table, so as "info" they leave the status
        // alone.
        auto raise_for = [&](std::string_view code, std::string_view message, json::Object evidence = {}) {
            findings.push_back(finding(code, "info", message, {b.relative_path, c.relative_path}, std::move(evidence)));
        };
        if (b.split != c.split) raise_for("SPLIT_CHANGED", "sample changed split");
        if (b.label != c.label) raise_for("LABEL_CHANGED", "sample changed label");
        if (b.logical_path != c.logical_path) raise_for("SAMPLE_MOVED", "sample path changed");
        // False only for path and perceptual matches, as the content pass pairs equal hashes.
        const bool same_content = b.content_hash == c.content_hash;
        if (!same_content) {
            json::Object evidence;
            if (m.distance) evidence.push_back("perceptual_distance", *m.distance);
            // A path match can carry a distance far above the threshold, so it is tested again
            // here. With threshold 8, distance 3 is a probable re-encode; distance 20, or none, is
            // changed content.
            if (m.distance && *m.distance <= threshold)
                raise_for("PROBABLE_REENCODE", "sample bytes changed but perceptual content is similar",
                          std::move(evidence));
            else
                raise_for("CONTENT_CHANGED", "sample content changed", std::move(evidence));
        }
        // The confidence speaks of the bytes, not of the method: a path match with changed content
        // is "probable".
        json::Object match;
        match.push_back("baseline_id", b.relative_path);
        match.push_back("candidate_id", c.relative_path);
        match.push_back("confidence", same_content ? "exact" : "probable");
        match.push_back("distance", m.distance ? json::Value(*m.distance) : json::Value());
        match.push_back("method", method_text(m.method));
        matches.emplace_back(std::move(match));
    }
    // Already in baseline path, candidate path order: the identities are those paths.

    for (std::size_t i = 0; i < cand.size(); ++i)
        if (!matched.candidate_matched[i])
            findings.push_back(finding("SAMPLE_ADDED", "info", "sample was added", {cand[i].relative_path}, {}));
    // Flags and records share their positions. A file replaced by an unrelated one under another
    // path matches in no pass and shows up twice, as one sample removed and one added.
    for (std::size_t i = 0; i < base.size(); ++i)
        if (!matched.baseline_matched[i])
            findings.push_back(finding("SAMPLE_REMOVED", "info", "sample was removed", {base[i].relative_path}, {}));
    // Frees the match lists before the grouping below; nothing may read the flags after this.
    matched = {};

    // Repeated hashes are rare: count by hash, then order only the repeated ones.
    std::unordered_map<std::string_view, std::vector<const InventoryRecord*>> by_hash;
    // Only the candidate is searched for repeats, so duplicates found in the baseline alone raise
    // nothing here.
    by_hash.reserve(cand.size());
    for (const auto& r : cand) by_hash[r.content_hash].push_back(&r);
    std::vector<std::pair<std::string_view, std::vector<const InventoryRecord*>*>> groups;
    // The pointers into the map stay valid because nothing is inserted after this point.
    for (auto& [hash, members] : by_hash)
        if (members.size() >= 2) groups.emplace_back(hash, &members);
    // The map's order is unspecified, so the groups are sorted by hash to give the same sequence
    // each time. Hashes are unique here, so the pointers never decide a comparison.
    std::sort(groups.begin(), groups.end());
    for (auto& [hash, group] : groups) {
        auto& members = *group;
        std::sort(members.begin(), members.end(), path_less);
        std::vector<std::string> ids;
        std::set<std::string_view> splits;
        for (const InventoryRecord* r : members) {
            ids.push_back(r->relative_path);
            splits.insert(r->split);
        }
        // Built anew for each finding, because finding() takes its evidence over.
        auto evidence = [&] {
            return evidence_of({{"content_hash", json::Value(hash)}, {"group_size", json::Value(members.size())}});
        };
        // The ids are copied here, since the leakage finding may need them too. Three equal files,
        // two in one split and one in another, raise both findings, each with group_size 3.
        findings.push_back(finding("EXACT_DUPLICATE_GROUP", "warning", "identical image bytes appear more than once",
                                   ids, evidence()));
        if (splits.size() >= 2)
            findings.push_back(finding("CROSS_SPLIT_EXACT_LEAKAGE", "error",
                                       "identical image bytes appear across splits", std::move(ids), evidence()));
    }
    // The groups point into by_hash and so go first.
    groups.clear();
    by_hash = {};

    std::vector<report::DistributionDelta> rows = distribution_deltas(base, cand);
    json::Array distributions;
    distributions.reserve(rows.size());
    for (const auto& row : rows) {
        // Compares the absolute shift of the proportion, in either direction, not
        // percentage_delta, which is large for rare buckets. Split rows raise no finding but are
        // still listed in the distributions.
        if (std::fabs(row.after_proportion - row.before_proportion) >= kDistributionChangeThreshold &&
            row.dimension != "split") {
            // Width, height, aspect ratio, format and channels share the media code; the evidence
            // tells which of them moved.
            std::string_view code =
                row.dimension == "label" ? "LABEL_DISTRIBUTION_CHANGED" : "MEDIA_DISTRIBUTION_CHANGED";
            findings.push_back(finding(code, "warning", row.dimension + " distribution changed for " + row.key, {},
                                       evidence_of({{"dimension", json::Value(row.dimension)},
                                                    {"key", json::Value(row.key)},
                                                    {"before_proportion", json::Value(row.before_proportion)},
                                                    {"after_proportion", json::Value(row.after_proportion)}})));
        }
        distributions.push_back(report::to_value(row));
    }

    json::Array sorted = sorted_findings(std::move(findings));
    // Taken while sorted still holds the findings, which are moved into the report further down.
    json::Value policy = policy_result(sorted);

    json::Object metadata;
    metadata.push_back("baseline_coverage", baseline.coverage());
    metadata.push_back("baseline_inventory_id", TRY(baseline.content_id()));
    metadata.push_back("baseline_unsupported", baseline.unsupported_paths().size());
    metadata.push_back("candidate_coverage", candidate.coverage());
    metadata.push_back("candidate_inventory_id", TRY(candidate.content_id()));
    metadata.push_back("candidate_unsupported", candidate.unsupported_paths().size());
    // Plain text for the reader that nothing computes from, so it has to be kept in step with
    // size_bucket and aspect_bucket by hand.
    metadata.push_back("distribution_bucket_boundaries",
                       json::Array{"size: <256, 256-511, 512-1023, >=1024, unknown",
                                   "aspect_ratio: portrait <0.8, square 0.8-1.25, landscape >1.25, unknown"});
    metadata.push_back("layout", "imagefolder");
    metadata.push_back("phash_threshold", threshold);
    metadata.push_back("review_engine", kReviewEngine);

    json::Object out;
    out.push_back("baseline", *baseline.root());
    out.push_back("candidate", *candidate.root());
    out.push_back("complete", true);
    out.push_back("distributions", std::move(distributions));
    out.push_back("findings", std::move(sorted));
    out.push_back("matches", std::move(matches));
    out.push_back("metadata", std::move(metadata));
    out.push_back("namespace", "vostrel");
    out.push_back("policy", std::move(policy));
    out.push_back("samples", sample_values(base, cand));
    out.push_back("schema_version", 1);
    return json::Value(std::move(out));
}

// ---------------------------------------------------------------- review command

Result<DatasetReference> DatasetReference::parse(std::string_view text) {
    if (text.empty()) return make_error("dataset reference must not be empty");
    for (auto [prefix, kind, word] : {std::tuple{std::string_view("path:"), Kind::Path, "path"},
                                      std::tuple{std::string_view("inventory:"), Kind::Inventory, "inventory"}}) {
        // Both known prefixes are tried before the general check below, which would refuse them
        // too. Only the first prefix is cut off: "path:a:b" names the path "a:b".
        if (!text.starts_with(prefix)) continue;
        std::string_view rest = text.substr(prefix.size());
        if (rest.empty()) return make_error(std::string(word) + " dataset reference must include a path");
        return DatasetReference{kind, std::filesystem::path(std::string(rest))};
    }
    // Text that looks like some other scheme is refused instead of being taken for a file name:
    // "zip:x" fails. "./zip:x" and "my_data:x" are paths, since a slash or underscore cannot be
    // part of a scheme here, and so is ":x", with nothing before the colon.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
        }))
        return make_error("unsupported dataset reference; expected path:<directory> or inventory:<file>");
    return DatasetReference{Kind::Path, std::filesystem::path(std::string(text))};
}

json::Value ReviewArtifact::to_value() const {
    json::Object o;
    o.push_back("bytes", bytes);
    o.push_back("content_id", content_id);
    o.push_back("findings", findings);
    o.push_back("output", output);
    o.push_back("report_schema_version", static_cast<unsigned>(report_schema_version));
    o.push_back("status", status);
    return json::Value(std::move(o));
}

namespace {

using Path = std::filesystem::path;

// Threads and schema matter only when a directory is scanned; an inventory file is loaded as it
// is, whatever schema was asked for. A scan without a given schema uses 2.
Result<inventory::DatasetInventory> resolve_inventory(const DatasetReference& reference, std::size_t threads,
                                                      std::optional<unsigned> schema) {
    if (reference.kind == DatasetReference::Kind::Inventory) return inventory::load_inventory(reference.path);
    unsigned wanted = schema.value_or(2);
    if (wanted != 1 && wanted != 2) return make_error("unsupported inventory schema " + std::to_string(wanted));
    return inventory::scan_inventory_for_schema(reference.path, threads, static_cast<std::uint8_t>(wanted));
}

// Absolute, with "." dropped and ".." applied lexically.
Result<Path> normalized_absolute(const Path& path) {
    if (path.empty()) return make_error("cannot make an empty path absolute");
    Path absolute = path;
    if (!absolute.is_absolute()) {
        std::error_code ec;
        Path cwd = std::filesystem::current_path(ec);
        if (ec) return Error::os(ec.value()).context("cannot make the review output absolute");
        absolute = cwd / path;
    }
    std::vector<Path> parts;
    for (const Path& part : absolute.relative_path()) {
        // A trailing separator yields an empty part, so "out/" ends as "out".
        if (part.empty() || part == ".") continue;
        // At the root there is nothing to remove and the ".." is dropped: "/../a" becomes "/a".
        // With /work as current directory, "out/../r/./x.json" becomes "/work/r/x.json".
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    Path out = absolute.root_path();
    for (const Path& part : parts) out /= part;
    return out;
}

// Resolves links in an output path that need not exist yet. Canonicalizing needs an existing path,
// so it climbs to the nearest ancestor there is, resolves that and puts the rest back. If
// /data/link leads to /srv/d and has no "new" in it, /data/link/new/r.json becomes
// /srv/d/new/r.json. The file name itself is not followed if it is a link.
Result<Path> resolve_output(const Path& output) {
    Path normalized = TRY(normalized_absolute(output));
    if (!normalized.has_relative_path()) return make_error("review output has no file name");
    Path file_name = normalized.filename();
    if (!normalized.has_parent_path()) return make_error("review output has no parent");
    Path ancestor = normalized.parent_path();
    std::vector<Path> missing;
    // Each turn removes one component, so the loop ends at the root at the latest. Names are
    // collected from the deepest up, which is why they are added back in reverse.
    while (!posix::stat(ancestor).ok()) {
        if (!ancestor.has_relative_path()) return make_error("cannot resolve review output parent");
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    Path resolved = TRY_CTX(posix::canonicalize(ancestor), "cannot resolve review output parent");
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved / file_name;
}

// Whole path components.
bool is_within(const Path& path, const Path& root) {
    // Comparing components keeps /data/set2 out of /data/set, which a text prefix would not. A
    // path equal to the root counts as within. The comparison does not touch the file system, so
    // both paths have to be resolved beforehand.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Result<ReviewArtifact> create_review(std::string_view baseline, std::string_view candidate, const Path& output,
                                     std::size_t threads, std::size_t phash_threshold) {
    return create_review_internal(baseline, candidate, output, threads, phash_threshold, {}, std::nullopt);
}

// Runs the whole review. Cheap checks come before the scans, the output path is checked before the
// report is built, and nothing is written until the finished text has been read back, so a failure
// up to that point leaves an existing output file untouched.
Result<ReviewArtifact> create_review_internal(std::string_view baseline, std::string_view candidate,
                                              const Path& output, std::size_t threads, std::size_t phash_threshold,
                                              const MetadataPairs& extra_metadata,
                                              std::optional<unsigned> inventory_schema) {
    if (threads < 1 || threads > kMaxReviewThreads)
        return raise(InvalidArgumentError("threads must be between 1 and " + std::to_string(kMaxReviewThreads)));
    // This bound also lets the threshold be narrowed to unsigned further down without loss.
    if (phash_threshold > kMaxPhashThreshold)
        return raise(
            InvalidArgumentError("phash threshold must be between 0 and " + std::to_string(kMaxPhashThreshold)));
    // Both references are parsed before either is loaded, so a malformed second one does not cost
    // a scan of the first.
    const DatasetReference refs[] = {TRY(DatasetReference::parse(baseline)), TRY(DatasetReference::parse(candidate))};
    // Released once the report is built, before it is written out.
    using Inventory = inventory::DatasetInventory;
    auto before = std::make_unique<Inventory>(TRY(resolve_inventory(refs[0], threads, inventory_schema)));
    auto after = std::make_unique<Inventory>(TRY(resolve_inventory(refs[1], threads, inventory_schema)));

    const Path resolved = TRY(resolve_output(output));
    // A report written inside a dataset would change the very directory it describes. Both paths
    // are resolved, so a link in the output's directory does not hide that it leads there.
    for (const auto& ref : refs) {
        if (ref.kind != DatasetReference::Kind::Path) continue;
        Path root = TRY_CTX(posix::canonicalize(ref.path), "cannot resolve dataset root");
        if (is_within(resolved, root)) return make_error("review output must stay outside path-referenced datasets");
    }
    for (const auto& ref : refs) {
        if (ref.kind != DatasetReference::Kind::Inventory) continue;
        Path input = TRY_CTX(posix::canonicalize(ref.path), "cannot resolve inventory input");
        if (resolved == input) return make_error("review output must not replace an input inventory");
    }

    json::Value report = TRY(build_report(*before, *after, static_cast<unsigned>(phash_threshold)));
    // From here on the report must stand on its own copies; nothing in it may refer to the
    // inventories.
    before.reset();
    after.reset();
    json::Value* metadata = report.as_object().find("metadata");
    if (!metadata || !metadata->is_object()) return make_error("generated review metadata is invalid");
    for (const auto& [key, value] : extra_metadata) {
        // Keys added by earlier turns are found as well, so this refuses a key given twice in
        // extra_metadata as much as one the report sets itself, such as "phash_threshold".
        if (metadata->as_object().contains(key))
            return make_error("review metadata key " + report::json_quoted(key) + " is reserved");
        metadata->as_object().push_back(key, value);
    }

    std::string bytes = report::to_report_text(report);
    ReviewArtifact artifact;
    artifact.findings = report.find("findings")->as_array().size();
    const json::Value* policy = report.find("policy");
    const json::Value* status = policy ? policy->find("status") : nullptr;
    // Copied out because the pointers above die with the report, which is cleared to free its
    // memory before the text is parsed again.
    std::optional<std::string> status_text;
    if (status && status->is_string()) status_text = status->as_string();
    report = json::Value();  // only the bytes are kept from here on

    // Parses the very bytes about to be saved, so a report that its own reader would refuse never
    // reaches the disk.
    if (auto reread = report::ReviewReport::from_json(bytes); !reread.ok())
        return std::move(reread).error().context("generated review failed schema validation");
    TRY(io::save_file_atomically_with_mode(resolved, bytes, "review report", false, false));
    // Only now does the file surely exist, so that its full path can be resolved.
    Path written = TRY_CTX(posix::canonicalize(resolved), "cannot resolve generated review report");
    if (!status_text) return make_error("generated review status is invalid");

    artifact.bytes = bytes.size();
    // Covers the saved bytes and not the output path, so the same bytes saved elsewhere have the
    // same identity.
    artifact.content_id = identity::blake3_content_id(identity::kReviewPrefix, identity::kReviewTagV1, bytes);
    // A file name need not be valid UTF-8, so this text can differ from the real path and is meant
    // for display.
    artifact.output = utf8::lossy(written.native());
    artifact.report_schema_version = 1;
    artifact.status = std::move(*status_text);
    return artifact;
}

}  // namespace vostrel_core::review
