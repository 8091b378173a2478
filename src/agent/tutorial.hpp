// The tutorial: a two-record keyed JSONL example walked from init to export
// in a new directory, which is removed again if any step fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::agent {

struct TutorialArtifact {
    std::string output_dir;
    std::string dataset_path;
    std::string state_dir;
    std::string manifest_path;
    std::string dataset_id;
    std::string change_id;
    std::string changeset_id;
    std::string revision_id;
    std::string bundle_id;
    std::vector<std::string> completed;

    static constexpr std::string_view kJsonName = "TutorialArtifact";
    static constexpr auto json_fields() {
        using T = TutorialArtifact;
        return json::fields(json::field<&T::output_dir>("output_dir"), json::field<&T::dataset_path>("dataset_path"),
                            json::field<&T::state_dir>("state_dir"), json::field<&T::manifest_path>("manifest_path"),
                            json::field<&T::dataset_id>("dataset_id"), json::field<&T::change_id>("change_id"),
                            json::field<&T::changeset_id>("changeset_id"), json::field<&T::revision_id>("revision_id"),
                            json::field<&T::bundle_id>("bundle_id"), json::field<&T::completed>("completed"));
    }
};

// Removes the output directory on drop unless persisted.
class TutorialOutput {
public:
    explicit TutorialOutput(std::filesystem::path dir) : dir_(std::move(dir)) {}
    TutorialOutput(const TutorialOutput&) = delete;
    TutorialOutput& operator=(const TutorialOutput&) = delete;
    ~TutorialOutput();

    const std::filesystem::path& dir() const { return dir_; }
    // Keeps the directory.
    void persist() && { persisted_ = true; }

private:
    std::filesystem::path dir_;
    bool persisted_ = false;
};

Result<TutorialArtifact> run_tutorial(const std::filesystem::path& output);

}  // namespace vostrel_core::agent
