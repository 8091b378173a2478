// What the grammar hands to the process entry.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/command.hpp"
#include "platform/cli/parser.hpp"

namespace vostrel_core::main {

// Subcommand names by `Command` position; the dispatch index.
inline constexpr std::array<std::string_view, 44> kCommandNames = {"agent-skill",
                                                                   "repository-install",
                                                                   "repository-check",
                                                                   "artifact-schema",
                                                                   "capabilities",
                                                                   "describe",
                                                                   "tutorial",
                                                                   "run",
                                                                   "init",
                                                                   "export",
                                                                   "export-info",
                                                                   "consume-plan",
                                                                   "consume-info",
                                                                   "view-check",
                                                                   "check",
                                                                   "changeset-begin",
                                                                   "changeset-stage",
                                                                   "review-plan",
                                                                   "log",
                                                                   "materialize",
                                                                   "locate",
                                                                   "patch-draft",
                                                                   "patch-preview",
                                                                   "patch-apply",
                                                                   "patch-undo",
                                                                   "hf-import-apply",
                                                                   "hf-import-plan",
                                                                   "prepare-apply",
                                                                   "prepare-plan",
                                                                   "transform-plan",
                                                                   "transform-apply",
                                                                   "transform-info",
                                                                   "seal",
                                                                   "status",
                                                                   "inventory",
                                                                   "inspect",
                                                                   "record-diff",
                                                                   "review",
                                                                   "snapshot",
                                                                   "snapshot-info",
                                                                   "snapshot-diff",
                                                                   "findings",
                                                                   "finding",
                                                                   "explain"};

inline std::string_view command_name(const Command& command) { return kCommandNames[command.index()]; }

// Help or version text: printed unchanged on standard output, status 0.
struct HelpOutput {
    std::string text;
};

// Any other parse or conversion failure, with the parser's rendered text.
struct ParseFailure {
    std::string kind;      // the parser's failure kind, for tests and diagnostics
    std::string rendered;  // the complete message text
};

using ParseOutcome = std::variant<Command, HelpOutput, ParseFailure>;

// Builds the definition, matches the raw process arguments (argv[0] is the
// program path) and converts the matches.
ParseOutcome parse_command_line(int argc, char** argv);

// The same over collected arguments; args[0] is the program path.
ParseOutcome parse_arguments(const std::vector<std::string>& args);

// The root definition with its 44 subcommands in the order of `Command`.
cli::Command command_definition();

// A conversion failure rendered against a freshly built root definition.
ParseFailure conversion_failure(const std::vector<std::string>& args, std::string kind, const std::string& message);

}  // namespace vostrel_core::main
