// Arms of the commands that describe the tool itself: describe,
// capabilities, artifact-schema and agent-skill.
#include <string>
#include <utility>

#include "agent/capabilities.hpp"
#include "agent/catalog.hpp"
#include "agent/contract.hpp"
#include "agent/skill.hpp"
#include "core/version.hpp"
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "schemas/catalog.hpp"

namespace vostrel_core::main::arms {
namespace {

json::Value tool() {
    json::Object out;
    out.push_back("name", "vostrel");
    out.push_back("version", core::kToolVersion);
    return json::Value(std::move(out));
}

// The members both describe documents share, around `body`.
json::Value describe_document(std::string_view kind, std::string_view body_key, json::Value body) {
    // Callers choose body_key to fit the body: "command" for a single descriptor, "commands" for
    // the array.
    json::Object out;
    out.push_back("agent_api_version", kAgentApiVersion);
    out.push_back("agent_contract_id", agent::agent_contract_id());
    out.push_back(std::string(body_key), std::move(body));
    out.push_back("command_schema_version", agent::kCommandSchemaVersion);
    out.push_back("kind", kind);
    out.push_back("tool", tool());
    return json::Value(std::move(out));
}

}  // namespace

ArmResult run_describe(const Describe& c) {
    // A named command yields one descriptor; without a name the whole catalog is returned.
    if (c.command) {
        std::optional<agent::CommandDescriptor> descriptor = agent::command_descriptor(*c.command);
        // Returned as a RunError with its own code, so the command family does not classify it.
        // The test must come before the descriptor is dereferenced below.
        if (!descriptor) return run_error("COMMAND_NOT_FOUND", make_error("unknown command: " + *c.command));
        return describe_document("command_descriptor", "command", agent::to_value(*descriptor));
    }
    json::Array commands;
    // Entries keep the order of command_catalog(); nothing is sorted or filtered here.
    for (const agent::CommandDescriptor& entry : agent::command_catalog()) commands.push_back(agent::to_value(entry));
    return describe_document("command_catalog", "commands", json::Value(std::move(commands)));
}

// The options are ignored, as the document depends on the build's backend constant alone.
ArmResult run_capabilities(const Capabilities&) { return agent::capabilities_document(kBackend); }

ArmResult run_artifact_schema(const ArtifactSchema& c) {
    // With an artifact name the envelope holds that schema itself; without one it holds the list
    // of names plus the schema version, under a different kind so that a reader can tell the two
    // apart.
    if (c.artifact) {
        std::optional<json::Value> document = schemas::artifact_schema(*c.artifact);
        if (!document) return run_error("ARTIFACT_SCHEMA_NOT_FOUND", make_error("artifact schema was not found"));
        // The schema is moved out of the optional, so document must not be read after this call.
        return contract_envelope("artifact_schema", "ready", std::move(*document), {}, agent::agent_contract_id());
    }
    json::Array names;
    for (std::string_view name : schemas::artifact_schema_names()) names.emplace_back(name);
    json::Object catalog;
    catalog.push_back("names", json::Value(std::move(names)));
    catalog.push_back("schema_version", schemas::kArtifactSchemaVersion);
    return contract_envelope("artifact_schema_catalog", "ready", json::Value(std::move(catalog)), {},
                             agent::agent_contract_id());
}

ArmResult run_agent_skill(const AgentSkill& c) {
    // The result is checked by hand instead of with TRY, because a failure here has to carry its
    // own code. Any error from the write, whatever its cause, is reported as AGENT_SKILL_IO_ERROR,
    // with the original error kept as its content.
    Result<agent::AgentSkillArtifact> written = agent::write_agent_skill(c.output);
    if (!written.ok()) return run_error("AGENT_SKILL_IO_ERROR", std::move(written).error());
    return skill_envelope("agent_skill_created", json::to_value(*written));
}

}  // namespace vostrel_core::main::arms
