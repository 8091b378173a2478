/*
 * Turns two dataset references into a written review report and a small record describing it. A
 * reference is parsed, then either loaded as an inventory file or scanned as a directory, and the
 * two inventories are compared into one JSON report. That report is serialised once; the same
 * bytes are re-read as a check, written, counted and hashed, so the record describes exactly what
 * went to disk. Thread and threshold limits are checked before a dataset is read, and the output
 * location before the comparison starts.
 */
#include "review/review.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"
#include "snapshot/snapshot.hpp"

namespace vostrel_core::review {

// Tries the two explicit prefixes first, then takes the text as a bare directory unless it looks
// like another scheme. Prefixes are case-sensitive: "path:a" gives the path a, while "Path:a"
// falls through to the scheme check and is refused.
Result<DatasetReference> DatasetReference::parse(std::string_view text) {
    if (text.empty()) return make_error("dataset reference must not be empty");
    for (auto [prefix, kind, word] : {std::tuple{std::string_view("path:"), Kind::Path, "path"},
                                      std::tuple{std::string_view("inventory:"), Kind::Inventory, "inventory"}}) {
        if (!text.starts_with(prefix)) continue;
        std::string_view rest = text.substr(prefix.size());
        if (rest.empty()) return make_error(std::string(word) + " dataset reference must include a path");
        return DatasetReference{kind, std::filesystem::path(std::string(rest))};
    }
    std::size_t colon = text.find(':');
    // Letters, digits, "+", "-" or "." before the first colon read as a scheme, so "ftp:data" is
    // refused instead of being scanned as a directory. "./a:b" has a slash before its colon and
    // ":x" has nothing before it, so both stay bare paths. A directory named a:b must be given as
    // "path:a:b".
    if (colon != std::string_view::npos && colon > 0 &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
        }))
        return make_error("unsupported dataset reference; expected path:<directory> or inventory:<file>");
    return DatasetReference{Kind::Path, std::filesystem::path(std::string(text))};
}

// Members are added in alphabetical order of their keys; a new one belongs in its sorted place.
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

// The schema matters only for directories: an inventory file is loaded as it stands, and the
// argument is not even checked for it.
Result<snapshot::DatasetInventory> resolve_inventory(const DatasetReference& reference, std::size_t threads,
                                                     std::optional<unsigned> schema) {
    if (reference.kind == DatasetReference::Kind::Inventory) return snapshot::load_inventory(reference.path);
    unsigned wanted = schema.value_or(2);
    // Must precede the cast to uint8_t below, which would turn 257 into 1 and let it pass as a
    // known schema.
    if (wanted != 1 && wanted != 2) return make_error("unsupported inventory schema " + std::to_string(wanted));
    return snapshot::scan_inventory_for_schema(reference.path, threads, static_cast<std::uint8_t>(wanted));
}

}  // namespace

Result<ReviewArtifact> create_review(std::string_view baseline, std::string_view candidate, const Path& output,
                                     std::size_t threads, std::size_t phash_threshold) {
    return create_review_internal(baseline, candidate, output, threads, phash_threshold, {}, std::nullopt);
}

Result<ReviewArtifact> create_review_internal(std::string_view baseline, std::string_view candidate, const Path& output,
                                              std::size_t threads, std::size_t phash_threshold,
                                              const MetadataPairs& extra_metadata,
                                              std::optional<unsigned> inventory_schema) {
    if (threads < 1 || threads > kMaxReviewThreads)
        return core::raise(
            core::InvalidArgumentError("threads must be between 1 and " + std::to_string(kMaxReviewThreads)));
    if (phash_threshold > kMaxPhashThreshold)
        return core::raise(
            core::InvalidArgumentError("phash threshold must be between 0 and " + std::to_string(kMaxPhashThreshold)));
    // Parsed one by one: an early return from inside an aggregate initialiser
    // would skip the destruction of the elements already built.
    DatasetReference first = TRY(DatasetReference::parse(baseline));
    DatasetReference second = TRY(DatasetReference::parse(candidate));
    // Index 0 is the baseline and index 1 the candidate; the order decides which inventory counts
    // as before and which as after.
    const DatasetReference refs[] = {std::move(first), std::move(second)};
    // Released once the report is built, before it is written out.
    using Inventory = snapshot::DatasetInventory;
    auto before = std::make_unique<Inventory>(TRY(resolve_inventory(refs[0], threads, inventory_schema)));
    auto after = std::make_unique<Inventory>(TRY(resolve_inventory(refs[1], threads, inventory_schema)));

    // Only directory references become roots. They are canonicalised so that an output reached
    // through a symbolic link is compared with the dataset's real location.
    std::vector<Path> roots;
    for (const auto& ref : refs)
        if (ref.kind == DatasetReference::Kind::Path)
            roots.push_back(TRY_CTX(fs::canonicalize(ref.path), "cannot resolve dataset root"));
    const snapshot::OutputTarget target = TRY(snapshot::place_output(
        output, snapshot::PlacementRules{roots, make_error("review output must stay outside path-referenced datasets"),
                                         "review output has no parent", "review output has no file name",
                                         snapshot::DotDot::lexical}));
    // An inventory input is a single file, so the output may sit beside it but may not be the file
    // itself.
    for (const auto& ref : refs) {
        if (ref.kind != DatasetReference::Kind::Inventory) continue;
        Path input = TRY_CTX(fs::canonicalize(ref.path), "cannot resolve inventory input");
        if (target.path == input) return make_error("review output must not replace an input inventory");
    }

    json::Value report = TRY(build_report(*before, *after, static_cast<unsigned>(phash_threshold)));
    before.reset();
    after.reset();
    // Points into report, so it may be used only until report is reset further down.
    json::Value* metadata = report.as_object().find("metadata");
    if (!metadata || !metadata->is_object()) return make_error("generated review metadata is invalid");
    // Added before serialisation, so the extra pairs are covered by the content ID. The lookup
    // also sees pairs added by earlier rounds, so a key given twice fails on its second use.
    for (const auto& [key, value] : extra_metadata) {
        if (metadata->as_object().contains(key))
            return make_error("review metadata key " + json::quoted(key) + " is reserved");
        metadata->as_object().push_back(key, value);
    }

    std::string bytes = review::to_report_text(report);
    ReviewArtifact artifact;
    // The finding count and the status are copied out here because the JSON tree is dropped before
    // the bytes are checked and written; policy and status dangle after that.
    artifact.findings = report.find("findings")->as_array().size();
    const json::Value* policy = report.find("policy");
    const json::Value* status = policy ? policy->find("status") : nullptr;
    std::optional<std::string> status_text;
    if (status && status->is_string()) status_text = status->as_string();
    report = json::Value();  // only the bytes are kept from here on

    // Runs the reader over the exact bytes before they are written, so a report it refuses does
    // not replace a file at the target.
    if (auto reread = review::ReviewReport::from_json(bytes); !reread.ok())
        return std::move(reread).error().context("generated review failed schema validation");
    TRY(snapshot::atomic_write(target, bytes, "review report"));
    // Canonicalising needs an existing file, so this has to follow the write.
    Path written = TRY_CTX(fs::canonicalize(target.path), "cannot resolve generated review report");
    if (!status_text) return make_error("generated review status is invalid");

    artifact.bytes = bytes.size();
    // Hashed with the same identity kind that publish_review checks, so these bytes and this ID
    // can be published together unchanged.
    artifact.content_id = core::blake3_content_id(core::kReviewV1, bytes);
    artifact.output = fs::path_text_lossy(written);
    artifact.report_schema_version = 1;
    artifact.status = std::move(*status_text);
    return artifact;
}

}  // namespace vostrel_core::review
