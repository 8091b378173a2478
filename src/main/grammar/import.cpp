// Import, preparation and transform commands.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// Shared shape of the three apply commands: a plan path and the identity the user accepts for it.
// The ids `plan` and `accept_plan` are fixed here and read by all three apply conversions, so a
// rename must reach each of them. The five parameters are all C strings, so two swapped arguments
// would compile and show up only as wrong names or help.
cli::Command define_apply(const char* name, const char* about, const char* plan_help, const char* accept_help,
                          const char* group) {
    cli::Command c(name);
    c.about(about)
        .arg(Arg::positional("plan").path().required().describe(plan_help))
        .arg(Arg::option("accept_plan").text().required().describe(accept_help))
        .implicit_group(group);
    return c;
}

cli::Command define_hf_import_apply() {
    return define_apply("hf-import-apply", "Apply one accepted immutable Hugging Face dataset import plan",
                        "Plan artifact created by hf-import-plan",
                        "Exact hfplan_... identity returned by hf-import-plan", "HfImportApply");
}

Command convert_hf_import_apply(FieldReader& r) { return HfImportApply{r.path("plan"), r.text("accept_plan")}; }

// Only the repository, `output` and `plan` must be given; the revision falls back to `main`, and
// both glob lists may be left out. The list ids are plural while the flags are singular:
// `--include a --include b` is collected under `includes`.
cli::Command define_hf_import_plan() {
    cli::Command c("hf-import-plan");
    c.about("Resolve and plan selected files from one Hugging Face dataset revision")
        .arg(Arg::positional("repository").text().required().describe("Dataset repository in owner/name form"))
        .arg(Arg::option("revision").text().default_value("main").describe("Branch, tag, or commit to resolve once"))
        .arg(Arg::option("includes")
                 .long_flag("include")
                 .text()
                 .repeatable()
                 .describe("Repeatable glob; overrides the default data-file extensions"))
        .arg(Arg::option("ignores").long_flag("ignore").text().repeatable().describe(
            "Repeatable glob applied after includes"))
        .arg(Arg::option("output").path().required().describe("New dataset output directory bound into the plan"))
        .arg(Arg::option("plan").path().required().describe("New plan artifact path"))
        .implicit_group("HfImportPlan");
    return c;
}

// `includes` and `ignores` are read with `texts`, so a left-out list has to reach the reader as an
// empty list; an empty optional would be recorded as a missing field.
Command convert_hf_import_plan(FieldReader& r) {
    return HfImportPlan{r.text("repository"), r.text("revision"), r.texts("includes"),
                        r.texts("ignores"),   r.path("output"),   r.path("plan")};
}

cli::Command define_prepare_apply() {
    return define_apply("prepare-apply", "Apply one exact deterministic data preparation plan",
                        "Plan artifact created by prepare-plan", "Exact prep_... identity returned by prepare-plan",
                        "PrepareApply");
}

Command convert_prepare_apply(FieldReader& r) { return PrepareApply{r.path("plan"), r.text("accept_plan")}; }

cli::Command define_prepare_plan() {
    cli::Command c("prepare-plan");
    // Adjacent string literals are joined by the compiler, so the sample recipe prints as one line
    // of JSON although it is written as two literals. It is a hand-written copy: its field names
    // and its `schema_version` of 1 have to change together with the schema it illustrates.
    c.about("Plan deterministic CSV/Parquet/JSONL preparation from one file or import receipt")
        .arg(Arg::positional("source").path().required().describe(
            "CSV, flat Parquet, JSONL, a recursive same-format directory, or vostrel.hf-import.json"))
        .arg(Arg::option("recipe").path().required().describe(
            "Schema-1 recipe; run `vostrel artifact-schema prepare-recipe` for fields and example"))
        .arg(Arg::option("output").path().required().describe("New JSONL output path to bind into the plan"))
        .arg(Arg::option("plan").path().required().describe("New plan artifact path"))
        .after_help(
            "Discover the complete schema and canonical example:\n"
            "  vostrel artifact-schema prepare-recipe\n"
            "\n"
            "Minimal recipe:\n"
            "  {\"namespace\":\"vostrel\",\"kind\":\"prepare\",\"schema_version\":1,\"source\":{\"format\":\"csv\"},"
            "\"output\":{\"format\":\"jsonl\"},\"id_field\":\"id\",\"steps\":[]}")
        .implicit_group("PreparePlan");
    return c;
}

// Four paths in a row, told apart by nothing but their order: the first two are inputs, the last
// two are locations for new artifacts.
Command convert_prepare_plan(FieldReader& r) {
    return PreparePlan{r.path("source"), r.path("recipe"), r.path("output"), r.path("plan")};
}

// `sql` and `sql_file` are each required unless the other is present, and each conflicts with the
// other, so exactly one is given. Both halves matter: without the conflict both could be passed,
// without the requirement neither. `params` and `params_file` carry only the conflict, so giving
// neither is accepted.
cli::Command define_transform_plan() {
    cli::Command c("transform-plan");
    c.about("Execute and persist an immutable plan for a bounded local SQL transform")
        .arg(Arg::option("inputs")
                 .long_flag("input")
                 .value("ALIAS=PATH")
                 .text()
                 .repeatable()
                 .required()
                 .describe("Repeatable staged input in ALIAS=PATH form; supports CSV, Parquet, and JSONL"))
        .arg(Arg::option("sql")
                 .text()
                 .required_unless_present("sql_file")
                 .conflicts_with("sql_file")
                 .describe("Inline UTF-8 SELECT query (maximum 64 KiB)"))
        .arg(Arg::option("sql_file")
                 .path()
                 .required_unless_present("sql")
                 .conflicts_with("sql")
                 .describe("UTF-8 file containing one SELECT query (maximum 64 KiB)"))
        .arg(Arg::option("params")
                 .value("JSON_ARRAY")
                 .text()
                 .conflicts_with("params_file")
                 .describe("Inline JSON array containing at most 256 scalar positional parameters"))
        .arg(Arg::option("params_file")
                 .value("PATH")
                 .path()
                 .conflicts_with("params")
                 .describe("UTF-8 file containing the JSON parameter array"))
        .arg(Arg::option("id_field").text().required().describe("Required output record identity field"))
        .arg(Arg::option("output").path().required().describe("Future new canonical JSONL output path"))
        .arg(Arg::option("plan").path().required().describe("New immutable transform plan artifact"))
        .after_help(
            "Example:\n"
            "  vostrel transform-plan --input events=data/events.csv --sql 'SELECT id FROM events ORDER BY id' "
            "--id-field id --output prepared.jsonl --plan transform-plan.json\n"
            "\n"
            "Each --input uses ALIAS=PATH. CSV columns are strings; use explicit CAST for numeric semantics. "
            "Parameters are a JSON array of scalars. Multi-row SQL must end its top-level ORDER BY with the output "
            "ID alias. Requires: pip install 'vostrel[duckdb]'.")
        .implicit_group("TransformPlan");
    return c;
}

// After a successful parse one of `sql` and `sql_file` holds a value and the other is `nullopt`;
// in the help example `sql` is set and both parameter fields are `nullopt`. An input such as
// `events=data/events.csv` stays whole; alias and path are not split here.
Command convert_transform_plan(FieldReader& r) {
    return TransformPlan{
        r.texts("inputs"),
        r.optional_text("sql"),
        r.optional_path("sql_file"),
        r.optional_text("params"),
        r.optional_path("params_file"),
        r.text("id_field"),
        r.path("output"),
        r.path("plan"),
    };
}

// SQL, inputs and output path are not options of this command; it is given only the plan and the
// accepted identity.
cli::Command define_transform_apply() {
    return define_apply("transform-apply", "Re-execute and atomically publish one accepted transform plan",
                        "Immutable transform plan artifact", "Exact xform_... identity returned by transform-plan",
                        "TransformApply");
}

Command convert_transform_apply(FieldReader& r) { return TransformApply{r.path("plan"), r.text("accept_plan")}; }

// One positional serves for plan and receipt alike, and no option says which it is, so whoever
// handles `TransformInfo` must tell them apart from the artifact itself.
cli::Command define_transform_info() {
    cli::Command c("transform-info");
    c.about("Inspect and optionally verify a transform plan or receipt")
        .arg(Arg::positional("artifact").path().required().describe("Transform plan or transform receipt artifact"))
        .arg(Arg::flag("verify").describe(
            "Verify artifact identity and any published receipt output without executing SQL"))
        .implicit_group("TransformInfo");
    return c;
}

Command convert_transform_info(FieldReader& r) { return TransformInfo{r.path("artifact"), r.flag("verify")}; }

}  // namespace

// Each pair must join a definition with the conversion written for it, since the function types
// are the same for all commands and a mismatch compiles. Pairing `define_transform_apply` with
// `convert_prepare_apply` would even find both ids and build the wrong command without recording a
// failure.
Subcommand hf_import_apply() { return {define_hf_import_apply, convert_hf_import_apply}; }
Subcommand hf_import_plan() { return {define_hf_import_plan, convert_hf_import_plan}; }
Subcommand prepare_apply() { return {define_prepare_apply, convert_prepare_apply}; }
Subcommand prepare_plan() { return {define_prepare_plan, convert_prepare_plan}; }
Subcommand transform_plan() { return {define_transform_plan, convert_transform_plan}; }
Subcommand transform_apply() { return {define_transform_apply, convert_transform_apply}; }
Subcommand transform_info() { return {define_transform_info, convert_transform_info}; }

}  // namespace vostrel_core::main::grammar
