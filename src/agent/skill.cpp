/*
 * Builds a Markdown guide for coding agents in memory and can publish it to disk. The text is
 * assembled strictly top to bottom: two fixed line tables, with a version line between them, then
 * one bullet for each catalog command that lists the current build platform. Writing renders the
 * whole text first, checks its size, saves it, and only then describes the result. The identity
 * and byte count it reports come from that same in-memory string, so they describe exactly the
 * bytes handed to the save.
 */
#include "agent/skill.hpp"

#include <algorithm>
#include <string_view>

#include "agent/catalog.hpp"
#include "agent/contract.hpp"
#include "core/identity.hpp"
#include "core/version.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::agent {
namespace {

// Rendered first, because YAML front matter is only recognised when the opening "---" is the very
// first line. The two description literals have no comma between them, so they join into a single
// line; a comma there would split the YAML value in two. The final empty entry leaves a blank line
// under the title.
constexpr std::string_view kFrontMatter[] = {
    "---",
    "name: vostrel",
    "description: Manage a local dataset workspace with stable identity, immutable revisions, semantic validation, "
    "and bounded machine-readable commands.",
    "---",
    "",
    "# Vostrel CLI",
    "",
};

// Followed by one empty line, then the command lines.
constexpr std::string_view kOperatingRules[] = {
    "## Operating rules",
    "",
    "- Run `vostrel capabilities` before relying on an optional feature.",
    "- Run `vostrel describe [command]` for the versioned input, output, effect, platform, and exit-code contract.",
    "- Run `vostrel artifact-schema [jsonl-field-patch|jsonl-quality-policy|pipeline-config|prepare-recipe|repository-integration|run-receipt|subset-view|training-consumption-plan|training-consumption-receipt|transform-plan|transform-receipt]` instead of guessing an input artifact shape.",
    "- Use `repository-install` to publish one version-matched Skill, CI workflow, hook, and content-addressed lock; use `repository-check` before agent work and in CI to reject drift or dirty bound workspaces.",
    "- Start every local table with `vostrel inspect`: JSONL returns workspace readiness; CSV and flat Parquet return a privacy-safe profile and inline preparation recipe template.",
    "- For CSV, flat Parquet, or JSONL data preparation, pass one file, a recursive local directory, or a verified `vostrel.hf-import.json`; use recipe `include`/`ignore` globs for local or imported shards, compose ordered transformations, inspect the bounded `prepare-plan`, then pass the exact returned `prep_...` identity to `prepare-apply`.",
    "- For relational transforms, use explicit `ALIAS=PATH` inputs and one AST-whitelisted SELECT; inspect `transform-plan`, authorize its exact `xform_...` identity with `transform-apply`, then retain the `transform-receipt` for revision lineage. Install the optional provider with `pip install 'vostrel[duckdb]'`.",
    "- For Hugging Face dataset repositories, run `hf-import-plan`, inspect the resolved 40-character commit and selected paths, then pass the exact returned `hfplan_...` identity to `hf-import-apply`; never substitute a moving branch during apply.",
    "- Always parse successful stdout as JSON; commands with `write_artifact` effects also write the requested file.",
    "- Parse failures from stderr; exit code 2 means invalid input or I/O and exit code 4 means a requested entity was not found.",
    "- Treat commands whose descriptor has `read_only: false` as writes and inspect their declared effects first.",
    "",
    "- Run `inspect <FILE.jsonl>` before editing record datasets; it reports structure and ID integrity without exposing values.",
    "- Use `record-diff <BEFORE.jsonl> <AFTER.jsonl>` to review record-level changes without exposing IDs or values.",
    "- Pin `--policy <PATH>` at JSONL init when quality constraints must gate changes; `changed_only` governs added/modified records while `full` governs every candidate record.",
    "- Use `view-check --recipe <RECIPE>` to resolve a bounded cohort against clean sealed HEAD before committing compute; an empty view is a successful non-exportable result.",
    "- Pass the same recipe to `export --view <RECIPE>`; cite both `view_id` and `bundle_id` so cohort choice and training bytes remain reproducible.",
    "- After a JSONL revision is sealed and clean, use `export --split ... --output <NEW_DIR>` to create deterministic training shards; never export an unstaged candidate.",
    "- Run `export-info <BUNDLE>/vostrel.bundle.json --verify` before training and cite the returned `bundle_id` in the experiment.",
    "- Use `consume-plan` plus an accepted `consume_...` ID when training needs durable evidence; a `consumed_...` receipt proves only that every verified split record crossed the named Vostrel adapter boundary at least once.",
    "- Prefer `status` before `check`; status is read-only, while check writes the latest review artifact.",
    "- Before editing a policy finding, use `patch-preview` to bind the proposed scalar field repair to the exact report, staged candidate, record, and live source. Apply only by passing its exact `patch_...` identity to `patch-apply`; then follow the returned check action. Keep the opaque `undo_...` handle for exact recovery with `patch-undo`.",
    "- When a PASS review still has findings, inspect every findings page and pass the exact `report_content_id` to `seal --accept-report`.",
    "- Follow `log` pagination while `artifact.has_more` is true; never infer history from a truncated page.",
    "- Use `materialize <rev_ID> --output <NEW.jsonl>` for byte-exact, non-destructive recovery of a reachable JSONL revision; never replace the tracked dataset implicitly.",
    "",
    "- New workspaces use `all_files_v2`: every regular file path, size, and byte hash is bound to inventory and changeset identity.",
    "- Vostrel inventory schema 1 may report `supported_media_v1`: supported image bytes and all path membership are covered, but unchanged-path unsupported-file byte edits are not covered. Workspace schema 1 is unsupported.",
    "## Commands",
};

// Table entries carry no newline of their own, so an empty entry becomes one blank line. A newline
// inside an entry would add a line to the document.
void append_line(std::string& out, std::string_view line) {
    out.append(line);
    out.push_back('\n');
}

}  // namespace

// Takes no input: the text depends only on the tables, the tool version, the contract identity,
// the catalog and the build platform.
std::string render_agent_skill() {
    std::string out;
    // Starting capacity that saves reallocations, not a limit; the string may grow past it, and
    // the size cap is enforced in write_agent_skill.
    out.reserve(16384);
    for (std::string_view line : kFrontMatter) append_line(out, line);
    // Ties the document to the tool version, API version and contract identity that produced it,
    // so a change in one of them changes the text and therefore its content identity.
    append_line(out, "Generated by `vostrel-core " + std::string(core::kToolVersion) + "` for Agent API version " +
                         std::to_string(kAgentApiVersion) + ". Agent contract `" + agent_contract_id() + "`.");
    // Ends the version paragraph, so the heading that opens the rules table stands on its own.
    append_line(out, "");
    for (std::string_view line : kOperatingRules) append_line(out, line);
    // The rules table ends with the "## Commands" heading, so this blank line falls between that
    // heading and the first bullet.
    append_line(out, "");
    const std::string_view platform = build_platform();
    // Bullets follow catalog order, so reordering the catalog changes the document and its
    // identity even when no command changes.
    for (const CommandDescriptor& entry : command_catalog()) {
        // A command is listed only if it names this platform exactly. One with an empty platform
        // list matches nothing and is left out.
        if (std::find(entry.platforms.begin(), entry.platforms.end(), platform) == entry.platforms.end()) continue;
        // With usage "status", summary "Show state." and no effects, the bullet reads "status" in
        // backticks, a dash, then "Show state. Effects: none." Only a space follows the summary,
        // so its closing full stop has to come from the catalog.
        out += "- `" + entry.usage + "` \u2014 " + entry.summary + " Effects: ";
        if (entry.effects.empty()) out += "none";
        // The separator goes before each effect but the first, so effects "a" and "b" give "a, b"
        // with no trailing comma.
        for (std::size_t i = 0; i < entry.effects.size(); ++i) {
            if (i > 0) out += ", ";
            out += entry.effects[i];
        }
        out += ".\n";
    }
    return out;
}

Result<AgentSkillArtifact> write_agent_skill(const std::filesystem::path& output) {
    std::string document = render_agent_skill();
    // A document of exactly 65536 bytes passes and one of 65537 is refused. The check comes before
    // the save, so an oversized document leaves a file already at the output path untouched.
    if (document.size() > kMaxAgentSkillBytes)
        return make_error("agent skill exceeds " + std::to_string(kMaxAgentSkillBytes) + " bytes");
    TRY(fs::save_file_atomically(output, document, "agent skill"));
    // Resolved after the save, once the file is there to resolve. An error from this step
    // therefore does not mean that nothing was written.
    fs::Path resolved = TRY(fs::canonicalize(output).context("cannot resolve generated agent skill"));
    AgentSkillArtifact artifact;
    // Hashes the rendered string rather than reading the file back, under the skill domain tag.
    artifact.content_id = core::blake3_content_id(core::kAgentSkill, document);
    artifact.bytes = document.size();
    // A path that is not valid UTF-8 does not fail the call here, but the reported text may then
    // not name the file exactly.
    artifact.output = fs::path_text_lossy(resolved);
    return artifact;
}

}  // namespace vostrel_core::agent
