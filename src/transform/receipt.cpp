/*
 * Builds transform receipts, derives their content-addressed IDs, and checks them on creation and
 * on reading. create compares the evidence with the plan, fills the record, sets receipt_id
 * through compute_id and ends in validate. from_path reads a file and hands its bytes to
 * from_json, which parses and then runs the same validate. Since validate recomputes the ID, a
 * receipt with a hashed member changed afterwards no longer matches its receipt_id.
 */
#include "transform/receipt.hpp"

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "store/revision.hpp"
#include "transform/artifact_file.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {
namespace {

// The identity payload: every member but namespace, kind and receipt_id.
constexpr auto receipt_identity_fields() {
    using T = TransformReceipt;
    // These members and key names feed the hash, so adding, dropping or renaming one gives
    // existing receipts a different ID and makes them fail validate. receipt_id can't be part of
    // its own hash; namespace and kind are pinned to fixed values by validate instead.
    return json::fields(
        json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
        json::field<&T::source_aliases>("source_aliases"), json::field<&T::source_content_ids>("source_content_ids"),
        json::field<&T::sql_content_id>("sql_content_id"),
        json::field<&T::parameter_content_id>("parameter_content_id"), json::field<&T::provider>("provider"),
        json::field<&T::provider_id>("provider_id"), json::field<&T::id_field>("id_field"),
        json::field<&T::output_path>("output_path"), json::field<&T::output_content_id>("output_content_id"),
        json::field<&T::schema>("schema"), json::field<&T::rows>("rows"), json::field<&T::bytes>("bytes"),
        json::field<&T::unique_ids>("unique_ids"));
}
constexpr std::string_view kReceiptIdentityName = "TransformReceiptIdentity";
using ReceiptIdentityCodec = json::TableOf<TransformReceipt, receipt_identity_fields, kReceiptIdentityName>;

// The protocol v1 ceilings; a receipt carries no limits of its own.
const TransformLimits kProtocolV1;

}  // namespace

Result<TransformReceipt> TransformReceipt::create(const TransformPlan& plan, TransformExecutionEvidence evidence) {
    const TransformExpectedOutput& expected = plan.expected;
    // The path is compared with the plan itself, the rest with the plan's expected output. All
    // must be equal, and the schema must agree in field order too. The comparison has to come
    // before the moves below, which empty the evidence.
    const bool matches = evidence.output_path == plan.output_path &&
                         evidence.output_content_id == expected.output_content_id &&
                         evidence.schema == expected.schema && evidence.rows == expected.rows &&
                         evidence.bytes == expected.bytes && evidence.unique_ids == expected.unique_ids;
    if (!matches) return invalid("transform execution evidence does not match the accepted plan");
    TransformReceipt receipt;
    receipt.namespace_name = "vostrel";
    receipt.kind = "transform_receipt";
    receipt.schema_version = 1;
    receipt.plan_id = plan.plan_id;
    // The two lists run in parallel: index i in both is the same source. Plan order is kept, not
    // sorted, so a plan whose aliases aren't ascending is refused by validate at the end.
    for (const TransformSource& source : plan.sources) {
        receipt.source_aliases.push_back(source.alias);
        receipt.source_content_ids.push_back(source.content_id);
    }
    receipt.sql_content_id = plan.sql_content_id;
    receipt.parameter_content_id = plan.parameter_content_id;
    receipt.provider = plan.provider;
    receipt.provider_id = plan.provider_id;
    receipt.id_field = plan.id_field;
    receipt.output_path = std::move(evidence.output_path);
    receipt.output_content_id = std::move(evidence.output_content_id);
    receipt.schema = std::move(evidence.schema);
    receipt.rows = evidence.rows;
    receipt.bytes = evidence.bytes;
    receipt.unique_ids = evidence.unique_ids;
    // Set only after every hashed member has its final value; a later change to one would make
    // validate fail.
    receipt.receipt_id = receipt.compute_id();
    // Matching the plan isn't enough: if plan and evidence both say 10 rows and 9 unique IDs, the
    // comparison above passes and this refuses the receipt.
    TRY(receipt.validate());
    return receipt;
}

// Doesn't read receipt_id, so it works both before the ID is set and for checking a stored one.
std::string TransformReceipt::compute_id() const {
    return core::blake3_content_id(core::kTransformReceiptV1,
                                   json::encode_compact<TransformReceipt, ReceiptIdentityCodec>(*this));
}

Status TransformReceipt::validate() const {
    // The hash stands last in the chain, so it is computed only when the plain checks hold.
    // unique_ids == rows means no ID repeats: 5 rows with 4 unique IDs fail, while 0 and 0 pass.
    const bool identity_ok = namespace_name == "vostrel" && kind == "transform_receipt" && schema_version == 1 &&
                             !source_content_ids.empty() && source_content_ids.size() == source_aliases.size() &&
                             !plan_id.empty() && !id_field.empty() && !output_path.empty() &&
                             !output_content_id.empty() && unique_ids == rows && compute_id() == receipt_id;
    if (!identity_ok) return invalid("transform receipt identity is invalid");
    TRY(provider.validate());
    // The provider ID is stored twice, inside provider and beside it, and the two must agree.
    if (provider_id != provider.provider_id) return invalid("transform receipt provider is invalid");
    // Each ID is checked with the prefix of its own kind, and the first failure returns. Source
    // content IDs aren't among these; the loop below only requires them to be non-empty.
    TRY(store::validate_content_id(receipt_id, core::kTransformReceipt.prefix, "receipt_id"));
    TRY(store::validate_content_id(plan_id, core::kTransformPlan.prefix, "plan_id"));
    TRY(store::validate_content_id(sql_content_id, core::kTransformSql.prefix, "sql_content_id"));
    TRY(store::validate_content_id(parameter_content_id, core::kTransformParameters.prefix, "parameter_content_id"));
    TRY(store::validate_content_id(provider_id, core::kTransformProvider.prefix, "provider_id"));
    TRY(store::validate_content_id(output_content_id, core::kPreparedOutput.prefix, "output_content_id"));
    // The ceilings are inclusive: 256 fields pass, 257 fail. Zero rows or bytes are allowed here,
    // an empty schema is not.
    bool evidence_ok = !schema.empty() && schema.size() <= kProtocolV1.output_fields &&
                       rows <= kProtocolV1.output_rows && bytes <= kProtocolV1.output_bytes;
    bool has_id_field = false;
    for (const TransformField& field : schema) has_id_field = has_id_field || field.name == id_field;
    evidence_ok = evidence_ok && has_id_field;
    // Aliases must be strictly ascending, which also rules out duplicates: "a", "b" passes, while
    // "b", "a" and "a", "a" fail. Indexing source_content_ids by i relies on the equal sizes
    // checked at the top.
    for (std::size_t i = 0; i < source_aliases.size(); ++i) {
        evidence_ok = evidence_ok && valid_alias(source_aliases[i]) &&
                      (i == 0 || source_aliases[i - 1] < source_aliases[i]) && !source_content_ids[i].empty();
    }
    if (!evidence_ok) return invalid("transform receipt evidence is invalid");
    return {};
}

std::string TransformReceipt::to_json() const { return json::encode_pretty(*this); }

json::Value TransformReceipt::to_value() const { return json::to_value(*this); }

Result<TransformReceipt> TransformReceipt::from_json(std::string_view bytes) {
    TransformReceipt receipt = TRY(parse_strict_artifact<TransformReceipt>(bytes, "transform receipt"));
    TRY(receipt.validate());
    return receipt;
}

Result<TransformReceipt> TransformReceipt::from_path(const std::filesystem::path& path) {
    return from_json(TRY(read_artifact_document(path, "transform receipt")));
}

store::TransformReceipt TransformReceipt::lineage_members() const {
    // Values are matched by position, and several neighbours share a type, so a swapped pair would
    // still compile.
    return store::TransformReceipt{receipt_id,           plan_id,  source_aliases, source_content_ids, sql_content_id,
                                   parameter_content_id, provider, provider_id,    output_content_id};
}

}  // namespace vostrel_core::transform
