// The workspace descriptor "workspace.json" and the helpers every workspace
// command shares: loading with its checks, where a state directory may lie,
// paths as text and revision timestamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/version.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::workspace {

using Path = std::filesystem::path;

inline constexpr std::string_view kImageFolderAdapter = "imagefolder";
inline constexpr std::string_view kJsonlAdapter = "jsonl";
inline constexpr std::string_view kDescriptorFile = "workspace.json";
inline constexpr std::string_view kIgnoreFile = ".gitignore";
inline constexpr std::string_view kLatestReviewFile = "latest.review.json";
inline constexpr std::string_view kLatestPlanFile = "latest.plan.json";
inline constexpr std::uint64_t kMaxDescriptorBytes = 65536;
inline constexpr std::size_t kMaxThreads = 8;
inline constexpr std::string_view kToolVersion = core::kToolVersion;

struct JsonlAdapterConfig {
    std::string id_field;
    std::optional<std::string> quality_policy_id;  // schema 4 only

    static constexpr std::string_view kJsonName = "JsonlAdapterConfig";
    static constexpr auto json_fields() {
        using T = JsonlAdapterConfig;
        return json::fields(json::field<&T::id_field>("id_field"),
                            json::field<&T::quality_policy_id>("quality_policy_id"));
    }
};

struct WorkspaceConfig {
    std::string namespace_;
    std::string adapter;
    std::string dataset_id;
    std::optional<std::string> dataset_root;  // schema 2
    std::optional<std::string> dataset_path;  // schemas 3 and 4
    std::optional<JsonlAdapterConfig> adapter_config;
    std::string refs;
    std::uint8_t schema_version = 0;

    // The first rule the descriptor breaks, if any.
    Status validate() const;
    // Pretty JSON, members in declared order, absent ones left out.
    std::string to_json() const;

    bool is_jsonl() const { return adapter == kJsonlAdapter; }
    // The id field of a validated JSONL descriptor.
    const std::string& id_field() const { return adapter_config->id_field; }
    const std::optional<std::string>& quality_policy_id() const;

    static constexpr std::string_view kJsonName = "WorkspaceConfig";
    static constexpr auto json_fields() {
        using T = WorkspaceConfig;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::adapter>("adapter"),
                            json::field<&T::dataset_id>("dataset_id"), json::field<&T::dataset_root>("dataset_root"),
                            json::field<&T::dataset_path>("dataset_path"),
                            json::field<&T::adapter_config>("adapter_config"), json::field<&T::refs>("refs"),
                            json::field<&T::schema_version>("schema_version"));
    }
};

// dataset_path when present, else dataset_root; only for validated descriptors.
const std::string& dataset_path(const WorkspaceConfig& config);

// A loaded workspace: the canonical state directory and its descriptor.
struct LoadedWorkspace {
    Path state_dir;
    WorkspaceConfig config;
    std::string state_dir_text;  // state_dir as UTF-8 text, checked at load
};

enum class DatasetCheck { off, on };

// The steps of opening a workspace, which only the session takes: the
// descriptor read and validated, and the check that the dataset is still
// there with the right kind (and, for ImageFolder, that the state lies
// outside it). Neither takes a lock.
Result<LoadedWorkspace> read_workspace_descriptor(const Path& state);
Status check_workspace_dataset(const LoadedWorkspace& loaded);

// Writes "workspace.json" atomically, replacing any file.
Status save_workspace_config(const Path& state_dir, const WorkspaceConfig& config);

// The absolute, link-free path the state directory has or will have. The
// existing prefix is resolved physically before ".." applies to the rest, so
// a link can never lead a new state directory into the dataset.
Result<Path> safe_state_directory(const Path& state, const Path& dataset);

// Nanoseconds since the Unix epoch as decimal text.
Result<std::string> now_unix_ns();

// "threads must be between 1 and 8" unless 1 <= threads <= 8.
Status check_threads(std::uint64_t threads);

}  // namespace vostrel_core::workspace
