// The agent contract identity: one fingerprint of the whole catalogue and
// every artifact schema document, recomputed on every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/catalog.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::agent {

inline constexpr std::int64_t kAgentApiVersion = 1;

// The hashed object over the given entries and schema documents.
json::Value agent_contract_payload(const std::vector<CommandDescriptor>& commands,
                                   std::vector<json::Value> artifact_schemas);
// "contract_" and 64 hex digits over the payload's compact JSON.
std::string agent_contract_id_of(const json::Value& payload);

// Every schema document of the catalogue, in catalogue order.
std::vector<json::Value> artifact_schema_documents();

// The identity of this build's catalogue and documents.
std::string agent_contract_id();

}  // namespace vostrel_core::agent
