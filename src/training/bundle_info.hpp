// Reading a training bundle through its manifest: optional verification,
// identity pins and the consumer plan that training frameworks read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "training/bundle_manifest.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

inline constexpr std::string_view kIntegrityScope = "manifest-and-all-shards-v1";

struct TrainingConsumerShard {
    std::string relative_path;
    std::string split;
    std::uint64_t index = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::string shard_id;

    bool operator==(const TrainingConsumerShard&) const = default;

    static constexpr std::string_view kJsonName = "TrainingConsumerShard";
    static constexpr auto json_fields() {
        using T = TrainingConsumerShard;
        return json::fields(json::field<&T::relative_path>("relative_path"), json::field<&T::split>("split"),
                            json::field<&T::index>("index"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::shard_id>("shard_id"));
    }
};

struct TrainingConsumerSplit {
    std::string name;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::vector<TrainingConsumerShard> shards;

    bool operator==(const TrainingConsumerSplit&) const = default;

    static constexpr std::string_view kJsonName = "TrainingConsumerSplit";
    static constexpr auto json_fields() {
        using T = TrainingConsumerSplit;
        return json::fields(json::field<&T::name>("name"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::shards>("shards"));
    }
};

struct TrainingConsumerPlan {
    std::uint8_t schema_version = 1;
    bool verified = true;
    std::string integrity_scope;
    std::string bundle_id;
    std::string format;
    std::string record_encoding;
    TrainingSourceBinding source;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::vector<TrainingConsumerSplit> splits;

    static constexpr std::string_view kJsonName = "TrainingConsumerPlan";
    static constexpr auto json_fields() {
        using T = TrainingConsumerPlan;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::verified>("verified"),
                            json::field<&T::integrity_scope>("integrity_scope"),
                            json::field<&T::bundle_id>("bundle_id"), json::field<&T::format>("format"),
                            json::field<&T::record_encoding>("record_encoding"), json::field<&T::source>("source"),
                            json::field<&T::records>("records"), json::field<&T::bytes>("bytes"),
                            json::field<&T::splits>("splits"));
    }
};

struct TrainingBundleInfo {
    std::string bundle_id;
    std::uint8_t schema_version = 0;
    std::string source_revision_id;
    std::string source_state_id;
    std::string assurance;
    std::optional<std::string> recipe_id;
    std::optional<std::string> view_id;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    SplitSummaries splits;
    bool verified = false;
    std::optional<TrainingConsumerPlan> consumer_plan;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "TrainingBundleInfo";
    static constexpr auto json_fields() {
        using T = TrainingBundleInfo;
        return json::fields(json::field<&T::bundle_id>("bundle_id"), json::field<&T::schema_version>("schema_version"),
                            json::field<&T::source_revision_id>("source_revision_id"),
                            json::field<&T::source_state_id>("source_state_id"),
                            json::field<&T::assurance>("assurance"), json::field<&T::recipe_id>("recipe_id"),
                            json::field<&T::view_id>("view_id"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::splits>("splits"),
                            json::field<&T::verified>("verified"), json::field<&T::consumer_plan>("consumer_plan"));
    }
};

struct BundleInspection {
    bool verify = false;
    bool consumer_plan = false;
    std::optional<std::string> expect_bundle;
    std::optional<std::string> expect_revision;
    std::optional<std::string> require_assurance;
    std::optional<std::string> split;
};

Result<TrainingBundleInfo> inspect_training_bundle_with_consumer(const std::filesystem::path& manifest_path,
                                                                 const BundleInspection& options);

Result<TrainingConsumerPlan> build_consumer_plan(const TrainingBundleManifest& manifest,
                                                 const std::optional<std::string>& split);

}  // namespace vostrel_core::training
