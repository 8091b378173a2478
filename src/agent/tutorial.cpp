/*
 * Runs a small sample dataset through the whole workflow in a directory it creates, and returns
 * the paths and identities produced. Each step hands its identity to later ones: the declared
 * change goes to staging, the changeset to the check, and the check's report to the seal, after
 * which the revision is exported. The order is therefore fixed. A guard object owns the new
 * directory from its creation until the last fallible step has passed.
 */
#include "agent/tutorial.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "training/export.hpp"
#include "workspace/check.hpp"
#include "workspace/declaration.hpp"
#include "workspace/init.hpp"
#include "workspace/staged_change.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::agent {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kBaseline = "{\"id\":\"paper-1\",\"score\":0.5,\"title\":\"First draft\"}\n";
// Against the baseline, this changes the score and title of "paper-1" and adds "paper-2", so the
// review sees one modified and one added record.
constexpr std::string_view kCandidate =
    "{\"id\":\"paper-1\",\"score\":0.9,\"title\":\"Reviewed draft\"}\n"
    "{\"id\":\"paper-2\",\"score\":0.8,\"title\":\"New evidence\"}\n";

// Marks the failure as a bad argument, unlike the plain make_error used elsewhere here.
Error invalid(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

// The parent and final name of an output path, read as path components:
// "." components after the first are ignored; a path ending in ".." or made
// only of a root or "." has no final name.
struct OutputParts {
    Path parent;
    std::optional<std::string> name;
};

// For example, "a//b/./c/" gives parent "a/b" and name "c", "/x" gives parent "/" and name "x",
// and "x" gives parent ".". An empty text has parent "." and no name.
OutputParts split_output(const std::string& text) {
    bool absolute = !text.empty() && text.front() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash or empty text yields one last empty part,
    // which is skipped. After the final component, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        if (part == "." && (absolute || !parts.empty())) continue;
        parts.push_back(std::move(part));
    }
    OutputParts out;
    std::string parent = absolute ? "/" : "";
    if (!parts.empty() && parts.back() != "." && parts.back() != "..") out.name = parts.back();
    // Joins all but the last component. The slash is added only when needed, so an absolute path
    // does not start with "//".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty() && parent.back() != '/') parent += '/';
        parent += parts[i];
    }
    out.parent = parent.empty() ? Path(".") : Path(parent);
    return out;
}

// Replacing is required because the dataset file is saved twice: first the baseline, then the
// candidate over it.
Status save(const Path& path, std::string_view bytes, std::string_view label) {
    return fs::save_file_atomically(path, bytes, label, {.commit = fs::Commit::replace});
}

// Each step opens the workspace afresh, as the command it stands for does.
template <class Step>
auto in_new_session(const Path& state, Step step) {
    // The session is destroyed when this returns, before the next step opens its own, so a step
    // must return data that does not point into it.
    workspace::Session session(state);
    return step(session);
}

}  // namespace

// A destructor cannot report failure, so a removal error is dropped and some files may remain.
TutorialOutput::~TutorialOutput() {
    if (persisted_) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Fails on a path that is not valid UTF-8 instead of altering it, since the result is reported as
// text.
Result<std::string> canonical_path_text(const Path& path) {
    Path canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve tutorial path");
    return fs::path_text(canonical, invalid("tutorial path must be valid UTF-8"));
}

Result<TutorialArtifact> run_tutorial(const Path& output) {
    // Both checks run before any directory is made, so a refused output leaves the disk unchanged.
    if (!utf8::is_valid(output.native())) return invalid("tutorial output must be valid UTF-8");
    if (fs::path_exists_no_follow(output)) return invalid("tutorial output must not already exist");
    OutputParts parts = split_output(output.native());
    TRY_CTX(fs::mkdir_p(parts.parent), "cannot create tutorial output parent");
    Path parent = TRY_CTX(fs::canonicalize(parts.parent), "cannot resolve tutorial output parent");
    if (!parts.name) return make_error("tutorial output must name a new directory");
    Path target = parent / *parts.name;
    // Repeated on the resolved path, because following links in the parent can bring in bytes or a
    // location that the given spelling did not show.
    if (!utf8::is_valid(target.native())) return invalid("tutorial output must be valid UTF-8");
    if (fs::path_exists_no_follow(target)) return invalid("tutorial output must not already exist");
    // mkdir fails if something appeared at the target since the check, so the guard below only
    // ever owns a directory made by this call.
    if (::mkdir(target.c_str(), 0777) != 0) return Error::last_os().context("cannot create tutorial output directory");
    // From here on, each early return removes the target. Parent directories created above are
    // kept.
    TutorialOutput guard(target);

    Path dataset = target / "dataset.jsonl";
    Path state = target / ".vostrel";
    Path bundle = target / "training-bundle";
    TRY(save(dataset, kBaseline, "tutorial baseline"));
    workspace::WorkspaceArtifact init =
        TRY(workspace::initialize_jsonl_workspace_with_receipt(dataset, state, "id", std::nullopt, std::nullopt));
    // Declared while the file still holds the baseline; the edit follows.
    store::ChangeDeclaration change = TRY(in_new_session(state, [](workspace::Session& s) {
        return workspace::begin_changeset(s, 1, "Demonstrate a verified agent dataset edit", "tutorial-1", "agent");
    }));
    TRY(save(dataset, kCandidate, "tutorial candidate"));
    store::DatasetChangeset changeset = TRY(in_new_session(
        state, [&](workspace::Session& s) { return workspace::stage_changeset(s, 1, change.change_id); }));
    workspace::WorkspaceCheckArtifact check = TRY(in_new_session(state, [&](workspace::Session& s) {
        return workspace::check_changeset(s, 1, 6, change.change_id, changeset.changeset_id);
    }));
    // Any other decision stops the run before sealing, and the guard removes the directory.
    if (check.decision != "seal") return make_error("tutorial candidate did not produce a sealable review");
    workspace::WorkspaceSealArtifact seal = TRY(in_new_session(state, [&](workspace::Session& s) {
        return workspace::seal_changeset(s, 1, "Accept tutorial dataset revision", check.report_content_id,
                                         change.change_id, changeset.changeset_id);
    }));
    // The seed is constant, so each run passes the same one. Both shard limits lie far above the
    // two sample records.
    training::ExportRequest request;
    request.output = bundle;
    request.seed = "vostrel-tutorial-v1";
    request.splits = {"train=10000"};
    request.max_shard_records = 10000;
    request.max_shard_bytes = 268435456;
    training::TrainingBundleArtifact exported = TRY(in_new_session(state, [&](workspace::Session& s) {
        return training::export_training_bundle_with_view_at_revision_internal(s, std::move(request));
    }));

    TutorialArtifact artifact;
    artifact.output_dir = TRY(canonical_path_text(target));
    artifact.dataset_path = TRY(canonical_path_text(dataset));
    artifact.state_dir = init.state_dir;
    artifact.manifest_path = exported.manifest;
    artifact.dataset_id = init.dataset_id;
    artifact.change_id = change.change_id;
    artifact.changeset_id = changeset.changeset_id;
    artifact.revision_id = seal.revision_id;
    artifact.bundle_id = exported.bundle_id;
    // A fixed list, reached only when each step has succeeded; keep it in step with the calls
    // above.
    artifact.completed = {"init", "changeset-begin", "edit", "changeset-stage", "check", "seal", "export"};
    // Must follow the last TRY, since resolving the paths above can still fail and should then
    // clean up.
    std::move(guard).persist();
    return artifact;
}

}  // namespace vostrel_core::agent
