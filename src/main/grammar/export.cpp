// Export, view and consumption commands.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// `allow_detached` needs `revision` and excludes `view`, so a detached export is tied to a named
// revision and cannot be a subset. The weights in the help example are relative: 7, 2 and 1 add up
// to 10, giving shares of 70, 20 and 10 percent.
cli::Command define_export() {
    cli::Command c("export");
    // The id `splits` differs from the typed flag `--split`, which `long_flag` sets.
    // `convert_export` reads by id, so the flag can be renamed without touching the conversion,
    // but the id cannot.
    c.about("Export a clean sealed JSONL revision as deterministic training shards")
        .arg(state_option())
        .arg(Arg::option("output").path().required())
        // A detached export names one exact revision; a subset view would be
        // ignored there, so the pair is refused.
        .arg(Arg::option("view")
                 .path()
                 .conflicts_with("allow_detached")
                 .describe("Optional sealed subset recipe to export"))
        .arg(Arg::option("revision")
                 .text()
                 .describe("Reachable immutable revision to export; defaults to clean live HEAD"))
        .arg(Arg::flag("allow_detached")
                 .hidden()
                 .requires_arg("revision")
                 .describe("Internal pipeline authorization for exporting a detached direct child of HEAD"))
        .arg(Arg::option("seed").text().default_value("vostrel-v1"))
        .arg(Arg::option("splits")
                 .long_flag("split")
                 .value("NAME=WEIGHT")
                 .text()
                 .repeatable()
                 .required()
                 .describe("Repeatable NAME=WEIGHT split; each WEIGHT is a positive relative integer weight"))
        .arg(Arg::option("max_shard_records")
                 .usize()
                 .default_value(numeric_defaults().max_shard_records)
                 .describe("Record target per shard. Final shards may contain fewer records"))
        .arg(Arg::option("max_shard_bytes")
                 .u64()
                 .default_value(numeric_defaults().max_shard_bytes)
                 .describe("Soft byte target; a larger single record occupies its own shard"))
        .after_help(
            "Example:\n"
            "  vostrel export --state .vostrel --output bundle --split train=7 --split val=2 --split test=1")
        .implicit_group("Export");
    return c;
}

// The reader methods must follow the kinds in `define_export`. If `view` became a text option,
// `optional_path` would fail its kind check, return `nullopt` and mark `view` as missing even when
// the user gave it. Each split stays one unparsed string, so the help example yields `train=7`,
// `val=2` and `test=1`.
Command convert_export(FieldReader& r) {
    return Export{
        r.path("state"),          r.path("output"), r.optional_path("view"), r.optional_text("revision"),
        r.flag("allow_detached"), r.text("seed"),   r.texts("splits"),       r.usize("max_shard_records"),
        r.u64("max_shard_bytes"),
    };
}

// The requirements form a chain: `split` needs `consumer_plan`, which needs `verify`. So `--split
// train` alone is refused; it takes `--consumer-plan` and `--verify` as well.
cli::Command define_export_info() {
    cli::Command c("export-info");
    c.about("Read and optionally verify a portable training bundle manifest")
        .arg(Arg::positional("manifest").path().required())
        .arg(Arg::flag("verify"))
        .arg(Arg::flag("consumer_plan")
                 .requires_arg("verify")
                 .describe("Return a bounded verified shard plan for framework consumers"))
        .arg(Arg::option("expect_bundle").text().requires_arg("verify").describe("Require this exact bundle identity"))
        .arg(Arg::option("expect_revision")
                 .text()
                 .requires_arg("verify")
                 .describe("Require this exact sealed source revision"))
        .arg(Arg::option("require_assurance")
                 .text()
                 .requires_arg("verify")
                 .describe("Minimum accepted assurance: structural or quality_policy"))
        .arg(Arg::option("split")
                 .text()
                 .requires_arg("consumer_plan")
                 .describe("Return only one split in the consumer plan"))
        .implicit_group("ExportInfo");
    return c;
}

// The four optional texts sit side by side and share a type, so a wrong order would compile.
// `require_assurance` is passed on as typed; this conversion does not compare it with the two
// levels named in its help.
Command convert_export_info(FieldReader& r) {
    return ExportInfo{
        r.path("manifest"),
        r.flag("verify"),
        r.flag("consumer_plan"),
        r.optional_text("expect_bundle"),
        r.optional_text("expect_revision"),
        r.optional_text("require_assurance"),
        r.optional_text("split"),
    };
}

// `published_run_dir` requires `published_manifest`, but not the other way round. Three
// combinations are therefore accepted: neither, the manifest alone, or both.
cli::Command define_consume_plan() {
    cli::Command c("consume-plan");
    c.about("Plan one proof-carrying training consumption run")
        .arg(Arg::positional("manifest").path().required().describe("Verified training bundle manifest"))
        .arg(Arg::option("split").text().required().describe("Exact non-empty split to consume"))
        .arg(Arg::option("consumer").text().required().describe("Adapter boundary: python, pytorch, or huggingface"))
        .arg(Arg::option("run_id").text().required().describe("Public external training-run identity"))
        .arg(Arg::option("output").path().required().describe("New local run-state directory"))
        .arg(Arg::option("plan").path().required().describe("New consumption plan artifact"))
        .arg(Arg::option("published_manifest")
                 .path()
                 .hidden()
                 .describe("Final manifest path that an atomic publisher will expose with this plan"))
        .arg(Arg::option("published_run_dir")
                 .path()
                 .hidden()
                 .requires_arg("published_manifest")
                 .describe("Final run directory that an atomic publisher will expose with this plan"))
        .implicit_group("ConsumePlan");
    return c;
}

// Six fields are required by the definition and use the plain readers; just the two published
// paths may be `nullopt`. `output` and `plan` are both paths, so exchanging them would compile and
// swap the run directory with the plan artifact.
Command convert_consume_plan(FieldReader& r) {
    return ConsumePlan{
        r.path("manifest"),
        r.text("split"),
        r.text("consumer"),
        r.text("run_id"),
        r.path("output"),
        r.path("plan"),
        r.optional_path("published_manifest"),
        r.optional_path("published_run_dir"),
    };
}

// `accept_plan` is required and itself requires `verify`, so a command line that parses carries
// both. `plan` is positional here but a named option in `define_consume_plan`, where it is the
// artifact to be created.
cli::Command define_consume_info() {
    cli::Command c("consume-info");
    c.about("Verify one accepted training consumption plan and its live bundle")
        .arg(Arg::positional("plan").path().required().describe("Plan artifact created by consume-plan"))
        .arg(Arg::flag("verify").describe("Require live manifest and shard verification"))
        .arg(Arg::option("accept_plan")
                 .text()
                 .required()
                 .requires_arg("verify")
                 .describe("Exact consume_... identity returned by consume-plan"))
        .implicit_group("ConsumeInfo");
    return c;
}

// `accept_plan` can be read as plain text because it is required; comparing it with the plan's own
// identity is not done at this stage.
Command convert_consume_info(FieldReader& r) {
    return ConsumeInfo{r.path("plan"), r.flag("verify"), r.text("accept_plan")};
}

cli::Command define_view_check() {
    cli::Command c("view-check");
    c.about("Resolve a deterministic subset against clean sealed JSONL HEAD")
        .arg(state_option())
        .arg(Arg::option("recipe").path().required())
        .implicit_group("ViewCheck");
    return c;
}

Command convert_view_check(FieldReader& r) { return ViewCheck{r.path("state"), r.path("recipe")}; }

}  // namespace

// `export` is a reserved word in C++, so the function needs another name; the command the user
// types is still `export`, set in `define_export`.
Subcommand export_bundle() { return {define_export, convert_export}; }
Subcommand export_info() { return {define_export_info, convert_export_info}; }
Subcommand consume_plan() { return {define_consume_plan, convert_consume_plan}; }
Subcommand consume_info() { return {define_consume_info, convert_consume_info}; }
Subcommand view_check() { return {define_view_check, convert_view_check}; }

}  // namespace vostrel_core::main::grammar
