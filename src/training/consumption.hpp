// Planning one training run's consumption of a verified bundle split, and
// re-verifying an accepted plan against the live bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "training/consumption_plan.hpp"

namespace vostrel_core::training {

using Path = std::filesystem::path;

struct TrainingConsumptionPlanArtifact {
    std::uint8_t schema_version = 0;
    std::string consumption_plan_id;
    std::string run_id;
    std::string consumer;
    std::string bundle_id;
    std::string split;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t shards = 0;
    std::string plan;
    std::string run_dir;

    static constexpr std::string_view kJsonName = "TrainingConsumptionPlanArtifact";
    static constexpr auto json_fields() {
        using T = TrainingConsumptionPlanArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"),
            json::field<&T::consumption_plan_id>("consumption_plan_id"), json::field<&T::run_id>("run_id"),
            json::field<&T::consumer>("consumer"), json::field<&T::bundle_id>("bundle_id"),
            json::field<&T::split>("split"), json::field<&T::records>("records"), json::field<&T::bytes>("bytes"),
            json::field<&T::shards>("shards"), json::field<&T::plan>("plan"), json::field<&T::run_dir>("run_dir"));
    }
};

// Paths the plan records in place of the local ones: where an external
// atomic publisher will expose the manifest and the run.
struct PublicationPaths {
    std::optional<Path> manifest;
    std::optional<Path> run_dir;
};

struct ConsumptionRequest {
    Path manifest;
    std::string split;
    std::string consumer;
    std::string run_id;
    Path run_dir;
    Path plan;
};

Result<TrainingConsumptionPlanArtifact> plan_training_consumption(const ConsumptionRequest& request);
Result<TrainingConsumptionPlanArtifact> plan_training_consumption_for_publication(const ConsumptionRequest& request,
                                                                                  const PublicationPaths& published);

// Reads the plan, requires the accepted identity and re-verifies the bundle
// against everything the plan recorded.
Result<TrainingConsumptionRuntime> inspect_training_consumption(const Path& plan_path, std::string_view accepted_id);

// An existing regular file (never a link), resolved.
Result<Path> canonical_regular_file(const Path& path, std::string_view label);
// A path to be created: its parent made and resolved, its final name kept.
Result<Path> resolve_new_path(const Path& path, std::string_view label);
// An absolute path without "..", checked as text only.
Status validate_planned_absolute_path(const Path& path, std::string_view label);

}  // namespace vostrel_core::training
