// Planning an import: resolve a revision to a commit, list and select its
// files, and publish the content-addressed plan at a new path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hub/client.hpp"
#include "hub/documents.hpp"
#include "platform/error.hpp"
#include "platform/glob/glob.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::hub {

struct HfImportPlanArtifact {
    std::uint8_t schema_version = 0;
    std::string plan_id;
    std::string repo_id;
    std::string requested_revision;
    std::string resolved_commit;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::string plan;
    std::string output;

    static constexpr std::string_view kJsonName = "HfImportPlanArtifact";
    static constexpr auto json_fields() {
        using T = HfImportPlanArtifact;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::repo_id>("repo_id"),
                            json::field<&T::requested_revision>("requested_revision"),
                            json::field<&T::resolved_commit>("resolved_commit"),
                            json::field<&T::total_files>("total_files"), json::field<&T::total_bytes>("total_bytes"),
                            json::field<&T::plan>("plan"), json::field<&T::output>("output"));
    }
};

struct HfImportPlanRequest {
    std::string repo_id;
    std::string revision;
    std::vector<std::string> includes;  // command-line order
    std::vector<std::string> ignores;
    std::filesystem::path output;
    std::filesystem::path plan;
};

// Builds the Hub client from the environment first, then plans.
Result<HfImportPlanArtifact> plan_hf_import(const HfImportPlanRequest& request);
// Plans with a client the caller built.
Result<HfImportPlanArtifact> plan_hf_import(const HfImportPlanRequest& request, HfHubMetadataClient& hub);

// Helpers of planning.
Result<glob::GlobSet> build_glob_set(const std::vector<std::string>& patterns, std::string_view label);
// csv, json, jsonl, arrow or parquet after the last '.' of the last component.
bool has_default_import_extension(std::string_view repository_path);
// Absolute (joined to the working directory) with "." and ".." resolved
// by text alone.
Result<std::filesystem::path> lexical_normalize(const std::filesystem::path& path);
Result<std::filesystem::path> resolve_new_import_output(const std::filesystem::path& output);
// Creates the plan's missing parent directories.
Result<std::filesystem::path> resolve_new_plan_path(const std::filesystem::path& plan);
Status ensure_paths_are_separate(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vostrel_core::hub
