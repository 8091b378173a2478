// The training consumption plan: one split of one verified bundle bound to
// one external training run, with its "consume_" identity, its file form
// and the verified runtime view that consume-info returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "training/bundle_info.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

inline constexpr std::uint64_t kMaxConsumptionPlanBytes = 4194304;

struct TrainingConsumptionRuntime {
    std::uint8_t schema_version = 0;
    bool verified = true;
    std::string consumption_plan_id;
    std::string run_id;
    std::string consumer;
    std::string manifest_path;
    std::string run_dir;
    std::string plan_path;
    std::string bundle_id;
    TrainingSourceBinding source;
    std::string split;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::vector<TrainingConsumerShard> shards;

    static constexpr std::string_view kJsonName = "TrainingConsumptionRuntime";
    static constexpr auto json_fields() {
        using T = TrainingConsumptionRuntime;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::verified>("verified"),
            json::field<&T::consumption_plan_id>("consumption_plan_id"), json::field<&T::run_id>("run_id"),
            json::field<&T::consumer>("consumer"), json::field<&T::manifest_path>("manifest_path"),
            json::field<&T::run_dir>("run_dir"), json::field<&T::plan_path>("plan_path"),
            json::field<&T::bundle_id>("bundle_id"), json::field<&T::source>("source"), json::field<&T::split>("split"),
            json::field<&T::records>("records"), json::field<&T::bytes>("bytes"), json::field<&T::shards>("shards"));
    }
};

struct TrainingConsumptionPlan {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string consumption_plan_id;
    std::string run_id;
    std::string consumer;
    std::string manifest_path;
    std::string run_dir;
    std::string bundle_id;
    TrainingSourceBinding source;
    std::string split;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::vector<TrainingConsumerShard> shards;

    // A validated plan with its identity, from a consumer plan whose first
    // split is the named one.
    static Result<TrainingConsumptionPlan> create(std::string run_id, std::string consumer, std::string manifest_path,
                                                  std::string run_dir, TrainingConsumerPlan consumer_plan,
                                                  std::string split);
    Status validate_fields() const;
    // "consume_" over the compact form without consumption_plan_id.
    Result<std::string> compute_id() const;
    // The pretty file text; refused past kMaxConsumptionPlanBytes.
    Result<std::string> to_file_text() const;
    // Reads an open plan file: bounds, UTF-8, strict members, fields and
    // the recomputed identity.
    static Result<TrainingConsumptionPlan> read_file(const fs::Fd& file);
    // The same checks on bytes already read and bounded.
    static Result<TrainingConsumptionPlan> from_json(std::string_view bytes);
    TrainingConsumptionRuntime runtime(const std::filesystem::path& plan_path) const;

    static constexpr std::string_view kJsonName = "TrainingConsumptionPlan";
    static constexpr auto json_fields() {
        using T = TrainingConsumptionPlan;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"),
                            json::field<&T::consumption_plan_id>("consumption_plan_id"),
                            json::field<&T::run_id>("run_id"), json::field<&T::consumer>("consumer"),
                            json::field<&T::manifest_path>("manifest_path"), json::field<&T::run_dir>("run_dir"),
                            json::field<&T::bundle_id>("bundle_id"), json::field<&T::source>("source"),
                            json::field<&T::split>("split"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::shards>("shards"));
    }
    // The identity payload's members: all but consumption_plan_id.
    static constexpr auto identity_fields() {
        using T = TrainingConsumptionPlan;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::run_id>("run_id"),
                            json::field<&T::consumer>("consumer"), json::field<&T::manifest_path>("manifest_path"),
                            json::field<&T::run_dir>("run_dir"), json::field<&T::bundle_id>("bundle_id"),
                            json::field<&T::source>("source"), json::field<&T::split>("split"),
                            json::field<&T::records>("records"), json::field<&T::bytes>("bytes"),
                            json::field<&T::shards>("shards"));
    }
};

// 1 to 256 bytes of UTF-8 without a control character (general category
// Cc); otherwise an argument error.
Status validate_run_id(std::string_view run_id);

// "python", "pytorch" or "huggingface"; otherwise an argument error.
Status validate_consumer(std::string_view consumer);

}  // namespace vostrel_core::training
