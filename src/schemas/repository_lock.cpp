/*
 * Builds, checks and serialises the repository integration lock. Reading and writing both go
 * through validate, so from_json and to_json hand back nothing that breaks a rule. validate
 * recomputes the identity with compute_id, which walks the same json_fields table that describes
 * the JSON form, so a field added to that table also joins the identity. Code that builds a lock
 * must fill the other members first and store the result of compute_id last, as the schema example
 * does.
 */
#include "schemas/repository_lock.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/identity.hpp"
#include "core/version.hpp"
#include "platform/json/strict.hpp"
#include "store/revision.hpp"

namespace vostrel_core::schemas {

namespace {

std::string lock_too_large() {
    return "repository integration lock exceeds " + std::to_string(kMaxLockBytes) + " bytes";
}

// The managed paths a set of components implies, in lock order.
std::vector<std::string_view> implied_paths(const LockComponents& c) {
    // The skill path is unconditional because validate rejects a lock without the Agent Skill
    // before it asks for these paths. The order matters: validate compares managed_files with this
    // list index by index.
    std::vector<std::string_view> paths{kSkillPath};
    if (c.github_actions) paths.push_back(kWorkflowPath);
    if (c.hook) paths.push_back(kHookPath);
    return paths;
}

}  // namespace

Result<std::string> RepositoryIntegrationLock::compute_id(const RepositoryIntegrationLock& lock) {
    static constexpr auto table = RepositoryIntegrationLock::json_fields();
    // The hash covers the compact form, so the pretty layout that to_json writes has no effect on
    // the identity. Changing the layout, the field names or their order in the table would change
    // the ID of existing locks.
    core::ContentIdHasher hasher(core::kRepositoryIntegration);
    json::UpdateSink sink(hasher);
    json::Writer w(sink, json::Layout::compact);
    w.begin_object();
    for (const auto& f : table) {
        // The identity cannot be part of its own input. The match is by JSON name, so renaming
        // that field in json_fields without changing this string would put the ID into the hash.
        if (f.name == "repository_integration_id") continue;
        w.key(f.name);
        f.write(w, lock);
    }
    w.end_object();
    return hasher.content_id();
}

Status RepositoryIntegrationLock::validate(const RepositoryIntegrationLock& lock) {
    if (lock.namespace_ != kLockNamespace || lock.kind != kLockKind || lock.schema_version != 1)
        return make_error("unsupported repository integration identity or schema");
    if (lock.vostrel_version.empty() || lock.agent_api_version == 0 ||
        !valid_content_id(lock.agent_contract_id, "contract"))
        return make_error("repository integration version or contract is invalid");
    if (!lock.components.agent_skill) return make_error("repository integration must include the Agent Skill");
    if (lock.states.size() > kMaxStateBindings)
        return make_error("repository integration exceeds " + std::to_string(kMaxStateBindings) + " state bindings");
    for (std::size_t i = 0; i < lock.states.size(); ++i) {
        TRY(validate_relative_path(lock.states[i]));
        // A strict comparison with the previous entry catches disorder and duplicates in one test:
        // "a", "a" fails just as "b", "a" does. An empty list passes.
        if (i > 0 && !(lock.states[i - 1] < lock.states[i]))
            return make_error("repository state paths must be sorted and unique");
    }
    std::vector<std::string_view> expected = implied_paths(lock.components);
    // The size test comes first so that indexing managed_files stays in range. With hook on and
    // github_actions off, the expected list is the skill path and then the hook path, so a
    // workflow entry or a swapped order fails.
    bool paths_match = expected.size() == lock.managed_files.size();
    for (std::size_t i = 0; paths_match && i < expected.size(); ++i)
        paths_match = lock.managed_files[i].path == expected[i];
    if (!paths_match) return make_error("repository integration managed paths are invalid");
    // The hook must be marked executable and the other managed files must not be. An empty file is
    // refused as well.
    for (const ManagedFile& f : lock.managed_files)
        if (f.bytes == 0 || !valid_content_id(f.content_id, "managed") || f.executable != (f.path == kHookPath))
            return make_error("repository integration managed file is invalid");
    // hooks_path is present exactly when the hook component is on. An absent optional compares
    // unequal to kHooksPath, so a hook without its path fails too.
    bool hook_ok = lock.components.hook ? lock.hooks_path == kHooksPath : !lock.hooks_path.has_value();
    if (!hook_ok) return make_error("repository integration hook path is invalid");
    // The hash comes last, after the cheaper checks, so an edited lock that is otherwise well
    // formed is reported as an identity mismatch.
    if (TRY(compute_id(lock)) != lock.repository_integration_id)
        return make_error("repository integration identity does not match its content");
    return {};
}

Result<RepositoryIntegrationLock> RepositoryIntegrationLock::from_json(std::string_view text) {
    // The size limit is applied before parsing, which bounds the work spent on oversized text.
    if (text.size() > kMaxLockBytes) return make_error(lock_too_large());
    // Repeated members must be looked for in the raw text, because a decoded struct no longer
    // shows that a name occurred twice.
    TRY_CTX(json::reject_duplicate_json_members(text, json::DuplicateReport::bare),
            "invalid repository integration lock");
    RepositoryIntegrationLock lock =
        TRY_CTX(json::decode<RepositoryIntegrationLock>(text), "invalid repository integration lock");
    TRY(validate(lock));
    return lock;
}

Result<std::string> RepositoryIntegrationLock::to_json(const RepositoryIntegrationLock& lock) {
    TRY(validate(lock));
    std::string text = json::encode_pretty(lock);
    text.push_back('\n');
    // The limit includes the final line feed, so what is written here fits the limit of from_json.
    // JSON of exactly 1048576 bytes is refused, since the line feed makes it 1048577.
    if (text.size() > kMaxLockBytes) return make_error(lock_too_large());
    return text;
}

std::string python_package_version() {
    std::string version = core::kToolVersion;
    const std::string_view from = "-dev.";
    // The search resumes 4 characters on, just past the inserted ".dev". For "1.2.0-dev.3" the
    // match is at 5, the result is "1.2.0.dev3" and the next search starts at 9.
    for (std::size_t at = version.find(from); at != std::string::npos; at = version.find(from, at + 4))
        version.replace(at, from.size(), ".dev");
    return version;
}

RepositoryIntegrationLock repository_integration_schema_example() {
    RepositoryIntegrationLock lock;
    lock.namespace_ = kLockNamespace;
    lock.kind = kLockKind;
    lock.schema_version = 1;
    lock.vostrel_version = python_package_version();
    lock.agent_api_version = 1;
    lock.agent_contract_id = "contract_" + std::string(64, '0');
    lock.components = {.agent_skill = true, .github_actions = true, .hook = true};
    lock.states = {".vostrel"};
    lock.managed_files = {
        {std::string(kSkillPath), "managed_" + std::string(64, '0'), 1, false},
        {std::string(kWorkflowPath), "managed_" + std::string(64, '1'), 1, false},
        {std::string(kHookPath), "managed_" + std::string(64, '2'), 1, true},
    };
    lock.hooks_path = std::string(kHooksPath);
    // The ID is computed once the other members are final; a later change to one of them would
    // make validate reject the example.
    Result<std::string> id = RepositoryIntegrationLock::compute_id(lock);
    if (!id) {
        // Fixed values: serialising them cannot fail.
        std::fputs("the repository integration schema example must serialize\n", stderr);
        std::abort();
    }
    lock.repository_integration_id = std::move(*id);
    return lock;
}

Status validate_relative_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.find('\\') != std::string_view::npos)
        return make_error("repository state path is invalid");
    bool normalized = path.front() != '/';
    std::size_t start = 0;
    // The bound is <= so that a trailing slash yields one last empty part. For "a/" the second
    // round starts at 2, equal to the size, finds an empty part and rejects the path; for "a/b"
    // start becomes 4 and the loop ends.
    while (normalized && start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        normalized = !part.empty() && part != "." && part != "..";
        start = end + 1;
    }
    if (!normalized) return make_error("repository state path must be normalized and relative");
    return {};
}

bool valid_content_id(std::string_view value, std::string_view prefix) {
    // The detailed error is dropped here; validate reports its own message instead.
    return store::validate_content_id(value, prefix, "content ID").ok();
}

}  // namespace vostrel_core::schemas
