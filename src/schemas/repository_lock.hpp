// The repository integration lock: the record that pins a worktree's
// integration (tool version, agent contract, components, bound states and
// managed files), its identity, strict reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::schemas {

inline constexpr std::string_view kLockNamespace = "vostrel";
inline constexpr std::string_view kLockKind = "repository_integration";
inline constexpr std::string_view kLockFileName = ".vostrel-repository.json";
inline constexpr std::size_t kMaxLockBytes = 1048576;
inline constexpr std::size_t kMaxStateBindings = 64;
inline constexpr std::string_view kHooksPath = ".githooks";
inline constexpr std::string_view kSkillPath = ".agents/skills/vostrel/SKILL.md";
inline constexpr std::string_view kWorkflowPath = ".github/workflows/vostrel.yml";
inline constexpr std::string_view kHookPath = ".githooks/pre-commit";

struct LockComponents {
    bool agent_skill = true;
    bool github_actions = false;
    bool hook = false;

    bool operator==(const LockComponents&) const = default;
    static constexpr std::string_view kJsonName = "LockComponents";
    static constexpr auto json_fields() {
        return json::fields(json::field<&LockComponents::agent_skill>("agent_skill"),
                            json::field<&LockComponents::github_actions>("github_actions"),
                            json::field<&LockComponents::hook>("hook"));
    }
};

struct ManagedFile {
    std::string path;
    std::string content_id;
    std::uint64_t bytes = 0;
    bool executable = false;

    bool operator==(const ManagedFile&) const = default;
    static constexpr std::string_view kJsonName = "ManagedFile";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&ManagedFile::path>("path"), json::field<&ManagedFile::content_id>("content_id"),
            json::field<&ManagedFile::bytes>("bytes"), json::field<&ManagedFile::executable>("executable"));
    }
};

struct RepositoryIntegrationLock {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string repository_integration_id;
    std::string vostrel_version;
    std::uint8_t agent_api_version = 0;
    std::string agent_contract_id;
    LockComponents components;
    std::vector<std::string> states;
    std::vector<ManagedFile> managed_files;
    std::optional<std::string> hooks_path;

    bool operator==(const RepositoryIntegrationLock&) const = default;
    static constexpr std::string_view kJsonName = "RepositoryIntegrationLock";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&RepositoryIntegrationLock::namespace_>("namespace"),
            json::field<&RepositoryIntegrationLock::kind>("kind"),
            json::field<&RepositoryIntegrationLock::schema_version>("schema_version"),
            json::field<&RepositoryIntegrationLock::repository_integration_id>("repository_integration_id"),
            json::field<&RepositoryIntegrationLock::vostrel_version>("vostrel_version"),
            json::field<&RepositoryIntegrationLock::agent_api_version>("agent_api_version"),
            json::field<&RepositoryIntegrationLock::agent_contract_id>("agent_contract_id"),
            json::field<&RepositoryIntegrationLock::components>("components"),
            json::field<&RepositoryIntegrationLock::states>("states"),
            json::field<&RepositoryIntegrationLock::managed_files>("managed_files"),
            json::field<&RepositoryIntegrationLock::hooks_path>("hooks_path", json::Absent::null));
    }

    // "repo_" and the digest of every member but the identity, in order.
    static Result<std::string> compute_id(const RepositoryIntegrationLock& lock);
    // The first violated rule.
    static Status validate(const RepositoryIntegrationLock& lock);
    // A validated lock from the file's text.
    static Result<RepositoryIntegrationLock> from_json(std::string_view text);
    // The validated lock as stored: pretty JSON and one line feed.
    static Result<std::string> to_json(const RepositoryIntegrationLock& lock);
};

// The lock the repository-integration schema document shows.
RepositoryIntegrationLock repository_integration_schema_example();
// The tool version in Python's spelling of pre-releases.
std::string python_package_version();
// Normalised, relative, no backslash; named a "repository state" path.
Status validate_relative_path(std::string_view path);
// prefix "_" and 64 lowercase hexadecimal digits.
bool valid_content_id(std::string_view value, std::string_view prefix);

}  // namespace vostrel_core::schemas
