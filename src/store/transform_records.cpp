/*
 * Builds, checks and serialises the identity of the SQL provider a transform ran with. create sets
 * the fixed members and the caller's four texts, then derives provider_id by hashing the compact
 * JSON of the other ten members; validate repeats that hash and compares. from_json just decodes,
 * so a caller that needs the identity checked runs validate after it. The hashed payload has a
 * field table of its own, apart from the one the record is stored with.
 */
#include "store/transform_records.hpp"

#include "core/errors.hpp"
#include "core/identity.hpp"

namespace vostrel_core::store {
namespace {

using Identity = TransformProviderIdentity;

// The identity payload: every member but provider_id, in declared order.
constexpr auto payload_fields() {
    // Member names and their order go into the hashed text, so renaming, reordering or adding a
    // field here changes provider_id, and identities stored earlier then fail validate.
    return json::fields(json::field<&Identity::protocol>("protocol"),
                        json::field<&Identity::protocol_version>("protocol_version"),
                        json::field<&Identity::implementation>("implementation"),
                        json::field<&Identity::implementation_version>("implementation_version"),
                        json::field<&Identity::duckdb_version>("duckdb_version"),
                        json::field<&Identity::python_implementation>("python_implementation"),
                        json::field<&Identity::python_version>("python_version"),
                        json::field<&Identity::serializer_version>("serializer_version"),
                        json::field<&Identity::source_loader_policy_version>("source_loader_policy_version"),
                        json::field<&Identity::sql_policy_version>("sql_policy_version"));
}
constexpr std::string_view kPayloadName = "TransformProviderIdentityPayload";
using PayloadCodec = json::TableOf<Identity, payload_fields, kPayloadName>;

Error invalid(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

}  // namespace

Result<TransformProviderIdentity> TransformProviderIdentity::create(std::string implementation_version,
                                                                    std::string duckdb_version,
                                                                    std::string python_implementation,
                                                                    std::string python_version) {
    // An empty text is refused before anything is built.
    if (implementation_version.empty() || duckdb_version.empty() || python_implementation.empty() ||
        python_version.empty())
        return invalid("transform provider identity is incomplete");
    TransformProviderIdentity identity;
    identity.protocol = kProtocol;
    identity.protocol_version = 1;
    identity.implementation = kImplementation;
    identity.implementation_version = std::move(implementation_version);
    identity.duckdb_version = std::move(duckdb_version);
    identity.python_implementation = std::move(python_implementation);
    identity.python_version = std::move(python_version);
    identity.serializer_version = 1;
    identity.source_loader_policy_version = 2;
    identity.sql_policy_version = 1;
    // Computed last, since the hash covers the ten members assigned above; setting one of them
    // afterwards would leave provider_id out of step.
    identity.provider_id = TRY(identity.compute_id());
    return identity;
}

Result<std::string> TransformProviderIdentity::compute_id() const {
    // PayloadCodec takes the place of the record's own field table, which keeps provider_id out of
    // its own hash.
    return core::blake3_content_id(core::kTransformProviderV1, json::encode_compact<Identity, PayloadCodec>(*this));
}

Status TransformProviderIdentity::validate() const {
    // These literals must equal the ones create assigns; a version raised in one place alone would
    // make create's results fail here.
    const bool fixed = protocol == kProtocol && protocol_version == 1 && implementation == kImplementation &&
                       serializer_version == 1 && source_loader_policy_version == 2 && sql_policy_version == 1;
    if (!fixed) return invalid("transform provider identity is invalid");
    // A change to one of the four reported texts shows up here, since they feed the hash too.
    if (provider_id != TRY(compute_id())) return invalid("transform provider identity is invalid");
    return {};
}

std::string TransformProviderIdentity::to_compact() const { return json::encode_compact(*this); }

std::string TransformProviderIdentity::to_pretty() const { return json::encode_pretty(*this); }

json::Value TransformProviderIdentity::to_value() const { return json::to_value(*this); }

Result<TransformProviderIdentity> TransformProviderIdentity::from_json(std::string_view text) {
    return json::decode<TransformProviderIdentity>(text);
}

}  // namespace vostrel_core::store
