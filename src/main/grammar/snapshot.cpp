// Snapshot, inventory and inspection commands.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// Both paths are required here, so convert_inventory() can read them as plain paths instead of
// optional ones.
cli::Command define_inventory() {
    cli::Command c("inventory");
    c.about("Inspect an ImageFolder dataset and write a media inventory")
        .arg(Arg::positional("root").path().required().describe("Dataset directory to inspect"))
        .arg(Arg::option("output").path().required().describe("Destination for the complete inventory JSON artifact"))
        .arg(threads_option("Number of hashing and media-probe threads"))
        .implicit_group("Inventory");
    return c;
}

// The root comes before the output, and both are paths, so a swap would compile and reverse their
// roles.
Command convert_inventory(FieldReader& r) { return Inventory{r.path("root"), r.path("output"), r.usize("threads")}; }

// The delimiter is declared as text, so this definition does not enforce the one-byte length. Its
// default is a comma, which means Inspect receives the same value whether the user typed "," or
// left the option out.
cli::Command define_inspect() {
    cli::Command c("inspect");
    c.about("Inspect a JSONL, CSV, or flat Parquet dataset without exposing values")
        .arg(Arg::positional("source").path().required().describe("JSONL, CSV, or flat Parquet file to inspect"))
        .arg(Arg::option("id_field").text().default_value("id").describe("Top-level field used as the record identity"))
        .arg(Arg::option("delimiter")
                 .text()
                 .default_value(",")
                 .describe("One-byte CSV delimiter; invalid for JSONL and Parquet"))
        .implicit_group("Inspect");
    return c;
}

// Both text fields have defaults, so they are read as plain text and not as optional values.
Command convert_inspect(FieldReader& r) { return Inspect{r.path("source"), r.text("id_field"), r.text("delimiter")}; }

// Uses the same default identity field, id, as the inspect command. The two defaults are written
// separately, so changing one leaves the other as it was.
cli::Command define_record_diff() {
    cli::Command c("record-diff");
    c.about("Compare two JSONL datasets by stable record identity")
        .arg(Arg::positional("before").path().required())
        .arg(Arg::positional("after").path().required())
        .arg(Arg::option("id_field").text().default_value("id"))
        .implicit_group("RecordDiff");
    return c;
}

// The baseline goes first and the candidate second; both are paths, so the compiler would not
// notice them reversed.
Command convert_record_diff(FieldReader& r) {
    return RecordDiff{r.path("before"), r.path("after"), r.text("id_field")};
}

// Has the same three inputs as the inventory command, but produces a content-addressed manifest
// rather than a media inventory.
cli::Command define_snapshot() {
    cli::Command c("snapshot");
    c.about("Create a portable content-addressed manifest for a directory")
        .arg(Arg::positional("root").path().required().describe("Directory to snapshot"))
        .arg(Arg::option("output").path().required().describe("Destination for the complete manifest JSON artifact"))
        .arg(threads_option("Number of content-hashing threads"))
        .implicit_group("Snapshot");
    return c;
}

// Reads threads under the name that threads_option() supplies; this file does not spell it out in
// the definition.
Command convert_snapshot(FieldReader& r) { return Snapshot{r.path("root"), r.path("output"), r.usize("threads")}; }

// Takes one manifest and no paging options, unlike snapshot-diff, because it returns a summary.
cli::Command define_snapshot_info() {
    cli::Command c("snapshot-info");
    c.about("Read a snapshot manifest summary")
        .arg(Arg::positional("manifest").path().required().describe("Snapshot manifest JSON file"))
        .implicit_group("SnapshotInfo");
    return c;
}

Command convert_snapshot_info(FieldReader& r) { return SnapshotInfo{r.path("manifest")}; }

// Offset and limit come from shared helpers, and the limit uses the general default that findings
// and log also use.
cli::Command define_snapshot_diff() {
    cli::Command c("snapshot-diff");
    c.about("Compare two snapshot manifests with bounded pagination")
        .arg(Arg::positional("before").path().required().describe("Baseline snapshot manifest"))
        .arg(Arg::positional("after").path().required().describe("Candidate snapshot manifest"))
        .arg(offset_option("Zero-based change offset"))
        .arg(limit_option(numeric_defaults().limit, "Maximum changes to return"))
        .implicit_group("SnapshotDiff");
    return c;
}

// Offset and limit are both signed 64-bit reads, so their order here decides which is which. Being
// signed, they can hold a negative number as far as this type is concerned.
Command convert_snapshot_diff(FieldReader& r) {
    return SnapshotDiff{r.path("before"), r.path("after"), r.i64("offset"), r.i64("limit")};
}

}  // namespace

// These accessors are the way out of the anonymous namespace: each returns the definition and
// converter of one command, which must stay matched because they agree on argument names.
Subcommand inventory() { return {define_inventory, convert_inventory}; }
Subcommand inspect() { return {define_inspect, convert_inspect}; }
Subcommand record_diff() { return {define_record_diff, convert_record_diff}; }
Subcommand snapshot() { return {define_snapshot, convert_snapshot}; }
Subcommand snapshot_info() { return {define_snapshot_info, convert_snapshot_info}; }
Subcommand snapshot_diff() { return {define_snapshot_diff, convert_snapshot_diff}; }

}  // namespace vostrel_core::main::grammar
