// Internal to the grammar: shared option shapes, the field reader used by the
// conversions, and one entry per subcommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/command.hpp"
#include "platform/cli/parser.hpp"

namespace vostrel_core::main::grammar {

// Decimal texts of the numeric defaults, rendered on first use and kept for
// the rest of the process.
struct NumericDefaults {
    std::string threads;
    std::string phash_threshold;
    std::string max_shard_records;
    std::string max_shard_bytes;
    std::string offset;
    std::string limit;
    std::string explain_limit;
};
const NumericDefaults& numeric_defaults();

// Takes a subcommand's values out of its matches, field by field. A field that
// must hold a value but finds none (or an id that the definition lacks)
// yields a placeholder and is remembered; the first one names the failure.
class FieldReader {
public:
    explicit FieldReader(const cli::ArgMatches& matches) : matches_(matches) {}

    std::filesystem::path path(std::string_view id);
    std::string text(std::string_view id);
    std::string choice(std::string_view id);
    bool flag(std::string_view id);
    std::size_t usize(std::string_view id);
    std::uint64_t u64(std::string_view id);
    std::int64_t i64(std::string_view id);
    std::optional<std::filesystem::path> optional_path(std::string_view id);
    std::optional<std::string> optional_text(std::string_view id);
    std::vector<std::filesystem::path> paths(std::string_view id);
    std::vector<std::string> texts(std::string_view id);
    std::vector<std::string> choices(std::string_view id);

    const std::optional<std::string>& missing() const { return missing_; }

private:
    template <class T>
    T need(std::optional<T> value, std::string_view id);
    bool defines(std::string_view id, cli::ValueKind kind);

    const cli::ArgMatches& matches_;
    std::optional<std::string> missing_;
};

inline constexpr const char* kStateCreatedByInit = "Project-local state directory created by init";

// `--state` with the workspace default.
cli::Arg state_option(std::string help = {});
// `--threads`, visible alias `--workers`, default 1.
cli::Arg threads_option(std::string help = {});
// Signed paging options that take a hyphen-leading next word as their value.
cli::Arg offset_option(std::string help = {});
cli::Arg limit_option(const std::string& default_text, std::string help = {});

// One subcommand: its definition and the conversion of its matches.
struct Subcommand {
    cli::Command (*define)();
    Command (*convert)(FieldReader&);
};

// Agent contract and repository commands.
Subcommand agent_skill();
Subcommand repository_install();
Subcommand repository_check();
Subcommand artifact_schema();
Subcommand capabilities();
Subcommand describe();
Subcommand tutorial();
// Run.
Subcommand run();
// Workspace lifecycle.
Subcommand init();
Subcommand log();
Subcommand materialize();
Subcommand seal();
Subcommand status();
// Export, view and consumption.
Subcommand export_bundle();
Subcommand export_info();
Subcommand consume_plan();
Subcommand consume_info();
Subcommand view_check();
// Change and check.
Subcommand check();
Subcommand changeset_begin();
Subcommand changeset_stage();
Subcommand review_plan();
// Patches.
Subcommand locate();
Subcommand patch_draft();
Subcommand patch_preview();
Subcommand patch_apply();
Subcommand patch_undo();
// Import, preparation and transform.
Subcommand hf_import_apply();
Subcommand hf_import_plan();
Subcommand prepare_apply();
Subcommand prepare_plan();
Subcommand transform_plan();
Subcommand transform_apply();
Subcommand transform_info();
// Snapshot, inventory and inspection.
Subcommand inventory();
Subcommand inspect();
Subcommand record_diff();
Subcommand snapshot();
Subcommand snapshot_info();
Subcommand snapshot_diff();
// Review and findings.
Subcommand review();
Subcommand findings();
Subcommand finding();
Subcommand explain();

}  // namespace vostrel_core::main::grammar
