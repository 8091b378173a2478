// Arms of the workspace family: init, status, check, review-plan, seal, log
// and materialize.
#include <sys/stat.h>

#include "core/errors.hpp"
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "workspace/check.hpp"
#include "workspace/history.hpp"
#include "workspace/init.hpp"
#include "workspace/seal.hpp"
#include "workspace/selector.hpp"
#include "workspace/staged_change.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::main::arms {
namespace {

using workspace::SelectorPair;

// The selector args after "--state S".
std::vector<std::string> with_pair(std::vector<std::string> args, const std::optional<SelectorPair>& pair) {
    // Both ids are added or neither, so a suggested command cannot carry half a selector. Without
    // a pair the arguments come back as they were.
    if (pair) {
        args.insert(args.end(), {"--change", pair->change_id, "--changeset", pair->changeset_id});
    }
    return args;
}

NextAction findings_action(const std::string& report_path) {
    return {"findings", {report_path, "--offset", "0", "--limit", "50"}, {}, {}};
}

NextAction begin_or_check(bool jsonl, const std::string& state_dir) {
    // A JSONL workspace goes on by opening a changeset, and the caller has to supply its intent
    // and task id. Other workspaces can be checked at once, with nothing left to fill in.
    if (jsonl) return {"changeset-begin", {"--state", state_dir}, {"--intent", "--task-id"}, {}};
    return {"check", {"--state", state_dir}, {}, {}};
}

bool is_file(const std::filesystem::path& path) {
    // stat follows symbolic links, so a link to a regular file counts as one. A failed call, for
    // instance on a missing path, gives false.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ArmResult run_init(const Init& c) {
    // Either sign is enough for JSONL mode: a regular file, or a given id field even if the
    // dataset is a directory. A path that does not exist and has no id field counts as non-JSONL
    // and goes to initialize_workspace.
    const bool jsonl = is_file(c.dataset) || c.id_field.has_value();
    // Past this test id_field is set whenever jsonl is true, and the dereference in the JSONL call
    // below depends on that.
    if (jsonl && !c.id_field)
        return run_error("INVALID_ARGUMENT", Error::msg("JSONL workspace initialization requires --id-field"));
    if (!jsonl && (c.policy || c.source_receipt))
        return run_error("INVALID_ARGUMENT",
                         Error::msg("--policy and --source-receipt are only valid for JSONL workspaces"));
    workspace::WorkspaceArtifact artifact = jsonl ? TRY(workspace::initialize_jsonl_workspace_with_receipt(
                                                        c.dataset, c.state, *c.id_field, c.policy, c.source_receipt))
                                                  : TRY(workspace::initialize_workspace(c.dataset, c.state, c.threads));
    // The choice follows the adapter recorded in the artifact and not the local jsonl flag, so the
    // advice matches the workspace as it was created.
    std::vector<NextAction> next = {begin_or_check(artifact.adapter == workspace::kJsonlAdapter, artifact.state_dir)};
    return envelope("workspace_initialized", "ready", artifact.to_value(), next);
}

// Finds the status in up to two steps. With no selector given, the plain workspace status is taken
// first, and a clean one settles the matter. If it is not clean, or if either selector was given,
// a changeset is resolved, and when there is one its status is reported instead.
ArmResult run_status(const Status& c, workspace::Session& session) {
    const std::string state = c.state.native();
    std::optional<workspace::WorkspaceStatusArtifact> automatic;
    if (!c.change && !c.changeset) automatic = TRY(workspace::status_workspace(session, c.threads));
    std::optional<SelectorPair> pair;
    if (!automatic || !automatic->clean)
        pair = TRY(workspace::resolve_optional_changeset_context(session, c.change, c.changeset));

    std::vector<NextAction> next;
    workspace::WorkspaceStatusArtifact status;
    if (pair) {
        status = TRY(workspace::status_changeset(session, c.threads, pair->change_id, pair->changeset_id));
        // An absent unstaged_changes counts as none. While there are unstaged changes the advice
        // is to stage them, and only afterwards to check.
        if (status.unstaged_changes.value_or(false))
            next.push_back({"changeset-stage", {"--state", state, "--change", pair->change_id}, {}, {}});
        else
            next.push_back({"check", with_pair({"--state", state}, pair), {}, {}});
    } else {
        // automatic has to hold a value here. It is empty only when a selector was given, and in
        // that case the resolver must either return a pair or fail through TRY above.
        status = std::move(*automatic);
        if (!status.clean) next.push_back({"check", {"--state", state}, {}, {}});
    }
    json::Value doc = envelope("workspace_status", status.decision, status.to_value(), next);
    // Text output does not replace the JSON document; it adds a text member to its artifact,
    // rendered from the values already in the document.
    if (c.format == "text") {
        // The pointer is used without a further test, so envelope has to keep the status object
        // under the key artifact.
        json::Value* artifact = doc.as_object().find("artifact");
        const json::Value* head = artifact->find("head_revision_id");
        const json::Value* clean = artifact->find("clean");
        // A missing or non-string head is shown as unknown, and a missing or non-boolean clean as
        // false.
        std::string text =
            "Vostrel workspace\nHEAD: " + (head && head->is_string() ? head->as_string() : std::string("unknown")) +
            "\nclean: " + (clean && clean->is_bool() && clean->as_bool() ? "true" : "false") + "\n";
        artifact->as_object().set("text", std::move(text));
    }
    return doc;
}

ArmResult run_check(const Check& c, workspace::Session& session) {
    const std::string state = c.state.native();
    std::optional<SelectorPair> pair =
        TRY(workspace::resolve_optional_changeset_context(session, c.change, c.changeset));
    workspace::WorkspaceCheckArtifact artifact =
        pair ? TRY(workspace::check_changeset(session, c.threads, c.phash_threshold, pair->change_id,
                                              pair->changeset_id))
             : TRY(workspace::check_workspace(session, c.threads, c.phash_threshold));
    std::vector<NextAction> next;
    if (artifact.decision == "seal") {
        std::vector<std::string> seal = with_pair({"--state", state}, pair);
        // With findings the seal command has to accept the report, so it gets the content id of
        // the report from this very check, and the findings action goes first so that the report
        // can be read before it is accepted. Without findings, seal is the only action.
        if (artifact.findings > 0) {
            next.push_back(findings_action(artifact.report_path));
            seal.insert(seal.end(), {"--accept-report", artifact.report_content_id});
        }
        next.push_back({"seal", std::move(seal), {}, {}});
    } else {
        // When the decision is not seal, a plan is suggested first, and the list of findings is
        // added only for a changeset.
        next.push_back({"review-plan", with_pair({"--state", state}, pair), {}, {}});
        if (pair) next.push_back(findings_action(artifact.report_path));
    }
    return envelope("workspace_checked", artifact.decision, artifact.to_value(), next);
}

ArmResult run_review_plan(const ReviewPlan& c, workspace::Session& session) {
    const std::string state = c.state.native();
    std::optional<SelectorPair> pair =
        TRY(workspace::resolve_optional_changeset_context(session, c.change, c.changeset));
    workspace::WorkspacePlanArtifact planned =
        pair ? TRY(workspace::plan_changeset(session, 1, pair->change_id, pair->changeset_id))
             : TRY(workspace::plan_workspace(session));
    // The path is put together from the state directory and a fixed file name, so the suggested
    // actions read that file as it stands when they are run.
    const std::string report_path = planned.state_dir + "/" + std::string(workspace::kLatestReviewFile);
    std::vector<NextAction> next;
    if (planned.decision == "seal") {
        std::vector<std::string> seal = with_pair({"--state", state}, pair);
        // The report id is added without looking at the number of findings, whereas run_check adds
        // it only when there are some.
        seal.insert(seal.end(), {"--accept-report", planned.plan.report_content_id});
        next = {findings_action(report_path), {"seal", std::move(seal), {}, {}}};
    } else if (pair) {
        next = {findings_action(report_path), {"check", with_pair({"--state", state}, pair), {}, {}}};
    } else {
        // The finding action cannot be run as given: the caller has to replace <finding_id> with
        // the id of a finding in the report.
        next = {{"finding", {report_path, "<finding_id>"}, {}, {}}, {"check", {"--state", state}, {}, {}}};
    }
    return envelope("remediation_plan_created", planned.decision, review::to_value(planned.plan), next);
}

ArmResult run_seal(const Seal& c, workspace::Session& session) {
    // Committing a revision returns before any changeset is resolved, so the selectors and sealing
    // options play no part in it. expected_head is dereferenced here and must be set together with
    // commit_revision.
    if (c.commit_revision) {
        workspace::WorkspaceHeadCasArtifact committed =
            TRY(workspace::compare_and_swap_workspace_head(session, *c.expected_head, *c.commit_revision));
        return envelope("workspace_head_committed", "ready", committed.to_value(), {});
    }
    std::optional<SelectorPair> pair =
        TRY(workspace::resolve_optional_changeset_context(session, c.change, c.changeset));
    workspace::WorkspaceSealArtifact sealed;
    // A source receipt is refused here along with the detached flag, because the detached call is
    // the only one below that takes a receipt.
    if (!pair) {
        // A detached seal never moves HEAD; without a changeset there is nothing to seal detached.
        if (c.detached || c.source_receipt)
            return core::raise(core::InvalidArgumentError("detached sealing requires a keyed JSONL workspace"));
        sealed = TRY(workspace::seal_workspace(session, c.threads, c.message, c.accept_report));
    } else if (c.detached) {
        sealed = TRY(workspace::seal_changeset_detached(session, c.message, c.accept_report, pair->change_id,
                                                        pair->changeset_id, c.source_receipt));
    } else {
        sealed = TRY(workspace::seal_changeset(session, c.threads, c.message, c.accept_report, pair->change_id,
                                               pair->changeset_id));
    }
    // A sealed result with a baseline_state_id is treated as a JSONL workspace, so the next step
    // is a new changeset; without one it is a check.
    std::vector<NextAction> next = {begin_or_check(sealed.baseline_state_id.has_value(), sealed.state_dir)};
    return envelope("dataset_sealed", "revision_created", sealed.to_value(), next);
}

ArmResult run_log(const Log& c, workspace::Session& session) {
    workspace::RevisionPage page = TRY(workspace::revision_log(session, c.offset, c.limit));
    return envelope("revision_page", "inspect", page.to_value(), {});
}

ArmResult run_materialize(const Materialize& c, workspace::Session& session) {
    workspace::MaterializeArtifact artifact = TRY(workspace::materialize_revision(session, c.revision, c.output));
    // The id field is taken from the artifact, so the output can be inspected by a caller who did
    // not know which field it is.
    std::vector<NextAction> next = {{"inspect", {artifact.output, "--id-field", artifact.id_field}, {}, {}}};
    return envelope("revision_materialized", "ready", artifact.to_value(), next);
}

}  // namespace vostrel_core::main::arms
