// Agent contract and repository commands.
#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {
namespace {

using cli::Arg;

// Help text kept by hand in alphabetical order; nothing in this file ties it to the schemas that
// artifact-schema can return, so a new artifact name has to be added here too.
constexpr const char* kArtifactNames =
    "Available artifacts:\n"
    "  jsonl-field-patch\n"
    "  jsonl-quality-policy\n"
    "  pipeline-config\n"
    "  prepare-recipe\n"
    "  repository-integration\n"
    "  run-receipt\n"
    "  subset-view\n"
    "  training-consumption-plan\n"
    "  training-consumption-receipt\n"
    "  transform-plan\n"
    "  transform-receipt";

// Shared by both repository commands, so their root has the same meaning and default. The default
// "." lets the converters read a path even when the option is not given.
Arg root_option() {
    return Arg::option("root").path().default_value(".").describe("Git worktree or a directory inside it");
}

cli::Command define_agent_skill() {
    cli::Command c("agent-skill");
    c.about("Generate a version-matched Agent Skill for the installed CLI")
        .arg(Arg::option("output").path().required().describe("Destination SKILL.md path"))
        .implicit_group("AgentSkill");
    return c;
}

// The id "output" must match the one declared in define_agent_skill. The option is required there,
// so no absent case is handled here.
Command convert_agent_skill(FieldReader& r) { return AgentSkill{r.path("output")}; }

// The argument's id is "states" while the user types --state; the converter looks it up by id.
// Each repetition adds one path.
cli::Command define_repository_install() {
    cli::Command c("repository-install");
    c.about("Install or safely upgrade Vostrel's repository-local Agent and CI contract")
        .arg(root_option())
        .arg(Arg::option("states").long_flag("state").path().repeatable().describe(
            "Repository-relative Vostrel workspace state path; repeat to bind multiple states"))
        .arg(Arg::flag("no_hook").describe("Do not install or activate the repository-managed pre-commit hook"))
        .arg(Arg::flag("no_github_actions").describe("Do not install the repository-managed GitHub Actions workflow"))
        .implicit_group("RepositoryInstall");
    return c;
}

Command convert_repository_install(FieldReader& r) {
    // Values are passed by position, and the last two are both flags, so swapping them would
    // compile and silently exchange their effects. Both are negative: true means the hook or
    // workflow is not installed.
    return RepositoryInstall{r.path("root"), r.paths("states"), r.flag("no_hook"), r.flag("no_github_actions")};
}

cli::Command define_repository_check() {
    cli::Command c("repository-check");
    c.about("Verify the pinned repository integration and bound workspace readiness")
        .arg(root_option())
        .arg(Arg::flag("ci").describe("Skip the clone-local core.hooksPath assertion in CI"))
        .implicit_group("RepositoryCheck");
    return c;
}

Command convert_repository_check(FieldReader& r) { return RepositoryCheck{r.path("root"), r.flag("ci")}; }

// The positional is not marked required, which is why the converter reads it with optional_text;
// an omitted name stays distinct from a given one and asks for the list.
cli::Command define_artifact_schema() {
    cli::Command c("artifact-schema");
    c.about("Return a machine-readable input artifact contract")
        .arg(Arg::positional("artifact").text().describe("Optional artifact name; omit to list supported schemas"))
        .after_help(kArtifactNames)
        .implicit_group("ArtifactSchema");
    return c;
}

Command convert_artifact_schema(FieldReader& r) { return ArtifactSchema{r.optional_text("artifact")}; }

cli::Command define_capabilities() {
    cli::Command c("capabilities");
    c.about("Describe the native backend and its stable protocol limits");
    return c;
}

// The command declares no arguments, so there is nothing to take from the reader.
Command convert_capabilities(FieldReader&) { return Capabilities{}; }

cli::Command define_describe() {
    cli::Command c("describe");
    c.about("Return the versioned machine contract for all commands or one command")
        .arg(Arg::positional("command").text().describe("Optional command name to describe"))
        .implicit_group("Describe");
    return c;
}

// An omitted name selects the contract for all commands.
Command convert_describe(FieldReader& r) { return Describe{r.optional_text("command")}; }

cli::Command define_tutorial() {
    cli::Command c("tutorial");
    c.about("Create and run a complete verified JSONL-to-training example")
        .arg(Arg::positional("output").path().required().describe(
            "New directory that will contain the example dataset, workspace, and bundle"))
        .implicit_group("Tutorial");
    return c;
}

Command convert_tutorial(FieldReader& r) { return Tutorial{r.path("output")}; }

}  // namespace

// Each function pairs a definition with the converter that reads its argument ids. The converters
// share one signature, so pairing a definition with another command's converter would still
// compile, but its lookups would use ids the definition never declared.
Subcommand agent_skill() { return {define_agent_skill, convert_agent_skill}; }
Subcommand repository_install() { return {define_repository_install, convert_repository_install}; }
Subcommand repository_check() { return {define_repository_check, convert_repository_check}; }
Subcommand artifact_schema() { return {define_artifact_schema, convert_artifact_schema}; }
Subcommand capabilities() { return {define_capabilities, convert_capabilities}; }
Subcommand describe() { return {define_describe, convert_describe}; }
Subcommand tutorial() { return {define_tutorial, convert_tutorial}; }

}  // namespace vostrel_core::main::grammar
