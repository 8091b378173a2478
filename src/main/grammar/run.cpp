// The run command: a new plan from a task, or the resumption of an attempt.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// The pieces join into one string, so each line but the last carries its own newline. A \x escape
// takes in all the hex digits that follow it, so the space after \x86 matters: without it the d
// and a of "data" would become part of the escape.
constexpr const char* kRunExamples =
    "Examples:\n"
    "  vostrel run 'from data/rows.csv source-id-field id export id-field id'\n"
    "  vostrel run '\xE6\x95\xB4\xE7\x90\x86 data/rows.csv' --strict\n"
    "  vostrel run --resume <ATTEMPT_ID> --accept-plan <PLAN_ID>";

// Two forms are accepted: a task, or --resume together with --accept-plan. The task is required
// unless --resume is present and conflicts with it, and the two resume options require each other,
// so --resume alone is refused. The consumer, run_id and run_dir options need --consume. The
// consumer is declared as plain text, so the adapter names appear just in its description.
cli::Command define_run() {
    cli::Command c("run");
    c.about("Compile, authorize, and persist a deterministic data-to-training run plan")
        .arg(Arg::positional("task").text().required_unless_present("resume").conflicts_with("resume").describe(
            "Vostrel DSL v1 task or one supported deterministic phrase"))
        .arg(Arg::flag("strict").describe("Stop after persisting the immutable plan and require exact acceptance"))
        .arg(Arg::option("resume")
                 .text()
                 .value("ATTEMPT_ID")
                 .requires_arg("accept_plan")
                 .describe("Resume one exact persisted attempt"))
        .arg(Arg::option("accept_plan")
                 .text()
                 .value("PLAN_ID")
                 .requires_arg("resume")
                 .describe("Exact plan identity accepted for --resume"))
        .arg(
            Arg::flag("yes").describe("Authorize this invocation's dangerous operations; never overrides fatal checks"))
        .arg(Arg::option("output").path().default_value("bundle").describe("Relative public delivery directory"))
        .arg(Arg::flag("consume").describe("Bind an optional training consumption plan to this run"))
        .arg(Arg::option("consumer")
                 .text()
                 .requires_arg("consume")
                 .describe("Consumption adapter: python, pytorch, or huggingface"))
        .arg(Arg::option("run_id").text().requires_arg("consume").describe("Public external training-run identity"))
        .arg(Arg::option("run_dir").path().requires_arg("consume").describe(
            "Consumer run-state directory included in consumption identity"))
        .arg(Arg::option("provider_identity")
                 .text()
                 .hidden()
                 .conflicts_with("resume")
                 .describe("Provider identity bound by the Python control-plane entrypoint"))
        .after_help(kRunExamples)
        .implicit_group("Run");
    return c;
}

// Values go to Run by position, and several neighbours share a type, so the order must be kept.
// The task is read as optional because a resumed run has none; output is read as a plain path
// because its default, bundle, fills it when the option is left out.
Command convert_run(FieldReader& r) {
    return Run{
        r.optional_text("task"),
        r.flag("strict"),
        r.optional_text("resume"),
        r.optional_text("accept_plan"),
        r.flag("yes"),
        r.path("output"),
        r.flag("consume"),
        r.optional_text("consumer"),
        r.optional_text("run_id"),
        r.optional_path("run_dir"),
        r.optional_text("provider_identity"),
    };
}

}  // namespace

// Hands out the definition and the converter together; the names registered by the first are the
// keys the second looks up.
Subcommand run() { return {define_run, convert_run}; }

}  // namespace vostrel_core::main::grammar
