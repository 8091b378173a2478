// Repository integration: the lock that pins a worktree's integration, the
// managed files it describes, the Git operations it needs, install and check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/errors.hpp"
#include "schemas/repository_lock.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::agent {

using Path = std::filesystem::path;

inline constexpr std::size_t kGitOutputLimit = 65536;

using schemas::kHookPath;
using schemas::kHooksPath;
using schemas::kLockFileName;
using schemas::kLockKind;
using schemas::kLockNamespace;
using schemas::kMaxLockBytes;
using schemas::kMaxStateBindings;
using schemas::kSkillPath;
using schemas::kWorkflowPath;
using schemas::ManagedFile;
using schemas::python_package_version;
using schemas::RepositoryIntegrationLock;
using schemas::validate_relative_path;

// ---------------------------------------------------------------- managed files

struct DesiredManagedFile {
    std::string path;
    std::string content;
    bool executable = false;
};

struct DesiredRepositoryInstallation {
    RepositoryIntegrationLock lock;
    std::vector<DesiredManagedFile> files;
};

// The texts of the two optional managed files.
std::string workflow_text(std::string_view package_version);
std::string_view hook_text();

// Whether anything, a dangling link included, is at path; errors other
// than absence come back bare.
Result<bool> entry_exists(const Path& path);
// Execute bits for owner, group or others, following links.
Result<bool> has_execute_bits(const Path& path);

// The managed files an installation may leave out.
struct OptionalComponents {
    bool hook = false;
    bool workflow = false;
};

Result<DesiredRepositoryInstallation> desired_repository_installation(const std::vector<Path>& states,
                                                                      OptionalComponents optional);
ManagedFile managed_file(std::string_view path, std::string_view content, bool executable);
// A single-link regular file of at most max bytes, opened without following links.
Result<std::string> read_regular(const Path& path, std::uint64_t max);
Status validate_existing_parents(const Path& root, std::string_view relative);
Status create_managed_parents(const Path& root, std::string_view relative);
Status require_managed_path_absent(const Path& root, std::string_view relative);
// A first install may find a managed file that lost its execute bits; a
// check may not.
enum class ExecuteBits { required, may_be_missing };
Status preflight_managed_paths(const Path& root, const std::vector<DesiredManagedFile>& files,
                               ExecuteBits execute_bits);
Result<bool> desired_file_is_exact_or_recoverable(const Path& path, const DesiredManagedFile& desired);

// ---------------------------------------------------------------- Git

struct GitOutcome {
    // Exit code, or nullopt when a signal ended the command.
    std::optional<int> exit_code;
    std::string out;
    std::string err;
    // Bytes each stream produced, counted past what was kept.
    std::uint64_t out_bytes = 0;
    std::uint64_t err_bytes = 0;
};

Result<GitOutcome> run_git(const Path& dir, const std::vector<std::string>& args);
Result<std::string> bounded_stdout(const GitOutcome& outcome);
Result<Path> resolve_git_root(const Path& root);
Status preflight_hook_config(const Path& root, bool hook);
Status verify_hook_config(const Path& root);
Status set_hook_config(const Path& root);
Status verify_dataset_index_matches_worktree(const Path& root, const Path& dataset);

// ---------------------------------------------------------------- install and check

struct RepositoryInstallArtifact {
    std::string repository_integration_id;
    std::string agent_contract_id;
    std::string decision;
    std::string root;
    std::uint64_t states = 0;
    std::uint64_t managed_files = 0;
    bool hook_active = false;

    static constexpr std::string_view kJsonName = "RepositoryInstallArtifact";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&RepositoryInstallArtifact::repository_integration_id>("repository_integration_id"),
            json::field<&RepositoryInstallArtifact::agent_contract_id>("agent_contract_id"),
            json::field<&RepositoryInstallArtifact::decision>("decision"),
            json::field<&RepositoryInstallArtifact::root>("root"),
            json::field<&RepositoryInstallArtifact::states>("states"),
            json::field<&RepositoryInstallArtifact::managed_files>("managed_files"),
            json::field<&RepositoryInstallArtifact::hook_active>("hook_active"));
    }
};

struct RepositoryStateCheck {
    std::string state;
    bool clean = true;
    std::string dataset_id;
    std::string head_revision_id;

    static constexpr std::string_view kJsonName = "RepositoryStateCheck";
    static constexpr auto json_fields() {
        return json::fields(json::field<&RepositoryStateCheck::state>("state"),
                            json::field<&RepositoryStateCheck::clean>("clean"),
                            json::field<&RepositoryStateCheck::dataset_id>("dataset_id"),
                            json::field<&RepositoryStateCheck::head_revision_id>("head_revision_id"));
    }
};

struct RepositoryCheckArtifact {
    std::string repository_integration_id;
    std::string agent_contract_id;
    std::string decision;
    std::string root;
    std::vector<RepositoryStateCheck> states;
    std::uint64_t managed_files = 0;
    bool hook_active = false;
    bool ci = false;

    static constexpr std::string_view kJsonName = "RepositoryCheckArtifact";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&RepositoryCheckArtifact::repository_integration_id>("repository_integration_id"),
            json::field<&RepositoryCheckArtifact::agent_contract_id>("agent_contract_id"),
            json::field<&RepositoryCheckArtifact::decision>("decision"),
            json::field<&RepositoryCheckArtifact::root>("root"),
            json::field<&RepositoryCheckArtifact::states>("states"),
            json::field<&RepositoryCheckArtifact::managed_files>("managed_files"),
            json::field<&RepositoryCheckArtifact::hook_active>("hook_active"),
            json::field<&RepositoryCheckArtifact::ci>("ci"));
    }
};

Result<RepositoryInstallArtifact> install_repository(const Path& root, const std::vector<Path>& states,
                                                     OptionalComponents optional);
Status validate_monotonic_upgrade(const RepositoryIntegrationLock& existing, const RepositoryIntegrationLock& desired);
Status preflight_managed_upgrade(const Path& root, const std::vector<ManagedFile>& recorded,
                                 const std::vector<DesiredManagedFile>& desired);
struct CheckOptions {
    // A CI checkout has no local hook configuration: it is not checked.
    bool ci = false;
};
Result<RepositoryCheckArtifact> check_repository(const Path& root, CheckOptions options);

}  // namespace vostrel_core::agent
