// Arms of the finding location and guarded patch commands: locate,
// patch-draft, patch-preview, patch-apply and patch-undo.
#include <limits>

#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "patch/apply.hpp"
#include "patch/draft.hpp"
#include "patch/locate.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "workspace/selector.hpp"

namespace vostrel_core::main::arms {
namespace {

// REPORT-or-REQUEST arguments followed by the state and the selectors as typed.
std::vector<std::string> selector_args(std::vector<std::string> leading, const std::filesystem::path& state,
                                       const std::string& change, const std::string& changeset) {
    // Takes leading by value and appends to it, so the positional arguments stay in front of the
    // options.
    leading.insert(leading.end(),
                   {"--state", fs::path_text_lossy(state), "--change", change, "--changeset", changeset});
    return leading;
}

// Adds without wrapping around: 40 and 20 give "60", while max - 1 and 3 give max, since 3 exceeds
// the remaining room of 1.
std::string saturating_sum(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return std::to_string(b > max - a ? max : a + b);
}

// Picks one follow-up in order of preference: draft a patch if the finding's code allows it, else
// fetch the next page of locations, else stage the change again once the listing is exhausted.
NextAction locate_next_action(const Locate& c, const patch::FindingLocationsArtifact& artifact) {
    std::vector<std::string> args =
        selector_args({fs::path_text_lossy(c.report), c.finding_id}, c.state, c.change, c.changeset);
    if (patch::is_patchable_quality_code(artifact.finding_code)) {
        // With one location and complete evidence the record is unambiguous; otherwise --record is
        // added to the options the caller must still supply.
        const bool single = artifact.locations.size() == 1 && !artifact.evidence_truncated;
        std::vector<std::string> required;
        if (!single) required.push_back("--record");
        // The first entry names two alternatives in one string: a replacement value or removal of
        // the field.
        required.insert(required.end(), {"--after-json|--remove", "--output"});
        return {"patch-draft", std::move(args), std::move(required), {}};
    }
    if (artifact.page.has_more) {
        // The next page starts where this one ended: offset 100 with 50 returned continues at 150,
        // with the same limit.
        args.insert(args.end(), {"--offset", saturating_sum(artifact.page.offset, artifact.page.returned), "--limit",
                                 std::to_string(artifact.page.limit)});
        return {"locate", std::move(args), {}, {}};
    }
    // Built without selector_args, because staging takes no changeset selector.
    return {"changeset-stage", {"--state", fs::path_text_lossy(c.state), "--change", c.change}, {}, {}};
}

}  // namespace

ArmResult run_locate(const Locate& c, workspace::Session& session) {
    // The pair is resolved together before any lookup, and the resolved ids go to the patch code
    // while suggestions repeat the selectors as typed.
    workspace::SelectorPair pair = TRY(workspace::resolve_changeset_selectors(session, c.change, c.changeset));
    patch::FindingLocationsArtifact artifact = TRY(patch::locate_changeset_finding(
        session, c.report, c.finding_id, pair.change_id, pair.changeset_id, c.offset, c.limit));
    return envelope("finding_locations", "edit", artifact.to_value(), {locate_next_action(c, artifact)});
}

ArmResult run_patch_draft(const PatchDraft& c, workspace::Session& session) {
    // Stays empty when --after-json is absent. The text null still parses to a value, so setting a
    // field to null remains distinct from giving no replacement.
    std::optional<json::Value> after;
    if (c.after_json) {
        auto parsed = json::parse(*c.after_json);
        if (!parsed.ok())
            return run_error("INVALID_ARGUMENT", Error::msg("--after-json is invalid: " + parsed.error().render()));
        // Only scalars may replace a value: 3, "x" and true pass, while [1] and {} are refused.
        // This runs before the selectors are resolved, so a bad value ends the command before any
        // patch work.
        if (parsed->is_array() || parsed->is_object())
            return run_error("INVALID_ARGUMENT", Error::msg("--after-json must encode a JSON scalar"));
        after = std::move(parsed).value();
    }
    workspace::SelectorPair pair = TRY(workspace::resolve_changeset_selectors(session, c.change, c.changeset));
    patch::JsonlPatchDraftArtifact artifact = TRY(patch::draft_jsonl_patch(
        session, c.report, c.finding_id, pair.change_id, pair.changeset_id, c.record, after, c.output));
    // The output path of this draft becomes the request argument of the preview, followed by the
    // same report.
    NextAction next{
        "patch-preview",
        selector_args({fs::path_text_lossy(c.output), fs::path_text_lossy(c.report)}, c.state, c.change, c.changeset),
        {},
        {}};
    return envelope("jsonl_patch_request_drafted", "preview", json::to_value(artifact), {next});
}

ArmResult run_patch_preview(const PatchPreview& c, workspace::Session& session) {
    workspace::SelectorPair pair = TRY(workspace::resolve_changeset_selectors(session, c.change, c.changeset));
    patch::JsonlPatchPreviewArtifact artifact =
        TRY(patch::preview_jsonl_patch(session, c.request, c.report, pair.change_id, pair.changeset_id));
    std::vector<std::string> args =
        selector_args({fs::path_text_lossy(c.request), fs::path_text_lossy(c.report)}, c.state, c.change, c.changeset);
    // The apply command receives this id as accept_patch, which binds it to the patch that was
    // previewed.
    args.insert(args.end(), {"--accept-patch", artifact.patch_id});
    return envelope("jsonl_patch_preview", "edit", json::to_value(artifact), {NextAction{"patch-apply", args, {}, {}}});
}

ArmResult run_patch_apply(const PatchApply& c, workspace::Session& session) {
    workspace::SelectorPair pair = TRY(workspace::resolve_changeset_selectors(session, c.change, c.changeset));
    // Takes the request and report again together with the accepted id, so the preview's result is
    // not passed on in any other form.
    patch::JsonlPatchApplyArtifact artifact =
        TRY(patch::apply_jsonl_patch(session, c.request, c.report, pair.change_id, pair.changeset_id, c.accept_patch));
    std::vector<NextAction> next;
    // A changeset id is present only if the patch left something to check. The suggestion then
    // uses that new id in place of the typed changeset selector; without it the list stays empty
    // and the decision below is "clean".
    if (artifact.changeset_id)
        next.push_back(
            {"check",
             {"--state", fs::path_text_lossy(c.state), "--change", c.change, "--changeset", *artifact.changeset_id},
             {},
             {}});
    return envelope("jsonl_patch_applied", artifact.changeset_id ? "review" : "clean", json::to_value(artifact), next);
}

ArmResult run_patch_undo(const PatchUndo& c, workspace::Session& session) {
    patch::JsonlPatchUndoArtifact artifact = TRY(patch::undo_jsonl_patch(session, c.undo_id));
    // Undo is given just an undo id, so the change and changeset for the check have to come from
    // the artifact.
    NextAction next{
        "check",
        {"--state", fs::path_text_lossy(c.state), "--change", artifact.change_id, "--changeset", artifact.changeset_id},
        {},
        {}};
    return envelope("jsonl_patch_undone", "review", json::to_value(artifact), {next});
}

}  // namespace vostrel_core::main::arms
