/*
 * Turns two dataset inventories into one review report. build_report matches the samples, then
 * gathers findings from the inventories themselves, the matched pairs, the samples left over,
 * groups of equal content hashes in the candidate, and shifts in bucket proportions. The findings
 * are sorted once at the end and the policy verdict is computed from that sorted list, so a new
 * kind of finding has to be added before that point. The counting and grouping tables hold string
 * views and pointers into the inventory records, which must therefore stay in place while those
 * tables are in use.
 */
#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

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

#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::review {

// Takes the IDs by value so they can be sorted and moved into the array without touching the
// caller's list. Keys are appended in alphabetical order, so a new member belongs at its sorted
// place.
json::Value finding(std::string_view code, std::string_view severity, std::string_view message,
                    std::vector<std::string> sample_ids, json::Object evidence) {
    // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b.
    // A matched pair with the same path on both sides therefore ends up with a single ID.
    std::sort(sample_ids.begin(), sample_ids.end());
    sample_ids.erase(std::unique(sample_ids.begin(), sample_ids.end()), sample_ids.end());
    json::Array ids;
    ids.reserve(sample_ids.size());
    for (auto& id : sample_ids) ids.emplace_back(std::move(id));
    json::Object o;
    o.push_back("code", code);
    o.push_back("evidence", std::move(evidence));
    o.push_back("message", message);
    o.push_back("sample_ids", std::move(ids));
    o.push_back("severity", severity);
    return json::Value(std::move(o));
}

// The key points into the finding's strings, so the finding must not be moved, changed or
// destroyed while the key is in use. Comparison follows the member order of FindingSortKey: code
// first, then sample IDs, then message.
FindingSortKey finding_sort_key(const json::Value& finding) {
    FindingSortKey key;
    auto text = [&](std::string_view member) -> std::string_view {
        const json::Value* v = finding.find(member);
        return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
    };
    key.code = text("code");
    key.message = text("message");
    // IDs that are not text are skipped here, not kept as empty entries.
    if (const json::Value* ids = finding.find("sample_ids"); ids && ids->is_array())
        for (const auto& id : ids->as_array())
            if (id.is_string()) key.sample_ids.push_back(id.as_string());
    return key;
}

namespace {

using snapshot::DatasetInventory;
using snapshot::InventoryRecord;

// Lower bounds are inclusive: 255 gives "<256", 256 gives "256-511" and 1024 gives ">=1024". The
// results are literals, so a view of them can be kept as a map key.
std::string_view size_bucket(const std::optional<std::uint32_t>& v) {
    if (!v) return "unknown";
    if (*v < 256) return "<256";
    if (*v < 512) return "256-511";
    if (*v < 1024) return "512-1023";
    return ">=1024";
}

std::string_view aspect_bucket(const InventoryRecord& r) {
    // A zero height has to be caught before the division below.
    if (!r.width || !r.height || *r.height == 0) return "unknown";
    double ratio = static_cast<double>(*r.width) / static_cast<double>(*r.height);
    // Both limits belong to square: 800 by 1000 is 0.8 and 1000 by 800 is 1.25, and both are
    // square, while 1920 by 1080 is about 1.78 and so landscape.
    if (ratio < 0.8) return "portrait";
    if (ratio <= 1.25) return "square";
    return "landscape";
}

// Bucket keys hold only views, so the text of a channel number has to outlive the counting; a
// temporary from std::to_string would leave the key dangling. The table is built on the first call
// and has entries for 0 to 255 only.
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

// Adds each record to one bucket per dimension, so the counts within a dimension sum to the number
// of records on that side. The side argument is the slot in the counter pair: 0 for baseline, 1
// for candidate.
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
        // A key seen for the first time starts with both slots at zero, so a bucket found on one
        // side only still has a valid count for the other.
        for (const auto& key : keys) ++counts[key][side];
    }
}

// An empty side yields 0 instead of dividing by zero; otherwise 3 of 12 gives 0.25.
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

// Sorts finding codes into failures and warnings. The table wins over the severity a finding
// carries; a code outside it, such as EXACT_DUPLICATE_GROUP, counts by its own. Severity "info"
// lands in neither set, so a report with nothing but info findings passes.
json::Value policy_result(const json::Array& findings) {
    // Sets keep each code once and in text order, however many findings share it.
    std::set<std::string_view> failures, warnings;
    for (const auto& f : findings) {
        const json::Value* code = f.find("code");
        if (!code || !code->is_string()) continue;
        std::string_view effective;
        for (const auto& [c, severity] : kEffectivePolicy)
            if (c == code->as_string()) effective = severity;
        // Still empty means the table has no entry for this code.
        if (effective.empty()) {
            const json::Value* own = f.find("severity");
            if (!own || !own->is_string()) continue;
            effective = own->as_string();
        }
        if (effective == "error")
            failures.insert(code->as_string());
        else if (effective == "warning")
            warnings.insert(code->as_string());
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
    // One failure outranks any number of warnings.
    std::string_view status = !failures.empty() ? "fail" : !warnings.empty() ? "warn" : "pass";
    json::Object o;
    o.push_back("effective_policy", std::move(effective));
    o.push_back("failures", array_of(failures));
    o.push_back("status", status);
    o.push_back("warnings", array_of(warnings));
    return json::Value(std::move(o));
}

// Sorts indices instead of the values, with one key computed per finding. The keys borrow from the
// findings, so the values may be moved out only once the sort is done. Findings with equal keys
// keep the order in which they were raised.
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
    // Keep this number in step with the members pushed below.
    o.members().reserve(14);
    o.push_back("channels", optional_value(r.channels));
    o.push_back("content_hash", r.content_hash);
    o.push_back("decode_error", optional_value(r.decode_error));
    o.push_back("height", optional_value(r.height));
    o.push_back("label", r.label);
    o.push_back("logical_path", r.logical_path);
    o.push_back("media_format", optional_value(r.media_format));
    // Written as ready-made number text, so the 128-bit time does not pass through a narrower
    // integer or a double.
    o.push_back("mtime_ns", json::Value::number_text(json::i128_text(r.mtime_ns)));
    o.push_back("perceptual_hash", optional_value(r.perceptual_hash));
    o.push_back("relative_path", r.relative_path);
    o.push_back("size", r.size);
    o.push_back("snapshot", r.snapshot ? json::Value(*r.snapshot) : json::Value());
    o.push_back("split", r.split);
    o.push_back("width", optional_value(r.width));
    return json::Value(std::move(o));
}

json::Value sample_values(std::span<const InventoryRecord> baseline, std::span<const InventoryRecord> candidate) {
    std::vector<const InventoryRecord*> all;
    all.reserve(baseline.size() + candidate.size());
    for (const auto& r : baseline) all.push_back(&r);
    for (const auto& r : candidate) all.push_back(&r);
    // Only the path is compared, so a path present on both sides ties; the stable sort then leaves
    // the baseline record first, as it was pushed first.
    std::stable_sort(all.begin(), all.end(), path_less);
    json::Array out;
    out.reserve(all.size());
    for (const InventoryRecord* r : all) out.push_back(sample_value(*r));
    return json::Value(std::move(out));
}

// Elements of an initializer list are const, so the values are copied into the object and not
// moved.
json::Object evidence_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.push_back(std::string(k), v);
    return o;
}

}  // namespace

// Both sides are counted into one ordered map, so a bucket found on either side gets a row, with a
// count of 0 where it is missing. Keys sort as text, not by size: "256-511" comes before
// "512-1023", and "<256" after both.
std::vector<review::DistributionDelta> distribution_deltas(std::span<const InventoryRecord> baseline,
                                                           std::span<const InventoryRecord> candidate) {
    BucketCounts counts;
    count_buckets(baseline, 0, counts);
    count_buckets(candidate, 1, counts);
    std::vector<review::DistributionDelta> rows;
    rows.reserve(counts.size());
    for (const auto& [key, count] : counts) {
        review::DistributionDelta row;
        row.before_count = count[0];
        row.after_count = count[1];
        row.before_proportion = proportion(count[0], baseline.size());
        row.after_proportion = proportion(count[1], candidate.size());
        row.dimension = key.first;
        row.key = key.second;
        // The change is relative to the baseline share: 0.25 to 0.5 gives 100. For a bucket absent
        // from the baseline there is nothing to divide by, so the field is left as constructed.
        if (row.before_proportion != 0.0)
            row.percentage_delta = (row.after_proportion - row.before_proportion) / row.before_proportion * 100.0;
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<json::Value> build_report(const DatasetInventory& baseline, const DatasetInventory& candidate,
                                 unsigned threshold) {
    const auto& base = baseline.records();
    const auto& cand = candidate.records();
    MatchOutcome matched;
    {
        // The match views are needed only for this call and are released with the scope. The
        // outcome refers to records by their index in base and cand.
        const std::vector<MatchRecord> vb = match_view(base), vc = match_view(cand);
        matched = TRY(match_samples(vb, vc, threshold));
    }

    std::vector<json::Value> findings;
    // Findings already held by the inventories are rebuilt through finding, which sorts their IDs,
    // and get empty evidence.
    for (const DatasetInventory* inv : {&baseline, &candidate})
        for (const auto& f : inv->findings())
            findings.push_back(finding(f.code, f.severity, f.message, f.sample_ids, {}));

    json::Array matches;
    matches.reserve(matched.matches.size());
    for (const Match& m : matched.matches) {
        const InventoryRecord& b = base[m.baseline];
        const InventoryRecord& c = cand[m.candidate];
        // A pair can raise up to four findings: one each for split, label and path, and one for
        // content.
        auto raise_for = [&](std::string_view code, std::string_view message, json::Object evidence = {}) {
            findings.push_back(finding(code, "info", message, {b.relative_path, c.relative_path}, std::move(evidence)));
        };
        if (b.split != c.split) raise_for("SPLIT_CHANGED", "sample changed split");
        if (b.label != c.label) raise_for("LABEL_CHANGED", "sample changed label");
        if (b.logical_path != c.logical_path) raise_for("SAMPLE_MOVED", "sample path changed");
        const bool same_content = b.content_hash == c.content_hash;
        if (!same_content) {
            json::Object evidence;
            if (m.distance) evidence.push_back("perceptual_distance", *m.distance);
            // The limit is inclusive: with a threshold of 8, distances 5 and 8 count as a
            // re-encode, while 9 or a missing distance counts as changed content.
            if (m.distance && *m.distance <= threshold)
                raise_for("PROBABLE_REENCODE", "sample bytes changed but perceptual content is similar",
                          std::move(evidence));
            else
                raise_for("CONTENT_CHANGED", "sample content changed", std::move(evidence));
        }
        json::Object match;
        match.push_back("baseline_id", b.relative_path);
        match.push_back("candidate_id", c.relative_path);
        // Confidence depends on the content hashes alone, not on the match method or the distance.
        match.push_back("confidence", same_content ? "exact" : "probable");
        match.push_back("distance", m.distance ? json::Value(*m.distance) : json::Value());
        match.push_back("method", method_text(m.method));
        matches.emplace_back(std::move(match));
    }
    // Already in baseline path, candidate path order: the identities are those paths.

    for (std::size_t i = 0; i < cand.size(); ++i)
        if (!matched.candidate_matched[i])
            findings.push_back(finding("SAMPLE_ADDED", "info", "sample was added", {cand[i].relative_path}, {}));
    // The matched flags share their index with the records, here and in the loop above.
    for (std::size_t i = 0; i < base.size(); ++i)
        if (!matched.baseline_matched[i])
            findings.push_back(finding("SAMPLE_REMOVED", "info", "sample was removed", {base[i].relative_path}, {}));
    // Matches and flags have been consumed by now, so their memory is released before the hash
    // index is built; nothing below may use them.
    matched = {};

    // Repeated hashes are rare: count by hash, then order only the repeated ones.
    std::unordered_map<std::string_view, std::vector<const InventoryRecord*>> by_hash;
    by_hash.reserve(cand.size());
    // Only candidate records are grouped, so duplicates that exist just in the baseline raise
    // nothing here.
    for (const auto& r : cand) by_hash[r.content_hash].push_back(&r);
    std::vector<std::pair<std::string_view, std::vector<const InventoryRecord*>*>> groups;
    // The stored pointers refer to vectors inside by_hash, so nothing may be inserted or erased
    // there while groups is in use.
    for (auto& [hash, members] : by_hash)
        if (members.size() >= 2) groups.emplace_back(hash, &members);
    // A hash map has no fixed iteration order, so sorting makes the group order repeatable. Hashes
    // are unique here, which means the pointers never decide a comparison.
    std::sort(groups.begin(), groups.end());
    for (auto& [hash, group] : groups) {
        auto& members = *group;
        std::sort(members.begin(), members.end(), path_less);
        std::vector<std::string> ids;
        std::set<std::string_view> splits;
        // Two files in train and one in test give two splits and so both findings below; three
        // files in train give only the first.
        for (const InventoryRecord* r : members) {
            ids.push_back(r->relative_path);
            splits.insert(r->split);
        }
        // Each finding takes ownership of its evidence, so a fresh object is made per call. The ID
        // list is likewise copied for the first finding and moved only into the last.
        auto evidence = [&] {
            return evidence_of({{"content_hash", json::Value(hash)}, {"group_size", json::Value(members.size())}});
        };
        findings.push_back(finding("EXACT_DUPLICATE_GROUP", "warning", "identical image bytes appear more than once",
                                   ids, evidence()));
        if (splits.size() >= 2)
            findings.push_back(finding("CROSS_SPLIT_EXACT_LEAKAGE", "error",
                                       "identical image bytes appear across splits", std::move(ids), evidence()));
    }
    // Goes first because its pointers lead into by_hash.
    groups.clear();
    by_hash = {};

    std::vector<review::DistributionDelta> rows = distribution_deltas(base, cand);
    json::Array distributions;
    distributions.reserve(rows.size());
    for (const auto& row : rows) {
        // The test uses the absolute move in share, not the relative one: 0.25 to 0.5 moves 0.25
        // and raises a finding, while 0.01 to 0.03 triples but moves only 0.02 and does not. Split
        // rows raise nothing, yet are still listed under distributions.
        if (std::fabs(row.after_proportion - row.before_proportion) >= kDistributionChangeThreshold &&
            row.dimension != "split") {
            std::string_view code =
                row.dimension == "label" ? "LABEL_DISTRIBUTION_CHANGED" : "MEDIA_DISTRIBUTION_CHANGED";
            findings.push_back(finding(code, "warning", row.dimension + " distribution changed for " + row.key, {},
                                       evidence_of({{"dimension", json::Value(row.dimension)},
                                                    {"key", json::Value(row.key)},
                                                    {"before_proportion", json::Value(row.before_proportion)},
                                                    {"after_proportion", json::Value(row.after_proportion)}})));
        }
        distributions.push_back(review::to_value(row));
    }

    json::Array sorted = sorted_findings(std::move(findings));
    // Reads the sorted list, so it has to run before that list is moved into the report.
    json::Value policy = policy_result(sorted);

    json::Object metadata;
    metadata.push_back("baseline_coverage", baseline.coverage());
    // A failed content ID ends the build with that error and no partial report.
    metadata.push_back("baseline_inventory_id", TRY(baseline.content_id()));
    metadata.push_back("baseline_unsupported", baseline.unsupported_paths().size());
    metadata.push_back("candidate_coverage", candidate.coverage());
    metadata.push_back("candidate_inventory_id", TRY(candidate.content_id()));
    metadata.push_back("candidate_unsupported", candidate.unsupported_paths().size());
    // These texts restate the limits coded in size_bucket and aspect_bucket and must change
    // together with them.
    metadata.push_back("distribution_bucket_boundaries",
                       json::Array{"size: <256, 256-511, 512-1023, >=1024, unknown",
                                   "aspect_ratio: portrait <0.8, square 0.8-1.25, landscape >1.25, unknown"});
    metadata.push_back("layout", "imagefolder");
    metadata.push_back("phash_threshold", threshold);
    metadata.push_back("review_engine", kReviewEngine);

    json::Object out;
    // The root is dereferenced without a test, so both inventories must have one.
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

}  // namespace vostrel_core::review
