/*
 * Assembles the command catalogue and answers lookups by name and by platform. Each entry is made
 * by `command`, which joins the entry's own texts with the tokens that a constant table holds for
 * its name; `command_catalog` collects and sorts the entries, and the lookups walk that sorted
 * list. Nothing is cached, so each lookup builds the whole list again and may move parts out of
 * its private copy. Platform filtering compares plain texts, so `build_platform` has to spell a
 * platform just as the entries do.
 */
#include "agent/catalog.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/entries.hpp"

namespace vostrel_core::agent {
namespace {

// Requirement tokens per command, in stated order; a command absent here
// requires nothing.
struct RequirementRow {
    std::string_view command;
    // Unused slots stay empty views, which `requirement_tokens` skips; a row with five tokens
    // would not compile until the size is raised.
    std::array<std::string_view, 4> tokens;
};

// The table holds 41 names; artifact-schema, capabilities and describe have no row and get an
// empty list. Names must match those passed to `command` byte for byte, because a misspelt row
// raises no error and its command then reports no requirements.
constexpr RequirementRow kRequirements[] = {
    {"agent-skill", {"runtime:vostrel"}},
    {"changeset-begin", {"workspace:initialized", "workspace:clean"}},
    {"changeset-stage", {"workspace:initialized", "change:active"}},
    {"check", {"workspace:initialized", "change:active", "changeset:staged", "inputs:unchanged"}},
    {"consume-info", {"artifact:training-consumption-plan-or-receipt"}},
    {"consume-plan", {"artifact:verified-training-bundle", "adapter:declared"}},
    {"explain", {"artifact:review-report"}},
    {"export", {"workspace:clean", "revision:sealed"}},
    {"export-info", {"artifact:training-bundle-manifest"}},
    {"finding", {"artifact:review-report"}},
    {"findings", {"artifact:review-report"}},
    {"hf-import-apply", {"network:hugging-face", "artifact:hf-import-plan", "authorization:accepted-plan"}},
    {"hf-import-plan", {"network:hugging-face", "repository:hugging-face-dataset"}},
    {"init", {"dataset:local"}},
    {"inspect", {"dataset:local"}},
    {"inventory", {"dataset:local-directory"}},
    {"locate", {"workspace:initialized", "changeset:staged", "artifact:review-report"}},
    {"log", {"workspace:initialized"}},
    {"materialize", {"workspace:initialized", "revision:reachable"}},
    {"patch-apply", {"artifact:jsonl-patch-preview", "authorization:accepted-patch", "inputs:unchanged"}},
    {"patch-draft", {"changeset:staged", "artifact:review-report"}},
    {"patch-preview", {"changeset:staged", "artifact:jsonl-field-patch"}},
    {"patch-undo", {"artifact:patch-transaction", "authorization:undo-handle"}},
    {"prepare-apply", {"artifact:prepare-plan", "authorization:accepted-plan", "inputs:unchanged"}},
    {"prepare-plan", {"dataset:local-or-verified-import", "artifact:prepare-recipe"}},
    {"record-diff", {"dataset:two-keyed-jsonl-files"}},
    {"repository-check", {"repository:installed-vostrel-contract"}},
    {"repository-install", {"repository:git-worktree"}},
    {"review", {"artifact:baseline-and-candidate-inventories"}},
    {"review-plan", {"workspace:initialized", "artifact:fresh-review-report"}},
    {"run", {"dataset:local", "output:relative-delivery"}},
    {"seal", {"workspace:initialized", "artifact:fresh-passing-review", "inputs:unchanged"}},
    {"snapshot", {"dataset:local-directory"}},
    {"snapshot-diff", {"artifact:two-snapshot-manifests"}},
    {"snapshot-info", {"artifact:snapshot-manifest"}},
    {"status", {"workspace:initialized"}},
    {"transform-apply",
     {"dependency:duckdb", "artifact:transform-plan", "authorization:accepted-plan", "inputs:unchanged"}},
    {"transform-info", {"artifact:transform-plan-or-receipt"}},
    {"transform-plan", {"dependency:duckdb", "inputs:declared-local-tables"}},
    {"tutorial", {"output:path-must-not-exist"}},
    {"view-check", {"workspace:clean", "revision:sealed", "artifact:subset-recipe"}},
};

}  // namespace

std::vector<std::string> requirement_tokens(std::string_view name) {
    std::vector<std::string> out;
    // The scan does not stop at the first match, so two rows for one name would have their tokens
    // joined. For "export" the result is "workspace:clean", "revision:sealed", with the two empty
    // slots dropped.
    for (const RequirementRow& row : kRequirements) {
        if (row.command != name) continue;
        for (std::string_view token : row.tokens)
            if (!token.empty()) out.emplace_back(token);
    }
    return out;
}

CommandDescriptor command(std::string_view name, std::string_view summary, std::string_view usage,
                          AccessDescriptor access, std::vector<InputDescriptor> inputs, OutputDescriptor output,
                          std::vector<ExitCodeDescriptor> exit_codes) {
    CommandDescriptor d;
    d.name = std::string(name);
    d.summary = std::string(summary);
    d.usage = std::string(usage);
    // Looked up by name, not passed in, so renaming a command means renaming its table row too.
    d.requirements = requirement_tokens(name);
    d.read_only = access.read_only;
    d.effects = std::move(access.effects);
    d.platforms = std::move(access.platforms);
    d.inputs = std::move(inputs);
    d.output = std::move(output);
    d.exit_codes = std::move(exit_codes);
    return d;
}

std::vector<CommandDescriptor> command_catalog() {
    std::vector<CommandDescriptor> entries = catalog_entries();
    // Entries arrive grouped by topic, so the order is made here. A name sorts before longer names
    // that begin with it: "export" comes before "export-info".
    std::sort(entries.begin(), entries.end(),
              [](const CommandDescriptor& a, const CommandDescriptor& b) { return a.name < b.name; });
    return entries;
}

std::optional<CommandDescriptor> command_descriptor(std::string_view name) {
    // The temporary list lives until the loop ends, so the match can be moved out of it without a
    // copy.
    for (CommandDescriptor& entry : command_catalog())
        if (entry.name == name) return std::move(entry);
    return std::nullopt;
}

std::string_view build_platform() {
#if defined(__APPLE__)
    return "macos";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

std::vector<std::string> command_names_for(std::string_view platform) {
    std::vector<std::string> names;
    // An unknown platform text matches no entry and gives an empty list. "windows" selects 11 of
    // the 44 entries, "linux" and "macos" select all of them.
    for (CommandDescriptor& entry : command_catalog())
        if (std::find(entry.platforms.begin(), entry.platforms.end(), platform) != entry.platforms.end())
            names.push_back(std::move(entry.name));
    return names;
}

std::vector<std::string> command_names() { return command_names_for(build_platform()); }

}  // namespace vostrel_core::agent
