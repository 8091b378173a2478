// Patch commands: locate, patch-draft, patch-preview, patch-apply, patch-undo.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

constexpr const char* kReportHelp = "Deterministic review report returned by check";

// Required, so a command that uses it has to name both change and changeset, and its conversion
// reads them with `text`. `check` and `review-plan` define the same two ids as an optional pair
// instead.
Arg selector(const char* id) { return Arg::option(id).text().required(); }

// The positionals are told apart by position: report first, then the finding ID. `offset` and
// `limit` fall back to 0 and 50 from `numeric_defaults`.
cli::Command define_locate() {
    cli::Command c("locate");
    c.about("Resolve one staged JSONL finding to bounded current candidate line coordinates")
        .arg(Arg::positional("report").path().required().describe(kReportHelp))
        .arg(Arg::positional("finding_id").text().required().describe("Stable finding ID returned by findings"))
        .arg(state_option())
        .arg(selector("change"))
        .arg(selector("changeset"))
        .arg(offset_option())
        .arg(limit_option(numeric_defaults().limit))
        .implicit_group("Locate");
    return c;
}

// `offset` and `limit` are signed, so `--offset -5` arrives here as -5; no range check happens in
// this conversion.
Command convert_locate(FieldReader& r) {
    return Locate{r.path("report"),    r.text("finding_id"), r.path("state"), r.text("change"),
                  r.text("changeset"), r.i64("offset"),      r.i64("limit")};
}

// `after_json` and `remove` are each required unless the other is present, and each conflicts with
// the other, so exactly one is given. This keeps removing a field apart from setting it to JSON
// null, which is `--after-json null`.
cli::Command define_patch_draft() {
    cli::Command c("patch-draft");
    c.about("Create a fresh evidence-bound JSONL field patch request from a finding")
        .arg(Arg::positional("report").path().required().describe(kReportHelp))
        .arg(Arg::positional("finding_id").text().required().describe("Stable finding ID returned by findings"))
        .arg(state_option())
        .arg(selector("change"))
        .arg(selector("changeset"))
        .arg(Arg::option("record").text().describe(
            "Optional sampled rid_... identity when a finding covers multiple records"))
        .arg(Arg::option("after_json")
                 .text()
                 .required_unless_present("remove")
                 .conflicts_with("remove")
                 .describe("Replacement value encoded as a JSON scalar"))
        .arg(Arg::flag("remove")
                 .required_unless_present("after_json")
                 .conflicts_with("after_json")
                 .describe("Remove the field instead of replacing its value"))
        .arg(Arg::option("output").path().required().describe("Destination for the generated patch request"))
        .implicit_group("PatchDraft");
    return c;
}

// `after_json` is `nullopt` when the field is to be removed and holds text otherwise. The JSON is
// not decoded here, so a string value still carries its double quotes and `null` is the
// four-letter text. `record` may be `nullopt` without a failure being recorded.
Command convert_patch_draft(FieldReader& r) {
    return PatchDraft{
        r.path("report"),
        r.text("finding_id"),
        r.path("state"),
        r.text("change"),
        r.text("changeset"),
        r.optional_text("record"),
        r.optional_text("after_json"),
        r.flag("remove"),
        r.path("output"),
    };
}

// Here the request comes first and the report second, while in `locate` and `patch-draft` the
// report is first.
cli::Command define_patch_preview() {
    cli::Command c("patch-preview");
    c.about("Verify a proposed top-level JSONL field edit against exact staged finding evidence")
        .arg(Arg::positional("request").path().required().describe("Bounded schema-1 JSONL field patch request"))
        .arg(Arg::positional("report").path().required().describe(kReportHelp))
        .arg(state_option())
        .arg(selector("change"))
        .arg(selector("changeset"))
        .implicit_group("PatchPreview");
    return c;
}

Command convert_patch_preview(FieldReader& r) {
    return PatchPreview{r.path("request"), r.path("report"), r.path("state"), r.text("change"), r.text("changeset")};
}

// Takes the same five inputs as `patch-preview`, positionals in the same order, plus the identity
// accepted from it, so the preview's arguments can be reused with `--accept-patch` added.
cli::Command define_patch_apply() {
    cli::Command c("patch-apply");
    c.about("Atomically apply one exact JSONL field repair accepted from patch-preview")
        .arg(Arg::positional("request").path().required())
        .arg(Arg::positional("report").path().required())
        .arg(state_option())
        .arg(selector("change"))
        .arg(selector("changeset"))
        .arg(Arg::option("accept_patch").text().required())
        .implicit_group("PatchApply");
    return c;
}

// Change, changeset and accepted patch are all strings, so only their order keeps them in the
// right fields.
Command convert_patch_apply(FieldReader& r) {
    return PatchApply{r.path("request"), r.path("report"),    r.path("state"),
                      r.text("change"),  r.text("changeset"), r.text("accept_patch")};
}

// Needs no report or selectors: the undo ID and the state directory are the only inputs, so the ID
// alone has to pick out the patch within that state.
cli::Command define_patch_undo() {
    cli::Command c("patch-undo");
    c.about("Restore the exact bytes replaced by one guarded JSONL patch")
        .arg(Arg::positional("undo_id").text().required())
        .arg(state_option())
        .implicit_group("PatchUndo");
    return c;
}

Command convert_patch_undo(FieldReader& r) { return PatchUndo{r.text("undo_id"), r.path("state")}; }

}  // namespace

Subcommand locate() { return {define_locate, convert_locate}; }
Subcommand patch_draft() { return {define_patch_draft, convert_patch_draft}; }
Subcommand patch_preview() { return {define_patch_preview, convert_patch_preview}; }
Subcommand patch_apply() { return {define_patch_apply, convert_patch_apply}; }
Subcommand patch_undo() { return {define_patch_undo, convert_patch_undo}; }

}  // namespace vostrel_core::main::grammar
