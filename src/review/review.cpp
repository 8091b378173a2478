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

Result<snapshot::DatasetInventory> resolve_inventory(const DatasetReference& reference, std::size_t threads,
                                                      std::optional<unsigned> schema) {
    if (reference.kind == DatasetReference::Kind::Inventory) return snapshot::load_inventory(reference.path);
    unsigned wanted = schema.value_or(2);
    if (wanted != 1 && wanted != 2) return make_error("unsupported inventory schema " + std::to_string(wanted));
    return snapshot::scan_inventory_for_schema(reference.path, threads, static_cast<std::uint8_t>(wanted));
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
        if (part.empty() || part == ".") continue;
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

Result<Path> resolve_output(const Path& output) {
    Path normalized = TRY(normalized_absolute(output));
    if (!normalized.has_relative_path()) return make_error("review output has no file name");
    Path file_name = normalized.filename();
    if (!normalized.has_parent_path()) return make_error("review output has no parent");
    Path ancestor = normalized.parent_path();
    std::vector<Path> missing;
    while (!fs::stat(ancestor).ok()) {
        if (!ancestor.has_relative_path()) return make_error("cannot resolve review output parent");
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    Path resolved = TRY_CTX(fs::canonicalize(ancestor), "cannot resolve review output parent");
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved / file_name;
}

// Whole path components.
bool is_within(const Path& path, const Path& root) {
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

Result<ReviewArtifact> create_review_internal(std::string_view baseline, std::string_view candidate,
                                              const Path& output, std::size_t threads, std::size_t phash_threshold,
                                              const MetadataPairs& extra_metadata,
                                              std::optional<unsigned> inventory_schema) {
    if (threads < 1 || threads > kMaxReviewThreads)
        return core::raise(core::InvalidArgumentError("threads must be between 1 and " + std::to_string(kMaxReviewThreads)));
    if (phash_threshold > kMaxPhashThreshold)
        return core::raise(
            core::InvalidArgumentError("phash threshold must be between 0 and " + std::to_string(kMaxPhashThreshold)));
    const DatasetReference refs[] = {TRY(DatasetReference::parse(baseline)), TRY(DatasetReference::parse(candidate))};
    // Released once the report is built, before it is written out.
    using Inventory = snapshot::DatasetInventory;
    auto before = std::make_unique<Inventory>(TRY(resolve_inventory(refs[0], threads, inventory_schema)));
    auto after = std::make_unique<Inventory>(TRY(resolve_inventory(refs[1], threads, inventory_schema)));

    const Path resolved = TRY(resolve_output(output));
    for (const auto& ref : refs) {
        if (ref.kind != DatasetReference::Kind::Path) continue;
        Path root = TRY_CTX(fs::canonicalize(ref.path), "cannot resolve dataset root");
        if (is_within(resolved, root)) return make_error("review output must stay outside path-referenced datasets");
    }
    for (const auto& ref : refs) {
        if (ref.kind != DatasetReference::Kind::Inventory) continue;
        Path input = TRY_CTX(fs::canonicalize(ref.path), "cannot resolve inventory input");
        if (resolved == input) return make_error("review output must not replace an input inventory");
    }

    json::Value report = TRY(build_report(*before, *after, static_cast<unsigned>(phash_threshold)));
    before.reset();
    after.reset();
    json::Value* metadata = report.as_object().find("metadata");
    if (!metadata || !metadata->is_object()) return make_error("generated review metadata is invalid");
    for (const auto& [key, value] : extra_metadata) {
        if (metadata->as_object().contains(key))
            return make_error("review metadata key " + json::quoted(key) + " is reserved");
        metadata->as_object().push_back(key, value);
    }

    std::string bytes = review::to_report_text(report);
    ReviewArtifact artifact;
    artifact.findings = report.find("findings")->as_array().size();
    const json::Value* policy = report.find("policy");
    const json::Value* status = policy ? policy->find("status") : nullptr;
    std::optional<std::string> status_text;
    if (status && status->is_string()) status_text = status->as_string();
    report = json::Value();  // only the bytes are kept from here on

    if (auto reread = review::ReviewReport::from_json(bytes); !reread.ok())
        return std::move(reread).error().context("generated review failed schema validation");
    TRY(fs::save_file_atomically_with_mode(resolved, bytes, "review report", false, false));
    Path written = TRY_CTX(fs::canonicalize(resolved), "cannot resolve generated review report");
    if (!status_text) return make_error("generated review status is invalid");

    artifact.bytes = bytes.size();
    artifact.content_id = core::blake3_content_id(core::kReviewPrefix, core::kReviewTagV1, bytes);
    artifact.output = utf8::lossy(written.native());
    artifact.report_schema_version = 1;
    artifact.status = std::move(*status_text);
    return artifact;
}

}  // namespace vostrel_core::review
