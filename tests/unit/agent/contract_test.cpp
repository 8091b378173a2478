/*
 * Checks the identity that stands for the whole agent contract. The catalogue and the artifact
 * schema documents go into `agent_contract_payload`, whose compact JSON is hashed into a
 * "contract_" ID. The tests recompute that hash independently, check that the payload is complete,
 * and make small edits to show that the ID follows them.
 */
#include "agent/contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/identity.hpp"
#include "schemas/catalog.hpp"

namespace vostrel_core::agent {
namespace {

TEST(Contract, IdentityIsStableAndHashesTheServedPayload) {
    const std::string id = agent_contract_id();
    EXPECT_EQ(id, agent_contract_id());
    // Nine characters for "contract_" and 64 hex digits for a 32-byte digest. Fatal, because
    // `substr(9)` throws on a shorter string.
    ASSERT_EQ(id.size(), 9u + 64u);
    EXPECT_EQ(id.substr(0, 9), "contract_");
    EXPECT_TRUE(core::is_lower_hex(std::string_view(id).substr(9), 64));

    const std::string payload =
        json::to_compact(agent_contract_payload(command_catalog(), artifact_schema_documents()));
    EXPECT_EQ(core::blake3_content_id(core::kAgentContract, payload), id);
    EXPECT_TRUE(payload.starts_with(R"({"agent_api_version":1,"artifact_schema_version":1,"artifact_schemas":[)"));
    // Shows the members in sorted order: the schema array closes and the command part follows
    // directly.
    EXPECT_NE(payload.find(R"("schema_version":1}],"command_schema_version":2,"commands":[{)"), std::string::npos);
    EXPECT_TRUE(payload.ends_with("}]}"));
}

// The payload covers every entry whatever the platform filter leaves out.
TEST(Contract, CoversTheWholeCatalogue) {
    json::Value payload = agent_contract_payload(command_catalog(), artifact_schema_documents());
    EXPECT_EQ(payload.find("commands")->as_array().size(), 44u);
    EXPECT_EQ(payload.find("artifact_schemas")->as_array().size(), schemas::artifact_schema_names().size());
}

TEST(Contract, AnyChangeToTheContractChangesTheIdentity) {
    const std::string base = agent_contract_id();
    using Edit = std::function<void(std::vector<CommandDescriptor>&, std::vector<json::Value>&)>;
    // Two of these edits merely swap elements, so the content stays the same and the ID must still
    // change: array order is part of the contract.
    const std::pair<const char*, Edit> edits[] = {
        {"summary character", [](auto& c, auto&) { c[0].summary.back() = '!'; }},
        {"input default", [](auto& c, auto&) { c[4].inputs[0].default_value = "x"; }},
        {"platform order", [](auto& c, auto&) { std::swap(c[0].platforms[0], c[0].platforms[1]); }},
        {"entry order", [](auto& c, auto&) { std::swap(c[0], c[1]); }},
        {"example value",
         [](auto&, auto& d) { d[0].as_object().find("example")->as_object().set("finding_id", "fnd_x"); }},
    };
    for (const auto& [what, edit] : edits) {
        // Fresh copies on each pass keep the edits from piling up, so a differing ID can be put
        // down to the one edit named by `what`.
        std::vector<CommandDescriptor> commands = command_catalog();
        std::vector<json::Value> documents = artifact_schema_documents();
        edit(commands, documents);
        EXPECT_NE(agent_contract_id_of(agent_contract_payload(commands, std::move(documents))), base) << what;
    }
}

}  // namespace
}  // namespace vostrel_core::agent
