// The repository integration lock and the managed files it describes.
#include "agent/repository_integration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agent/contract.hpp"
#include "agent/skill.hpp"
#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::agent {

// ---------------------------------------------------------------- managed files

std::string workflow_text(std::string_view package_version) {
    std::string text =
        "name: Vostrel\n"
        "\n"
        "'on':\n"
        "  pull_request:\n"
        "  push:\n"
        "    branches:\n"
        "      - main\n"
        "\n"
        "permissions:\n"
        "  contents: read\n"
        "\n"
        "jobs:\n"
        "  vostrel:\n"
        "    runs-on: ubuntu-24.04\n"
        "    steps:\n"
        "      - uses: actions/checkout@fbc6f3992d24b796d5a048ff273f7fcc4a7b6c09\n"
        "      - uses: actions/setup-python@ece7cb06caefa5fff74198d8649806c4678c61a1\n"
        "        with:\n"
        "          python-version: '3.11'\n"
        "      - name: Install Vostrel\n"
        "        run: python -m pip install \"vostrel==";
    text += package_version;
    text +=
        "\"\n"
        "      - name: Verify Vostrel repository integration\n"
        "        run: vostrel repository-check --root . --ci\n";
    return text;
}

std::string_view hook_text() {
    return "#!/bin/sh\n"
           "set -eu\n"
           "repository_root=$(git rev-parse --show-toplevel)\n"
           "exec vostrel repository-check --root \"$repository_root\"\n";
}

ManagedFile managed_file(std::string_view path, std::string_view content, bool executable) {
    return ManagedFile{std::string(path), core::blake3_content_id(core::kManagedFileV1, content), content.size(),
                       executable};
}

Result<DesiredRepositoryInstallation> desired_repository_installation(const std::vector<Path>& states,
                                                                      OptionalComponents optional) {
    const bool hook = optional.hook;
    const bool workflow = optional.workflow;
    if (states.size() > kMaxStateBindings)
        return make_error("repository integration exceeds " + std::to_string(kMaxStateBindings) + " state bindings");
    std::vector<std::string> texts;
    texts.reserve(states.size());
    for (const Path& state : states) {
        const std::string& text = state.native();
        if (!utf8::is_valid(text)) return make_error("repository state path must be valid UTF-8");
        TRY(validate_relative_path(text));
        texts.push_back(text);
    }
    std::sort(texts.begin(), texts.end());
    if (std::adjacent_find(texts.begin(), texts.end()) != texts.end())
        return make_error("repository state paths must be unique");

    DesiredRepositoryInstallation desired;
    desired.files.push_back({std::string(kSkillPath), render_agent_skill(), false});
    if (workflow) desired.files.push_back({std::string(kWorkflowPath), workflow_text(python_package_version()), false});
    if (hook) desired.files.push_back({std::string(kHookPath), std::string(hook_text()), true});

    RepositoryIntegrationLock& lock = desired.lock;
    lock.namespace_ = kLockNamespace;
    lock.kind = kLockKind;
    lock.schema_version = 1;
    lock.vostrel_version = python_package_version();
    lock.agent_api_version = 1;
    lock.agent_contract_id = agent_contract_id();
    lock.components = {.agent_skill = true, .github_actions = workflow, .hook = hook};
    lock.states = std::move(texts);
    for (const DesiredManagedFile& f : desired.files)
        lock.managed_files.push_back(managed_file(f.path, f.content, f.executable));
    if (hook) lock.hooks_path = std::string(kHooksPath);
    lock.repository_integration_id = TRY(RepositoryIntegrationLock::compute_id(lock));
    TRY(RepositoryIntegrationLock::validate(lock));
    return desired;
}

Result<std::string> read_regular(const Path& path, std::uint64_t max) {
    // Anything but a singly linked regular file within max is not ours to
    // touch; a final link fails the open like any other open failure.
    auto bytes = fs::load_bounded(path, max, {.final_link = fs::FinalLink::refuse, .links = fs::LinkCount::single},
                                  {.open = "cannot open managed file",
                                   .inspect = "cannot inspect managed file",
                                   .read = "cannot read managed file"});
    if (bytes.ok()) return bytes;
    const fs::LoadFailureKind kind = fs::load_failure(bytes.error()).kind;
    if (kind == fs::LoadFailureKind::not_regular || kind == fs::LoadFailureKind::too_large)
        return repository_conflict();
    return bytes;
}

namespace {

// The components of a relative path's parent, or an error for a path
// without one or with a component that is no ordinary name.
Result<std::vector<std::string_view>> parent_components(std::string_view relative) {
    std::size_t slash = relative.rfind('/');
    if (relative.empty()) return make_error("repository integration path has no parent");
    std::vector<std::string_view> parts;
    if (slash == std::string_view::npos) return parts;
    std::string_view parent = relative.substr(0, slash);
    std::size_t start = 0;
    while (start <= parent.size()) {
        std::size_t end = parent.find('/', start);
        if (end == std::string_view::npos) end = parent.size();
        std::string_view part = parent.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return make_error("repository integration path is invalid");
        parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

enum class Entry { absent, directory, other };

// The entry at path, without following links; errors other than absence
// come back bare.
Result<Entry> examine(const Path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Entry::absent;
        return Error::last_os();
    }
    return S_ISDIR(st.st_mode) ? Entry::directory : Entry::other;
}

}  // namespace

Result<bool> entry_exists(const Path& path) { return TRY(examine(path)) != Entry::absent; }

Result<bool> has_execute_bits(const Path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error::last_os();
    return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Status validate_existing_parents(const Path& root, std::string_view relative) {
    std::vector<std::string_view> parts = TRY(parent_components(relative));
    Path at = root;
    for (std::string_view part : parts) {
        at /= part;
        Entry entry = TRY_CTX(examine(at), "cannot inspect managed parent directory");
        if (entry == Entry::absent) return {};
        if (entry != Entry::directory) return repository_conflict();
    }
    return {};
}

Status create_managed_parents(const Path& root, std::string_view relative) {
    std::vector<std::string_view> parts = TRY(parent_components(relative));
    Path at = root;
    for (std::string_view part : parts) {
        at /= part;
        if (::mkdir(at.c_str(), 0777) == 0) continue;
        if (errno != EEXIST) return Error::last_os().context("cannot create managed parent directory");
        Entry entry = TRY(examine(at));
        if (entry != Entry::directory) return repository_conflict();
    }
    return {};
}

Status require_managed_path_absent(const Path& root, std::string_view relative) {
    TRY(validate_existing_parents(root, relative));
    Entry entry = TRY_CTX(examine(root / relative), "cannot inspect inactive repository integration path");
    if (entry != Entry::absent) return repository_conflict();
    return {};
}

Status preflight_managed_paths(const Path& root, const std::vector<DesiredManagedFile>& files,
                               ExecuteBits execute_bits) {
    for (const DesiredManagedFile& file : files) {
        TRY(validate_existing_parents(root, file.path));
        Path path = root / file.path;
        if (TRY_CTX(examine(path), "cannot inspect repository integration file") == Entry::absent) continue;
        std::string bytes = TRY(read_regular(path, file.content.size()));
        if (bytes != file.content) return repository_conflict();
        bool exec = TRY(has_execute_bits(path));
        if (exec != file.executable && !(execute_bits == ExecuteBits::may_be_missing && file.executable))
            return repository_conflict();
    }
    return {};
}

Result<bool> desired_file_is_exact_or_recoverable(const Path& path, const DesiredManagedFile& desired) {
    if (TRY_CTX(examine(path), "cannot inspect repository integration file") == Entry::absent) return false;
    Result<std::string> bytes = read_regular(path, desired.content.size());
    if (!bytes) {
        if (bytes.error().is<RepositoryConflictError>()) return false;
        return std::move(bytes).error();
    }
    if (*bytes != desired.content) return false;
    bool exec = TRY(has_execute_bits(path));
    return !(exec && !desired.executable);
}

}  // namespace vostrel_core::agent
