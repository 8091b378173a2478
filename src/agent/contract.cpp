/*
 * Builds the JSON payload that stands for the command line's contract and hashes it into one
 * identifier. `agent_contract_id` gathers the sorted catalogue and the schema documents,
 * `agent_contract_payload` joins them with three version numbers, and `agent_contract_id_of`
 * hashes the compact text.
 */
#include "agent/contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "core/identity.hpp"
#include "schemas/catalog.hpp"

namespace vostrel_core::agent {

std::vector<json::Value> artifact_schema_documents() {
    std::vector<json::Value> documents;
    for (std::string_view name : schemas::artifact_schema_names()) {
        std::optional<json::Value> document = schemas::artifact_schema(name);
        // A listed name without a document means the build contradicts itself; stopping here keeps
        // an identity from being computed over an incomplete set.
        if (!document) {
            std::fputs("cataloged artifact schemas must be available\n", stderr);
            std::abort();
        }
        documents.push_back(std::move(*document));
    }
    return documents;
}

json::Value agent_contract_payload(const std::vector<CommandDescriptor>& commands,
                                   std::vector<json::Value> artifact_schemas) {
    json::Array entries;
    entries.reserve(commands.size());
    for (const CommandDescriptor& entry : commands) entries.push_back(to_value(entry));
    json::Object payload;
    payload.push_back("agent_api_version", kAgentApiVersion);
    payload.push_back("artifact_schema_version", schemas::kArtifactSchemaVersion);
    // Array order counts in the hashed text, so this array and `commands` must keep the order
    // their sources give them.
    payload.push_back("artifact_schemas", json::Value(json::Array(std::move(artifact_schemas))));
    payload.push_back("command_schema_version", kCommandSchemaVersion);
    payload.push_back("commands", json::Value(std::move(entries)));
    return json::Value(std::move(payload));
}

// Written whole, then hashed in one pass: feeding the hasher token by token
// costs more than the text.
std::string agent_contract_id_of(const json::Value& payload) {
    return core::blake3_content_id(core::kAgentContract, json::to_compact(payload));
}

std::string agent_contract_id() {
    return agent_contract_id_of(agent_contract_payload(command_catalog(), artifact_schema_documents()));
}

}  // namespace vostrel_core::agent
