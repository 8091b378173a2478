#include "training/bundle_manifest.hpp"

#include <cstdio>
#include <set>

#include "core/identity.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "store/revision.hpp"

namespace vostrel_core::training {
namespace {

constexpr std::string_view kNamespace = "vostrel";
constexpr std::string_view kKind = "training_bundle";
constexpr std::uint8_t kSchemaVersion = 1;

// The manifest's members without bundle_id, as the identity covers them.
constexpr auto identity_fields() {
    constexpr auto all = TrainingBundleManifest::json_fields();
    std::array<json::Field<TrainingBundleManifest>, all.size() - 1> table{};
    for (std::size_t i = 0; i + 1 < all.size(); ++i) table[i] = all[i];
    return table;
}
constexpr std::string_view kManifestIdentityName = "TrainingBundleManifest";
using ManifestIdentityCodec = json::TableOf<TrainingBundleManifest, identity_fields, kManifestIdentityName>;

Status check_shards(const TrainingBundleManifest& m) {
    std::map<std::string, std::size_t, std::less<>> position;
    for (std::size_t i = 0; i < m.config.splits.size(); ++i) position[m.config.splits[i].name] = i;
    std::map<std::string, std::uint64_t, std::less<>> next_index;
    std::set<std::string, std::less<>> paths;
    SplitSummaries recomputed;
    for (const auto& split : m.config.splits) recomputed[split.name] = {};
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    bool exact = true;
    std::size_t previous = 0;
    const Error invalid = make_error("training bundle contains an invalid shard descriptor");
    for (const TrainingShard& shard : m.shards) {
        auto where = position.find(shard.split);
        if (where == position.end()) return make_error("training shard names an unknown split");
        if (shard.path != shard_path(shard.split, shard.index)) return invalid;
        if (paths.contains(shard.path) || where->second < previous) return invalid;
        std::uint64_t& expected = next_index[shard.split];
        if (shard.index != expected) return invalid;
        if (shard.records < 1 || shard.records > m.config.max_shard_records) return invalid;
        if (shard.bytes < 1 || (shard.bytes > m.config.max_shard_bytes && shard.records != 1)) return invalid;
        expected = shard.index + 1;
        TRY(store::validate_content_id(shard.shard_id, core::kTrainingShard.prefix, "training shard_id"));
        paths.insert(shard.path);
        previous = where->second;
        TrainingSplitSummary& summary = recomputed[shard.split];
        exact &= add_checked(summary.records, shard.records) && add_checked(summary.bytes, shard.bytes) &&
                 add_checked(summary.shards, 1) && add_checked(records, shard.records) &&
                 add_checked(bytes, shard.bytes);
    }
    if (!exact || records != m.records || bytes != m.bytes || recomputed != m.splits)
        return make_error("training bundle aggregate summaries do not match its shards");
    return {};
}

}  // namespace

std::string shard_file_name(std::uint64_t index) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "part-%05llu.jsonl", static_cast<unsigned long long>(index));
    return buffer;
}

std::string shard_path(std::string_view split, std::uint64_t index) {
    return std::string(split) + "/" + shard_file_name(index);
}

Result<TrainingBundleManifest> TrainingBundleManifest::create(TrainingSourceBinding source,
                                                              std::optional<JsonlSubsetViewBinding> view,
                                                              TrainingExportConfig config,
                                                              std::vector<TrainingShard> shards) {
    SplitSummaries splits;
    for (const auto& split : config.splits) splits[split.name] = {};
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    for (const TrainingShard& shard : shards) {
        auto where = splits.find(shard.split);
        if (where == splits.end()) return make_error("training shard names an unknown split");
        TrainingSplitSummary& summary = where->second;
        if (!add_checked(summary.records, shard.records)) return make_error("record count overflow");
        if (!add_checked(summary.bytes, shard.bytes)) return make_error("byte count overflow");
        summary.shards += 1;
        if (!add_checked(records, shard.records)) return make_error("record count overflow");
        if (!add_checked(bytes, shard.bytes)) return make_error("byte count overflow");
    }
    TrainingBundleManifest m{std::string(kNamespace),
                             std::string(kKind),
                             kSchemaVersion,
                             std::move(source),
                             std::move(view),
                             std::move(config),
                             records,
                             bytes,
                             std::move(splits),
                             std::move(shards),
                             {}};
    m.bundle_id = m.compute_id();
    TRY(m.validate());
    return m;
}

std::string TrainingBundleManifest::compute_id() const {
    core::ContentIdHasher hasher(core::kTrainingBundle);
    json::UpdateSink sink(hasher);
    json::encode<TrainingBundleManifest, ManifestIdentityCodec>(sink, *this, json::Layout::compact);
    return hasher.content_id();
}

Result<std::string> TrainingBundleManifest::to_json() const {
    std::string text = json::encode_pretty(*this);
    if (text.size() > kMaxManifestBytes) return make_error("training bundle manifest exceeds 4194304 bytes");
    return text;
}

Status TrainingBundleManifest::validate() const {
    if (namespace_ != kNamespace || kind != kKind || schema_version != kSchemaVersion)
        return make_error("unsupported training bundle manifest identity or schema");
    TRY(source.validate());
    if (view) {
        TRY(view->validate());
        if (view->selected_records == 0 || view->selected_records != records)
            return make_error("training bundle subset view does not match its record count");
    }
    TRY(config.validate());
    TRY(store::validate_content_id(bundle_id, core::kTrainingBundle.prefix, "training bundle_id"));
    if (records > kMaxBundleRecords || bytes > kMaxBundleBytes || shards.size() > kMaxBundleShards)
        return make_error("training bundle exceeds its record or shard limit");
    bool same_keys = splits.size() == config.splits.size();
    for (const auto& split : config.splits) same_keys &= splits.contains(split.name);
    if (!same_keys) return make_error("training bundle split summaries do not match configuration");
    return check_shards(*this);
}

Result<TrainingBundleManifest> parse_training_bundle_manifest(std::string_view bytes) {
    if (!utf8::is_valid(bytes))
        return make_error(utf8::invalid_sequence_message(bytes)).context("training bundle manifest is not valid UTF-8");
    TRY_CTX(json::reject_duplicate_json_members(bytes), "invalid training bundle manifest");
    TrainingBundleManifest manifest =
        TRY_CTX(json::decode<TrainingBundleManifest>(bytes), "invalid training bundle manifest");
    TRY(manifest.validate());
    if (manifest.compute_id() != manifest.bundle_id)
        return make_error("training bundle identity does not match its manifest");
    return manifest;
}

}  // namespace vostrel_core::training
