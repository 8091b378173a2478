// repository-install and repository-check.
#include <sys/stat.h>

#include <algorithm>

#include "agent/repository_integration.hpp"
#include "core/identity.hpp"
#include "platform/fs/posix.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/utf8.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::agent {

namespace {

// Installs a repository integration into a Git worktree and checks one that is already there. Both
// paths build the desired installation from the bound states and optional components, then compare
// it with what is on disk. Install runs its conflict checks before its first write, then writes
// managed files, the hook setting and finally the lock. Check starts from the lock, requires that
// it still yields the same integration id, and then verifies files, hook setting and each bound
// workspace with its dataset.
Result<RepositoryIntegrationLock> read_lock_text(std::string bytes) {
    if (!utf8::is_valid(bytes))
        return make_error(utf8::invalid_sequence_message(bytes))
            .context("repository integration lock must be valid UTF-8");
    return RepositoryIntegrationLock::from_json(bytes);
}

// With no_replace the commit is asked to leave an existing entry alone; otherwise it may replace
// one.
Status save(const Path& path, std::string_view bytes, std::string_view label, bool no_replace, bool executable) {
    fs::WriteOptions options;
    options.commit = no_replace ? fs::Commit::no_replace : fs::Commit::replace;
    options.mode = executable ? fs::FileMode::executable : fs::FileMode::standard;
    return fs::save_file_atomically(path, bytes, label, options);
}

// The size is compared first, so content of another length is rejected without hashing. The
// execute bits count as part of the match.
bool recorded_file_matches(const std::string& bytes, const ManagedFile& recorded, bool exec) {
    return bytes.size() == recorded.bytes &&
           core::blake3_content_id(core::kManagedFileV1, bytes) == recorded.content_id && exec == recorded.executable;
}

}  // namespace

// An upgrade may add a hook, a workflow or states but not drop any. With existing states {a, b}
// and desired {a, c}, b is not found and the upgrade is a conflict. The binary search needs
// desired.states to be sorted.
Status validate_monotonic_upgrade(const RepositoryIntegrationLock& existing, const RepositoryIntegrationLock& desired) {
    if (existing.components.hook && !desired.components.hook) return repository_conflict();
    if (existing.components.github_actions && !desired.components.github_actions) return repository_conflict();
    for (const std::string& state : existing.states)
        if (!std::binary_search(desired.states.begin(), desired.states.end(), state)) return repository_conflict();
    return {};
}

// Decides whether an upgrade may overwrite what is on disk, in two passes: files the old lock
// records, then files that are new in the desired set. It only inspects; install_repository does
// the writing.
Status preflight_managed_upgrade(const Path& root, const std::vector<ManagedFile>& recorded,
                                 const std::vector<DesiredManagedFile>& desired) {
    auto desired_at = [&](std::string_view path) -> const DesiredManagedFile* {
        for (const DesiredManagedFile& d : desired)
            if (d.path == path) return &d;
        return nullptr;
    };
    for (const ManagedFile& file : recorded) {
        TRY(validate_existing_parents(root, file.path));
        Path path = root / file.path;
        bool acceptable = false;
        // Accepting the desired state as well as the recorded one lets an interrupted upgrade be
        // run again: files are written before the lock, so some may already be new while the lock
        // is still old.
        if (const DesiredManagedFile* d = desired_at(file.path))
            acceptable = TRY(desired_file_is_exact_or_recoverable(path, *d));
        Result<std::string> bytes = read_regular(path, file.bytes);
        bool as_recorded = false;
        if (bytes) {
            bool exec = TRY(has_execute_bits(path));
            as_recorded = recorded_file_matches(*bytes, file, exec);
        } else if (!bytes.error().is<RepositoryConflictError>()) {
            return std::move(bytes).error();
        }
        if (!as_recorded && !acceptable) return repository_conflict();
    }
    // A path the old lock does not record may hold a user's own file. It must be absent, or
    // already match the desired file or be recoverable to it.
    for (const DesiredManagedFile& d : desired) {
        bool is_recorded =
            std::any_of(recorded.begin(), recorded.end(), [&](const ManagedFile& f) { return f.path == d.path; });
        if (is_recorded) continue;
        TRY(validate_existing_parents(root, d.path));
        Path path = root / d.path;
        if (!TRY_CTX(entry_exists(path), "cannot inspect repository integration file")) continue;
        if (!TRY(desired_file_is_exact_or_recoverable(path, d))) return repository_conflict();
    }
    return {};
}

Result<RepositoryInstallArtifact> install_repository(const Path& given_root, const std::vector<Path>& states,
                                                     OptionalComponents optional) {
    const bool hook = optional.hook;
    Path root = TRY(resolve_git_root(given_root));
    DesiredRepositoryInstallation desired = TRY(desired_repository_installation(states, optional));
    // A component left out of this install must not be present on disk.
    if (!optional.workflow) TRY(require_managed_path_absent(root, kWorkflowPath));
    if (!hook) TRY(require_managed_path_absent(root, kHookPath));

    Path lock_path = root / kLockFileName;
    std::optional<RepositoryIntegrationLock> existing;
    // The presence of the lock decides between an upgrade, judged against what it records, and a
    // first install, which has no record to go by.
    if (TRY_CTX(entry_exists(lock_path), "cannot inspect repository integration lock")) {
        existing = TRY(read_lock_text(TRY(read_regular(lock_path, kMaxLockBytes))));
        TRY(validate_monotonic_upgrade(*existing, desired.lock));
        TRY(preflight_managed_upgrade(root, existing->managed_files, desired.files));
    } else {
        TRY(preflight_managed_paths(root, desired.files, ExecuteBits::may_be_missing));
    }
    // The last check before writing starts, so a foreign hooks path is found while the managed
    // files are still untouched.
    TRY(preflight_hook_config(root, hook));

    for (const DesiredManagedFile& file : desired.files) {
        Path path = root / file.path;
        bool up_to_date = false;
        if (TRY_CTX(entry_exists(path), "cannot inspect repository integration file")) {
            // The limit is the desired size, as a longer file cannot be up to date. A conflict
            // error leaves up_to_date false, and the file is written again below; the preflight
            // has already ruled on whether that is allowed.
            Result<std::string> bytes = read_regular(path, file.content.size());
            if (bytes) {
                if (*bytes == file.content) up_to_date = TRY(has_execute_bits(path)) == file.executable;
            } else if (!bytes.error().is<RepositoryConflictError>()) {
                return std::move(bytes).error();
            }
        }
        if (up_to_date) continue;
        TRY(create_managed_parents(root, file.path));
        // Looked up again right before the save: a path that is absent now is saved without
        // replacing, so a file that appears in between is not overwritten.
        bool absent = !TRY_CTX(entry_exists(path), "cannot inspect repository integration file");
        TRY(save(path, file.content, "repository integration file", absent, file.executable));
    }
    // Comes after the files, so Git is not pointed at the hooks path before the hook has been
    // written.
    if (hook) TRY(set_hook_config(root));

    std::string lock_text = TRY(RepositoryIntegrationLock::to_json(desired.lock));
    std::string decision;
    // The lock is written last. If a step above fails, the old lock, or none, remains, and a new
    // run goes through the same preflight again.
    if (!existing) {
        TRY(save(lock_path, lock_text, "repository integration lock", true, false));
        decision = "installed";
    } else if (existing->repository_integration_id == desired.lock.repository_integration_id) {
        // Speaks of the lock alone, which is not rewritten when the ids are equal. The loop above
        // may still have restored a file.
        decision = "unchanged";
    } else {
        TRY(save(lock_path, lock_text, "repository integration lock", false, false));
        decision = "updated";
    }
    RepositoryInstallArtifact artifact;
    artifact.repository_integration_id = desired.lock.repository_integration_id;
    artifact.agent_contract_id = desired.lock.agent_contract_id;
    artifact.decision = std::move(decision);
    artifact.root = fs::path_text_lossy(root);
    artifact.states = desired.lock.states.size();
    artifact.managed_files = desired.files.size();
    artifact.hook_active = hook;
    return artifact;
}

Result<RepositoryCheckArtifact> check_repository(const Path& given_root, CheckOptions options) {
    Path root = TRY(resolve_git_root(given_root));
    std::string bytes =
        TRY_CTX(read_regular(root / kLockFileName, kMaxLockBytes), "cannot read repository integration lock");
    RepositoryIntegrationLock lock = TRY(read_lock_text(std::move(bytes)));
    std::vector<Path> state_paths(lock.states.begin(), lock.states.end());
    // Rebuilt from the lock's own states and components, so a different id means the lock no
    // longer describes what this program would install.
    DesiredRepositoryInstallation desired = TRY(desired_repository_installation(
        state_paths, {.hook = lock.components.hook, .workflow = lock.components.github_actions}));
    if (desired.lock.repository_integration_id != lock.repository_integration_id) return repository_conflict();
    // Stricter than a first install: a missing execute bit is not tolerated here.
    TRY(preflight_managed_paths(root, desired.files, ExecuteBits::required));
    if (!lock.components.github_actions) TRY(require_managed_path_absent(root, kWorkflowPath));
    if (lock.components.hook) {
        if (!options.ci) {
            TRY(verify_hook_config(root));
            // An active hooks path without its hook is a guard silently switched off.
            if (!TRY_CTX(entry_exists(root / kHookPath), "cannot inspect repository integration file"))
                return repository_conflict();
        }
    } else {
        TRY(require_managed_path_absent(root, kHookPath));
    }

    RepositoryCheckArtifact artifact;
    for (const std::string& state : lock.states) {
        // The added name makes the state directory itself one of the parents that are validated,
        // not just the directories above it.
        TRY(validate_existing_parents(root, state + "/.vostrel-check"));
        Path canonical = TRY_CTX(fs::canonicalize(root / state), "cannot resolve bound repository workspace");
        struct stat st;
        // Tested on the canonical path, so a state that leads out of the worktree through a link
        // is a conflict.
        if (!fs::within(canonical, root) || ::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return repository_conflict();
        workspace::Session session(canonical);
        workspace::WorkspaceStatusArtifact status =
            TRY_CTX(workspace::status_workspace(session, 1), "cannot verify bound repository workspace");
        // An absent unstaged_changes value counts as no changes.
        if (!status.clean || status.decision != "clean" || status.unstaged_changes.value_or(false))
            return make_error("bound repository workspace is not clean");
        std::string dataset = workspace::dataset_path(TRY(session.workspace(workspace::DatasetCheck::on))->config);
        // A clean workspace is not enough: the dataset in the Git index must also agree with the
        // one in the worktree, or a commit would record other content than was checked.
        TRY(verify_dataset_index_matches_worktree(root, dataset));
        // Reached only when the checks above passed, so clean is true for each state listed; the
        // first failing state ends the whole check with an error.
        artifact.states.push_back({state, true, status.dataset_id, status.head_revision_id});
    }
    artifact.repository_integration_id = lock.repository_integration_id;
    artifact.agent_contract_id = lock.agent_contract_id;
    artifact.decision = "ready";
    artifact.root = fs::path_text_lossy(root);
    artifact.managed_files = lock.managed_files.size();
    artifact.hook_active = lock.components.hook;
    artifact.ci = options.ci;
    return artifact;
}

}  // namespace vostrel_core::agent
