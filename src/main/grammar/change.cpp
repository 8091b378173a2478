// Change and check commands: check, changeset-begin, changeset-stage, review-plan.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// The two selectors name each other in `requires_arg`, so `--change` without `--changeset`, or the
// reverse, is refused, while leaving out both is allowed. Dropping either link would let half a
// pair through to `convert_check`.
cli::Command define_check() {
    cli::Command c("check");
    c.about("Review the current dataset against the workspace's last-good baseline")
        .arg(state_option(kStateCreatedByInit))
        .arg(threads_option("Number of media inventory threads"))
        .arg(Arg::option("phash_threshold")
                 .usize()
                 .default_value(numeric_defaults().phash_threshold)
                 .describe("Maximum perceptual-hash Hamming distance"))
        .arg(Arg::option("change")
                 .text()
                 .requires_arg("changeset")
                 .describe("Exact chg_... ID, or @active/@latest. Omit both selectors to resolve one active pair"))
        .arg(
            Arg::option("changeset")
                .text()
                .requires_arg("change")
                .describe("Exact changeset_... ID, or @latest/@active. Omit both selectors to resolve one active pair"))
        .implicit_group("Check");
    return c;
}

// Braced initialisers are evaluated left to right, so the first failed read in the order written
// is the one `r` remembers. The last two are both optional texts: swapping them would still
// compile but exchange the change and the changeset.
Command convert_check(FieldReader& r) {
    return Check{r.path("state"), r.usize("threads"), r.usize("phash_threshold"), r.optional_text("change"),
                 r.optional_text("changeset")};
}

// Intent and task ID have no default and must be typed; the actor kind falls back to `agent`, so
// all three can be read as plain text.
cli::Command define_changeset_begin() {
    cli::Command c("changeset-begin");
    c.about("Declare an Agent task against the current clean dataset HEAD")
        .arg(state_option())
        .arg(threads_option())
        .arg(Arg::option("intent").text().required())
        .arg(Arg::option("task_id").text().required())
        .arg(Arg::option("actor_kind").text().default_value("agent"))
        .implicit_group("ChangesetBegin");
    return c;
}

Command convert_changeset_begin(FieldReader& r) {
    return ChangesetBegin{r.path("state"), r.usize("threads"), r.text("intent"), r.text("task_id"),
                          r.text("actor_kind")};
}

cli::Command define_changeset_stage() {
    cli::Command c("changeset-stage");
    c.about("Capture the current full dataset as an immutable staged changeset")
        .arg(state_option())
        .arg(threads_option())
        .arg(Arg::option("change").text().required().describe(
            "Exact chg_... ID, or @active/@latest when one declaration matches the current HEAD"))
        .implicit_group("ChangesetStage");
    return c;
}

// `change` is required by the definition, hence `text` and not `optional_text` as in
// `convert_check`. An alias such as `@latest` arrives here as typed and is not resolved by this
// step.
Command convert_changeset_stage(FieldReader& r) {
    return ChangesetStage{r.path("state"), r.usize("threads"), r.text("change")};
}

// Same all-or-nothing selector pair as in `define_check`; the links must be kept on both options.
cli::Command define_review_plan() {
    cli::Command c("review-plan");
    c.about("Turn the latest workspace review into a deterministic Agent action plan")
        .arg(state_option(kStateCreatedByInit))
        .arg(Arg::option("change")
                 .text()
                 .requires_arg("changeset")
                 .describe("Exact chg_... ID or alias. Omit both selectors to resolve one active pair"))
        .arg(Arg::option("changeset")
                 .text()
                 .requires_arg("change")
                 .describe("Exact changeset_... ID or alias. Omit both selectors to resolve one active pair"))
        .implicit_group("ReviewPlan");
    return c;
}

// With both selectors left out, both fields are `nullopt` and `r` records no failure, because
// `optional_text` complains only about an unknown id or another value kind.
Command convert_review_plan(FieldReader& r) {
    return ReviewPlan{r.path("state"), r.optional_text("change"), r.optional_text("changeset")};
}

}  // namespace

Subcommand check() { return {define_check, convert_check}; }
Subcommand changeset_begin() { return {define_changeset_begin, convert_changeset_begin}; }
Subcommand changeset_stage() { return {define_changeset_stage, convert_changeset_stage}; }
Subcommand review_plan() { return {define_review_plan, convert_review_plan}; }

}  // namespace vostrel_core::main::grammar
