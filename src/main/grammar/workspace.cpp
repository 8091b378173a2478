// Workspace lifecycle commands: init, log, materialize, seal, status.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// The id field, policy and receipt are optional because the dataset may be an ImageFolder
// directory, for which these JSONL settings have no use. No default is given for the id field,
// unlike in the inspect command, so leaving it out stays distinguishable from choosing id.
cli::Command define_init() {
    cli::Command c("init");
    c.about("Initialize a project-local last-good baseline for a dataset")
        .arg(Arg::positional("dataset").path().required().describe("ImageFolder directory or JSONL file to track"))
        .arg(Arg::option("id_field").text().describe("Stable record key for a JSONL workspace"))
        .arg(Arg::option("policy").path().describe("Immutable JSONL quality policy to pin to this workspace"))
        .arg(Arg::option("source_receipt")
                 .path()
                 .describe("Verified transform receipt that exactly binds this JSONL source"))
        .arg(state_option("Project-local state directory kept outside the dataset"))
        .arg(threads_option("Number of media inventory threads"))
        .after_help("Quality policy schema and example:\n  vostrel artifact-schema jsonl-quality-policy")
        .implicit_group("Init");
    return c;
}

// The three optional reads keep "not given" apart from a value. The policy and the receipt are
// both optional paths, so their order must follow Init.
Command convert_init(FieldReader& r) {
    return Init{r.path("dataset"),         r.optional_text("id_field"),
                r.optional_path("policy"), r.optional_path("source_receipt"),
                r.path("state"),           r.usize("threads")};
}

// Shares its state description with the other commands that need an existing workspace; init has
// its own wording because it creates the state.
cli::Command define_log() {
    cli::Command c("log");
    c.about("Read bounded immutable revision history, newest first")
        .arg(state_option(kStateCreatedByInit))
        .arg(offset_option("Zero-based revision offset"))
        .arg(limit_option(numeric_defaults().limit, "Maximum revisions to return"))
        .implicit_group("Log");
    return c;
}

Command convert_log(FieldReader& r) { return Log{r.path("state"), r.i64("offset"), r.i64("limit")}; }

// The revision is text, since it is an identity looked up in the workspace and not a file.
cli::Command define_materialize() {
    cli::Command c("materialize");
    c.about("Write the exact stored bytes of one immutable JSONL revision")
        .arg(Arg::positional("revision").text().required().describe("Full immutable revision identity"))
        .arg(state_option(kStateCreatedByInit))
        .arg(Arg::option("output").path().required().describe(
            "New JSONL output path; existing differing content is never overwritten"))
        .implicit_group("Materialize");
    return c;
}

// State and output are both paths: the first is where the revision is read from, the second where
// its bytes go, so a swap would compile.
Command convert_materialize(FieldReader& r) {
    return Materialize{r.text("revision"), r.path("state"), r.path("output")};
}

// Change and changeset require each other, so both are given or neither. The hidden options form
// two separate modes. Detached may carry a source receipt. Commit-revision and expected-head
// require each other, and commit-revision conflicts with detached. A source receipt therefore
// cannot accompany commit-revision, because it needs detached.
cli::Command define_seal() {
    cli::Command c("seal");
    c.about("Promote a fresh PASS review to the workspace's last-good baseline")
        .arg(state_option(kStateCreatedByInit))
        .arg(threads_option("Number of media inventory threads used for freshness verification"))
        .arg(Arg::option("message")
                 .text()
                 .default_value("Accept dataset revision")
                 .describe("Human-readable reason recorded in revision provenance"))
        .arg(Arg::option("accept_report")
                 .text()
                 .describe("Exact review_ID required when a passing review contains findings"))
        .arg(Arg::option("change")
                 .text()
                 .requires_arg("changeset")
                 .describe("Exact chg_... ID or alias. Omit both selectors to resolve one active pair"))
        .arg(Arg::option("changeset")
                 .text()
                 .requires_arg("change")
                 .describe("Exact changeset_... ID or alias. Omit both selectors to resolve one active pair"))
        .arg(Arg::flag("detached").hidden().describe("Prepare a validated JSONL revision without advancing HEAD"))
        .arg(Arg::option("source_receipt")
                 .path()
                 .hidden()
                 .requires_arg("detached")
                 .describe("Verified transform receipt to bind into a detached JSONL revision"))
        .arg(Arg::option("commit_revision")
                 .text()
                 .hidden()
                 .requires_arg("expected_head")
                 .conflicts_with("detached")
                 .describe("Commit an already prepared direct child revision with compare-and-swap"))
        .arg(Arg::option("expected_head")
                 .text()
                 .hidden()
                 .requires_arg("commit_revision")
                 .describe("Exact current HEAD required by --commit-revision"))
        .implicit_group("Seal");
    return c;
}

// The message has a default and is read as plain text; the selectors and mode options stay
// optional so that the command can tell which mode was asked for. Four of the optional texts share
// a type, so the order must match Seal.
Command convert_seal(FieldReader& r) {
    return Seal{
        r.path("state"),
        r.usize("threads"),
        r.text("message"),
        r.optional_text("accept_report"),
        r.optional_text("change"),
        r.optional_text("changeset"),
        r.flag("detached"),
        r.optional_path("source_receipt"),
        r.optional_text("commit_revision"),
        r.optional_text("expected_head"),
    };
}

// As in seal, the change and changeset selectors work as a pair: giving one alone is refused
// during parsing. The format is limited to json and text, with json when the option is left out.
cli::Command define_status() {
    cli::Command c("status");
    c.about("Inspect current dataset state without writing review artifacts")
        .arg(state_option(kStateCreatedByInit))
        .arg(threads_option("Number of media inventory threads"))
        .arg(Arg::option("change")
                 .text()
                 .requires_arg("changeset")
                 .describe("Exact chg_... ID or alias. Omit both selectors to inspect one active pair"))
        .arg(Arg::option("changeset")
                 .text()
                 .requires_arg("change")
                 .describe("Exact changeset_... ID or alias. Omit both selectors to inspect one active pair"))
        .arg(Arg::option("format")
                 .one_of({"json", "text"})
                 .default_value("json")
                 .describe("Render the agent envelope as JSON or include a compact human summary"))
        .implicit_group("Status");
    return c;
}

// The format is read with choice() because it was declared with one_of(); its default means a
// value is present even without the option.
Command convert_status(FieldReader& r) {
    return Status{r.path("state"), r.usize("threads"), r.optional_text("change"), r.optional_text("changeset"),
                  r.choice("format")};
}

}  // namespace

// Each accessor joins the two halves of one command. Pairing a definition with another command's
// converter would compile, but the converter would then ask for names that were not registered.
Subcommand init() { return {define_init, convert_init}; }
Subcommand log() { return {define_log, convert_log}; }
Subcommand materialize() { return {define_materialize, convert_materialize}; }
Subcommand seal() { return {define_seal, convert_seal}; }
Subcommand status() { return {define_status, convert_status}; }

}  // namespace vostrel_core::main::grammar
