// Turns one sealed JSONL source file into a published training bundle
// directory: pinned inputs, a private staging directory, shards and
// manifest, re-checks, and a publication that never replaces anything.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/fs/dir_handle.hpp"
#include "training/bundle_manifest.hpp"
#include "training/export_config.hpp"
#include "training/jsonl_view.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

using Path = std::filesystem::path;

struct TrainingBundleArtifact {
    std::string bundle_id;
    std::string manifest;  // the published manifest's path
    std::string source_revision_id;
    std::string source_state_id;
    std::string assurance;
    std::optional<std::string> recipe_id;
    std::optional<std::string> view_id;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    SplitSummaries splits;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "TrainingBundleArtifact";
    static constexpr auto json_fields() {
        using T = TrainingBundleArtifact;
        return json::fields(json::field<&T::bundle_id>("bundle_id"), json::field<&T::manifest>("manifest"),
                            json::field<&T::source_revision_id>("source_revision_id"),
                            json::field<&T::source_state_id>("source_state_id"),
                            json::field<&T::assurance>("assurance"), json::field<&T::recipe_id>("recipe_id"),
                            json::field<&T::view_id>("view_id"), json::field<&T::records>("records"),
                            json::field<&T::bytes>("bytes"), json::field<&T::splits>("splits"));
    }
};

namespace detail {
// The flush of the output's parent after publication; replaceable in tests.
inline Status (*sync_published_parent)(const fs::DirHandle& dir) = [](const fs::DirHandle& dir) { return dir.fsync(); };
}  // namespace detail

// What a bundle takes from its source beyond the binding.
struct BundleSource {
    // A recipe whose view is derived from the source's private copy; no view
    // is bound beforehand then.
    std::optional<JsonlSubsetRecipe> recipe;
    // Words a copy whose content id is not the binding's; none (or nothing
    // to say) keeps the concurrent-change error.
    std::function<std::optional<Error>()> differs;
};

Result<TrainingBundleArtifact> materialize_training_bundle(const Path& source_path, const Path& output_path,
                                                           const TrainingSourceBinding& source,
                                                           const std::optional<JsonlSubsetViewBinding>& view,
                                                           const TrainingExportConfig& config,
                                                           const BundleSource& how = {});

}  // namespace vostrel_core::training
