/*
 * Turns the process arguments into one of three outcomes: a typed `Command`, help or version text,
 * or a rendered failure. The arguments are matched against a freshly built root definition, then
 * the matched name is searched in kCommandNames, and the position found there picks the row of
 * `subcommands()` whose converter builds the command. That shared position is the only link
 * between name and converter, so both tables and the `Command` variant have to change together.
 */
#include "main/command_line.hpp"

#include <array>

#include "main/grammar/grammar.hpp"
#include "core/version.hpp"

namespace vostrel_core::main {
namespace {

using grammar::Subcommand;

// The 44 subcommands in the order of `Command`.
const std::array<Subcommand, 44>& subcommands() {
    // Built once, on first use, and shared by definition and conversion. Position 9, for example,
    // pairs `export_bundle()` with the name "export"; two swapped rows would still compile, but
    // each name would then run the other's converter.
    static const std::array<Subcommand, 44> table = {
        grammar::agent_skill(),
        grammar::repository_install(),
        grammar::repository_check(),
        grammar::artifact_schema(),
        grammar::capabilities(),
        grammar::describe(),
        grammar::tutorial(),
        grammar::run(),
        grammar::init(),
        grammar::export_bundle(),
        grammar::export_info(),
        grammar::consume_plan(),
        grammar::consume_info(),
        grammar::view_check(),
        grammar::check(),
        grammar::changeset_begin(),
        grammar::changeset_stage(),
        grammar::review_plan(),
        grammar::log(),
        grammar::materialize(),
        grammar::locate(),
        grammar::patch_draft(),
        grammar::patch_preview(),
        grammar::patch_apply(),
        grammar::patch_undo(),
        grammar::hf_import_apply(),
        grammar::hf_import_plan(),
        grammar::prepare_apply(),
        grammar::prepare_plan(),
        grammar::transform_plan(),
        grammar::transform_apply(),
        grammar::transform_info(),
        grammar::seal(),
        grammar::status(),
        grammar::inventory(),
        grammar::inspect(),
        grammar::record_diff(),
        grammar::review(),
        grammar::snapshot(),
        grammar::snapshot_info(),
        grammar::snapshot_diff(),
        grammar::findings(),
        grammar::finding(),
        grammar::explain(),
    };
    return table;
}

}  // namespace

ParseFailure conversion_failure(const std::vector<std::string>& args, std::string kind, const std::string& message) {
    // The definition used for parsing is gone by the time a conversion fails, so a new one is
    // built to render the message.
    cli::Command root = command_definition();
    return ParseFailure{std::move(kind), cli::render_failure(root, cli::program_name(root, args), message)};
}

cli::Command command_definition() {
    cli::Command root("vostrel-core");
    root.version(core::kToolVersion)
        .about(core::kToolAbout)
        .after_help("Lifecycle:\n  prepare/import -> transform -> version -> review/seal -> export -> consume")
        .subcommand_required()
        .help_on_empty();
    for (const Subcommand& s : subcommands()) root.subcommand(s.define());
    root.group(cli::ArgGroup{"Cli", {}, true, false});
    return root;
}

ParseOutcome parse_arguments(const std::vector<std::string>& args) {
    // The definition lives only inside the lambda, so the result is read after its destruction.
    cli::ParseResult parsed = [&] {
        cli::Command root = command_definition();
        return cli::parse(root, args);
    }();
    if (auto* failure = std::get_if<cli::Failure>(&parsed)) {
        // The parser reports help and version requests as failures too; they are split off here so
        // that they don't end up as a ParseFailure.
        if (cli::is_help_or_version(failure->kind)) return HelpOutput{std::move(failure->rendered)};
        return ParseFailure{std::string(cli::kind_name(failure->kind)), std::move(failure->rendered)};
    }
    const cli::ArgMatches& root = std::get<cli::ArgMatches>(parsed);
    // The dereference of `root.subcommand()` below relies on this check.
    if (!root.subcommand())
        return conversion_failure(args, "MissingSubcommand", "a subcommand is required but one was not provided");
    const std::string& name = root.subcommand_name();
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
        if (kCommandNames[i] != name) continue;
        grammar::FieldReader reader(*root.subcommand());
        Command command = subcommands()[i].convert(reader);
        // The reader notes a missing field during conversion, so it can be asked only afterwards;
        // the command just built is then dropped.
        if (reader.missing())
            return conversion_failure(args, "MissingRequiredArgument",
                                      "the following required argument was not provided: " + *reader.missing());
        return command;
    }
    // Reached only when the parser accepted a name that kCommandNames lacks.
    return conversion_failure(args, "InvalidSubcommand", "the subcommand '" + name + "' wasn't recognized");
}

ParseOutcome parse_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    // A negative argc would become a huge size in the cast, so it reserves 0, and the loop then
    // adds nothing.
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_arguments(args);
}

}  // namespace vostrel_core::main
