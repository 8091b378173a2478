// Applying an accepted plan: download into a staging directory beside the
// output, verify, write the receipt, flush, and publish with one rename
// that never replaces anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hub/client.hpp"
#include "hub/documents.hpp"
#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/temp_dir.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::hub {

struct HfImportApplyArtifact {
    std::uint8_t schema_version = 0;
    std::string outcome;  // "applied" or "already_applied"
    std::string import_id;
    std::string plan_id;
    std::string repo_id;
    std::string resolved_commit;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::string output;
    std::string receipt;

    static constexpr std::string_view kJsonName = "HfImportApplyArtifact";
    static constexpr auto json_fields() {
        using T = HfImportApplyArtifact;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::outcome>("outcome"),
                            json::field<&T::import_id>("import_id"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::repo_id>("repo_id"), json::field<&T::resolved_commit>("resolved_commit"),
                            json::field<&T::total_files>("total_files"), json::field<&T::total_bytes>("total_bytes"),
                            json::field<&T::output>("output"), json::field<&T::receipt>("receipt"));
    }
};

// Builds the Hub client from the environment first, then applies.
Result<HfImportApplyArtifact> apply_hf_import(const std::filesystem::path& plan_path,
                                              std::string_view accepted_plan_id);
// Applies with a client the caller built.
Result<HfImportApplyArtifact> apply_hf_import(const std::filesystem::path& plan_path, std::string_view accepted_plan_id,
                                              HfHubDownloadClient& hub);

// The existing output's receipt when the output holds exactly this import.
Result<HfImportReceipt> validate_existing_import(const HfImportPlan& plan, const std::filesystem::path& output);
// The output's parent, which must exist as a real directory and be canonical as written.
Result<std::filesystem::path> safe_existing_output_parent(const std::filesystem::path& output);
// A private staging directory in the output's parent, removed with its
// contents unless published.
Result<fs::PrivateTempDir> allocate_import_staging(const std::filesystem::path& output,
                                                   const std::filesystem::path& canonical_parent);
// The tree's files in plan order, when they are exactly the plan's (and the
// receipt, when with_receipt is set), none of them a link or special file.
Result<std::vector<HfImportedFile>> verify_import_tree(const fs::DirHandle& root, const HfImportPlan& plan,
                                                       bool with_receipt);
// Flushes every file and directory below root, directories after their contents, root last.
Status sync_import_tree(const fs::DirHandle& root);
Status publish_import_staging(fs::PrivateTempDir& staging, const std::filesystem::path& output);
Result<HfImportApplyArtifact> apply_artifact(const HfImportPlan& plan, const HfImportReceipt& receipt,
                                             std::string_view outcome);

}  // namespace vostrel_core::hub
