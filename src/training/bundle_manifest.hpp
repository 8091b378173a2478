// The manifest "vostrel.bundle.json" of a training bundle: source, export
// configuration, totals, split summaries, shard descriptors and its own
// content identity.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "training/export_config.hpp"
#include "training/jsonl_view.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

inline constexpr std::string_view kManifestFileName = "vostrel.bundle.json";
inline constexpr std::uint64_t kMaxManifestBytes = 4194304;
inline constexpr std::uint64_t kMaxBundleRecords = 250000;
inline constexpr std::uint64_t kMaxBundleBytes = 8590184592;  // 8 GiB plus one LF per record
inline constexpr std::uint64_t kMaxBundleShards = 4096;

struct TrainingSplitSummary {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t shards = 0;

    bool operator==(const TrainingSplitSummary&) const = default;

    static constexpr std::string_view kJsonName = "TrainingSplitSummary";
    static constexpr auto json_fields() {
        using T = TrainingSplitSummary;
        return json::fields(json::field<&T::records>("records"), json::field<&T::bytes>("bytes"),
                            json::field<&T::shards>("shards"));
    }
};

struct TrainingShard {
    std::string path;  // "{split}/part-{index:05}.jsonl"
    std::string split;
    std::uint64_t index = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::string shard_id;

    bool operator==(const TrainingShard&) const = default;

    static constexpr std::string_view kJsonName = "TrainingShard";
    static constexpr auto json_fields() {
        using T = TrainingShard;
        return json::fields(json::field<&T::path>("path"), json::field<&T::split>("split"),
                            json::field<&T::index>("index"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::shard_id>("shard_id"));
    }
};

using SplitSummaries = std::map<std::string, TrainingSplitSummary, std::less<>>;

// "{split}/part-{index:05}.jsonl" and its file name within the split.
std::string shard_file_name(std::uint64_t index);
std::string shard_path(std::string_view split, std::uint64_t index);

// Adds value to a record, byte or shard count; false, with the count left
// alone, where the sum would not fit.
inline bool add_checked(std::uint64_t& total, std::uint64_t value) {
    if (total > UINT64_MAX - value) return false;
    total += value;
    return true;
}

struct TrainingBundleManifest {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    TrainingSourceBinding source;
    std::optional<JsonlSubsetViewBinding> view;  // absent for a whole revision
    TrainingExportConfig config;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    SplitSummaries splits;
    std::vector<TrainingShard> shards;
    std::string bundle_id;

    // Summaries and totals come from the shards; the identity is computed.
    static Result<TrainingBundleManifest> create(TrainingSourceBinding source,
                                                 std::optional<JsonlSubsetViewBinding> view,
                                                 TrainingExportConfig config, std::vector<TrainingShard> shards);
    // The pretty manifest file.
    Result<std::string> to_json() const;
    // "bundle_" over the compact form without bundle_id.
    std::string compute_id() const;
    Status validate() const;

    static constexpr std::string_view kJsonName = "TrainingBundleManifest";
    static constexpr auto json_fields() {
        using T = TrainingBundleManifest;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::source>("source"),
                            json::field<&T::view>("view"), json::field<&T::config>("config"),
                            json::field<&T::records>("records"), json::field<&T::bytes>("bytes"),
                            json::field<&T::splits>("splits"), json::field<&T::shards>("shards"),
                            json::field<&T::bundle_id>("bundle_id"));
    }
};

// The manifest document as read back: UTF-8, no repeated member, the strict
// reader, validation and the recomputed identity, in that order.
Result<TrainingBundleManifest> parse_training_bundle_manifest(std::string_view bytes);

}  // namespace vostrel_core::training
