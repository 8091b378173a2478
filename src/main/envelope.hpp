// The agent envelope around a command's result, and its next actions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/contract.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::main {

// The engine identifier every envelope carries as `backend`.
inline constexpr std::string_view kBackend = "native";
using agent::kAgentApiVersion;

// A follow-up invocation: the subcommand and the arguments after it.
struct NextAction {
    std::string command;
    std::vector<std::string> args;
    // Options the caller must still add with values of its own; left out when empty.
    std::vector<std::string> required_options;
    // Input of the suggested command -> "artifact.<member>"; left out when empty.
    std::vector<std::pair<std::string, std::string>> artifact_inputs;
};

// What a command prints on success; fixes the document's top-level keys.
enum class Shape {
    Envelope,               // the standard six
    ContractEnvelope,       // the six and agent_contract_id
    ReviewEnvelope,         // no decision
    SkillEnvelope,          // agent_api_version, artifact, kind
    InventoryEnvelope,      // inventory_schema_version, summary and output in place of artifact
    SnapshotEnvelope,       // manifest_schema_version, snapshot_id, summary and output
    SnapshotInfoEnvelope,   // agent_api_version, kind, manifest_schema_version, snapshot_id, summary
    OwnDocument,            // capabilities and describe
    QueryDocument,          // the queried subsystem's document, keys sorted
    DeclaredOrderDocument,  // the manifest diff page, printed in its record's order
};

// The top-level keys of an envelope shape in ascending order; empty for documents.
std::vector<std::string_view> envelope_keys(Shape shape);

json::Value next_action_value(const NextAction& action);
json::Value next_actions_value(const std::vector<NextAction>& actions);

json::Value envelope(std::string_view kind, std::string_view decision, json::Value artifact,
                     const std::vector<NextAction>& next_actions);
json::Value contract_envelope(std::string_view kind, std::string_view decision, json::Value artifact,
                              const std::vector<NextAction>& next_actions, std::string_view agent_contract_id);
json::Value review_envelope(std::string_view kind, json::Value artifact, const std::vector<NextAction>& next_actions);
json::Value skill_envelope(std::string_view kind, json::Value artifact);
json::Value inventory_envelope(std::string_view kind, std::int64_t inventory_schema_version, json::Value summary,
                               std::string_view output);
json::Value snapshot_envelope(std::string_view kind, std::int64_t manifest_schema_version, std::string_view snapshot_id,
                              json::Value summary, std::string_view output);
json::Value snapshot_info_envelope(std::string_view kind, std::int64_t manifest_schema_version,
                                   std::string_view snapshot_id, json::Value summary);

// Writes the document in compact form and one line feed on standard output,
// keys sorted at every depth unless the shape keeps the declared order.
vostrel_core::Status print_document(const json::Value& document, Shape shape);

}  // namespace vostrel_core::main
