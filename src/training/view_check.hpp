// Resolving a subset recipe file against the clean sealed HEAD of a keyed
// JSONL workspace, and the two steps the export shares: reading a recipe
// file and resolving a view over a source proven to be the bound content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "training/jsonl_view.hpp"
#include "training/source_binding.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::training {

inline constexpr std::uint64_t kMaxViewSourceBytes = 8589934592;

struct ViewCheckArtifact {
    std::string dataset_id;
    std::string revision_id;
    std::string state_id;
    std::string assurance;
    std::string recipe_id;
    std::string view_id;
    std::uint64_t source_records = 0;
    std::uint64_t selected_records = 0;
    bool exportable = false;
    std::string state_dir;

    static constexpr std::string_view kJsonName = "ViewCheckArtifact";
    static constexpr auto json_fields() {
        using T = ViewCheckArtifact;
        return json::fields(json::field<&T::dataset_id>("dataset_id"), json::field<&T::revision_id>("revision_id"),
                            json::field<&T::state_id>("state_id"), json::field<&T::assurance>("assurance"),
                            json::field<&T::recipe_id>("recipe_id"), json::field<&T::view_id>("view_id"),
                            json::field<&T::source_records>("source_records"),
                            json::field<&T::selected_records>("selected_records"),
                            json::field<&T::exportable>("exportable"), json::field<&T::state_dir>("state_dir"));
    }
};

// Reads the recipe file and resolves it over sealed HEAD; writes nothing.
Result<ViewCheckArtifact> check_subset_view(workspace::Session& session, const std::filesystem::path& recipe_path);

// A validated recipe from a bounded direct regular file that did not change
// while it was read; every failure is an InvalidRecipeError.
Result<JsonlSubsetRecipe> load_subset_recipe_file(const std::filesystem::path& path);

// Streams the source once, proves it is the content the binding names and
// that neither the file nor its directory changed, and resolves the view.
Result<JsonlSubsetViewBinding> inspect_subset_view(const std::filesystem::path& source_path,
                                                   const TrainingSourceBinding& binding,
                                                   const JsonlSubsetRecipe& recipe);

}  // namespace vostrel_core::training
