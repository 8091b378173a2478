/*
 * Builds, validates, identifies and serialises dataset revisions, whose ID is a hash over their
 * own content. Creation fills the members, validates them and only then computes the ID; reading
 * decodes, validates and recomputes the ID to compare it with the stored one. The schema version
 * selects both the validation rules and the payload table that is hashed, so the two switches must
 * stay in step. Bad input comes back as an error, while breaking a precondition aborts the
 * process.
 */
#include "store/revision.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/identity.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::store {

namespace {

// The identity payloads: every member written, absent ones as null.
using PayloadField = json::Field<DatasetRevision>;
using R = DatasetRevision;
constexpr json::Absent kNull = json::Absent::null;

// Schema 1 hashes the inventory and has no state_id key. In all three tables the order and names
// of the members are part of the identity: changing either gives new IDs, and from_json would then
// reject revisions already stored under that schema. revision_id is left out because it is the
// result of the hash.
constexpr auto kPayloadV1 =
    json::fields(json::field<&R::schema_version>("schema_version"), json::field<&R::parent>("parent", kNull),
                 json::field<&R::adapter>("adapter"), json::field<&R::inventory_id>("inventory_id", kNull),
                 json::field<&R::dataset_content_id>("dataset_content_id"),
                 json::field<&R::accepted_report_id>("accepted_report_id", kNull),
                 json::field<&R::provenance>("provenance"), json::field<&R::created_at_unix_ns>("created_at_unix_ns"));

// Schema 2 puts state_id where schema 1 has inventory_id. It has no transform_lineage key, which
// is why validate_fields refuses a lineage here: it would otherwise be stored without affecting
// the ID.
constexpr auto kPayloadV2 =
    json::fields(json::field<&R::schema_version>("schema_version"), json::field<&R::parent>("parent", kNull),
                 json::field<&R::adapter>("adapter"), json::field<&R::state_id>("state_id", kNull),
                 json::field<&R::dataset_content_id>("dataset_content_id"),
                 json::field<&R::accepted_report_id>("accepted_report_id", kNull),
                 json::field<&R::provenance>("provenance"), json::field<&R::created_at_unix_ns>("created_at_unix_ns"));

// Schema 3 adds transform_lineage ahead of the timestamp. A revision without lineage still hashes
// the key with null, so its payload differs from that of a schema-2 revision with the same
// members.
constexpr auto kPayloadV3 = json::fields(
    json::field<&R::schema_version>("schema_version"), json::field<&R::parent>("parent", kNull),
    json::field<&R::adapter>("adapter"), json::field<&R::state_id>("state_id", kNull),
    json::field<&R::dataset_content_id>("dataset_content_id"),
    json::field<&R::accepted_report_id>("accepted_report_id", kNull), json::field<&R::provenance>("provenance"),
    json::field<&R::transform_lineage>("transform_lineage", kNull),
    json::field<&R::created_at_unix_ns>("created_at_unix_ns"));

// Writes one compact object of the table's members straight into the hasher.
template <std::size_t N>
std::string payload_id(const DatasetRevision& r, const std::array<PayloadField, N>& table,
                       const core::IdentityKind& kind) {
    // The JSON is streamed into the hash piece by piece, so the payload is never built as a
    // string. The compact layout is part of the identity and is independent of the pretty form
    // that to_json stores.
    core::ContentIdHasher hasher(kind);
    json::UpdateSink sink(hasher);
    json::Writer w(sink, json::Layout::compact);
    w.begin_object();
    for (const auto& f : table) {
        w.key(f.name);
        // An absent member keeps its key and gets null, so a first revision hashes "parent":null
        // rather than losing the member.
        if (f.present(r))
            f.write(w, r);
        else
            w.null();
    }
    w.end_object();
    return hasher.content_id();
}

// An absent ID is valid; a present one must pass the full check, so an empty string is rejected.
Status validate_optional_id(const std::optional<std::string>& value, std::string_view prefix, std::string_view label) {
    if (value) return validate_content_id(*value, prefix, label);
    return {};
}

}  // namespace

// For broken preconditions, not for bad input. It does not return, and callers such as compute_id
// rely on that where they have no value to give back.
void invariant(const char* text) {
    std::fprintf(stderr, "invariant violated: %s\n", text);
    std::abort();
}

// Accepts exactly the prefix, an underscore and 64 lowercase hex digits. With a prefix of "abc"
// that makes 68 characters, beginning "abc_". The label only names the member in the error.
Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label) {
    // The length test must come first: it guarantees that the separator index exists and that the
    // later substr starts within the value.
    if (value.size() < prefix.size() + 1 || value.substr(0, prefix.size()) != prefix || value[prefix.size()] != '_')
        return make_error(std::string(label) + " has an invalid prefix");
    if (!core::is_lower_hex(value.substr(prefix.size() + 1), 64))
        return make_error(std::string(label) + " must contain a 64-character lowercase hexadecimal digest");
    return {};
}

// The limit counts bytes, not characters, so text outside ASCII reaches it with fewer characters.
Status validate_string(std::string_view value, std::string_view label) {
    if (value.empty() || value.size() > kMaxStringBytes)
        return make_error(std::string(label) + " must contain 1 to " + std::to_string(kMaxStringBytes) +
                          " UTF-8 bytes");
    return {};
}

// ---------------------------------------------------------------- provenance

Result<RevisionProvenance> RevisionProvenance::create(std::string actor_kind, std::optional<std::string> task_id,
                                                      std::string tool_version, std::string message) {
    RevisionProvenance p{std::move(actor_kind), std::move(task_id), std::move(tool_version), std::move(message)};
    TRY(p.validate());
    return p;
}

// Reports the first failing member. task_id may be absent, but if present it must not be empty.
Status RevisionProvenance::validate() const {
    TRY(validate_string(actor_kind, "revision actor_kind"));
    if (task_id) TRY(validate_string(*task_id, "revision task_id"));
    TRY(validate_string(tool_version, "revision tool_version"));
    return validate_string(message, "revision message");
}

// ---------------------------------------------------------------- lineage

Result<TransformLineage> TransformLineage::from_verified_receipt(const store::VerifiedTransformReceipt& verified) {
    const store::TransformReceipt& r = verified.receipt;
    const std::string& path = verified.path.native();
    // The path is checked before it is copied because it ends up as a JSON string, while a native
    // file name can hold arbitrary bytes.
    if (!utf8::is_valid(path)) return make_error("transform receipt path is not valid UTF-8");
    TransformLineage lineage{
        .plan_id = r.plan_id,
        .receipt_id = r.receipt_id,
        .provider = r.provider,
        .provider_id = r.provider_id,
        .source_aliases = r.source_aliases,
        .source_content_ids = r.source_content_ids,
        .sql_content_id = r.sql_content_id,
        .parameter_content_id = r.parameter_content_id,
        .output_content_id = r.output_content_id,
        .receipt_path = path,
        .verified = true,
    };
    // The copied receipt members go through the same checks as a lineage read from JSON, so a
    // malformed receipt gives an error here instead of a revision that could not be read back.
    TRY(lineage.validate());
    return lineage;
}

// Also runs on decoded lineages through DatasetRevision::validate_fields, so it cannot assume that
// the members came from a receipt.
Status TransformLineage::validate() const {
    TRY(validate_content_id(plan_id, core::kTransformPlan.prefix, "transform plan ID"));
    TRY(validate_content_id(receipt_id, core::kTransformReceipt.prefix, "transform receipt ID"));
    TRY(validate_content_id(provider_id, core::kTransformProvider.prefix, "transform provider ID"));
    TRY(validate_content_id(sql_content_id, core::kTransformSql.prefix, "transform SQL ID"));
    TRY(validate_content_id(parameter_content_id, core::kTransformParameters.prefix, "transform parameter ID"));
    TRY(validate_content_id(output_content_id, core::kPreparedOutput.prefix, "transform output content ID"));
    // A lineage with verified false is refused outright, and provider_id must repeat the ID inside
    // provider. Aliases and source IDs are parallel lists: two aliases with one ID fail, and so do
    // two empty lists.
    bool consistent = verified && provider_id == provider.provider_id && !source_aliases.empty() &&
                      source_aliases.size() == source_content_ids.size();
    for (const auto& alias : source_aliases) consistent = consistent && !alias.empty();
    // Source IDs need only be non-empty; unlike the IDs above, they are not held to a prefix or
    // digest form.
    for (const auto& id : source_content_ids) consistent = consistent && !id.empty();
    if (!consistent) return make_error("transform lineage is invalid");
    return validate_string(receipt_path, "transform receipt path");
}

// ---------------------------------------------------------------- revisions

Result<DatasetRevision> DatasetRevision::create(std::optional<std::string> parent, std::string adapter,
                                                std::string inventory_id, std::string dataset_content_id,
                                                std::optional<std::string> accepted_report_id,
                                                RevisionProvenance provenance, std::string created_at_unix_ns) {
    // revision_id stays empty until the end. validate_fields does not look at it, and compute_id
    // needs inventory_id to be set, so validation has to come before the hash.
    DatasetRevision r;
    r.schema_version = 1;
    r.parent = std::move(parent);
    r.adapter = std::move(adapter);
    r.inventory_id = std::move(inventory_id);
    r.dataset_content_id = std::move(dataset_content_id);
    r.accepted_report_id = std::move(accepted_report_id);
    r.provenance = std::move(provenance);
    r.created_at_unix_ns = std::move(created_at_unix_ns);
    TRY(r.validate_fields());
    r.revision_id = r.compute_id();
    return r;
}

Result<DatasetRevision> DatasetRevision::create_record_with_lineage(
    std::optional<std::string> parent, std::string state_id, std::string dataset_content_id,
    std::optional<std::string> accepted_report_id, RevisionProvenance provenance,
    std::optional<TransformLineage> transform_lineage, std::string created_at_unix_ns) {
    DatasetRevision r;
    // Always schema 3, even when no lineage is given; the adapter is fixed because the record
    // schemas accept no other.
    r.schema_version = 3;
    r.parent = std::move(parent);
    r.adapter = std::string(kJsonlAdapter);
    r.state_id = std::move(state_id);
    r.dataset_content_id = std::move(dataset_content_id);
    r.accepted_report_id = std::move(accepted_report_id);
    r.provenance = std::move(provenance);
    r.transform_lineage = std::move(transform_lineage);
    r.created_at_unix_ns = std::move(created_at_unix_ns);
    TRY(r.validate_fields());
    r.revision_id = r.compute_id();
    return r;
}

// Checks everything except revision_id, which create has not set yet and from_json compares
// itself. Members belonging to another schema are refused rather than ignored, since the payload
// table would leave them out of the ID.
Status DatasetRevision::validate_fields() const {
    TRY(validate_optional_id(parent, core::kRevisionV1.prefix, "revision parent"));
    TRY(validate_string(adapter, "revision adapter"));
    switch (schema_version) {
        case 1:
            if (adapter != kImageFolderAdapter || state_id || transform_lineage)
                return make_error("schema-1 revision descriptor is invalid");
            if (!inventory_id) return make_error("schema-1 revision is missing inventory_id");
            TRY(validate_content_id(*inventory_id, core::kInventoryV1.prefix, "inventory_id"));
            // In schema 1 the dataset content ID has the same prefix as the inventory ID; the two
            // are not required to be equal.
            TRY(validate_content_id(dataset_content_id, core::kInventoryV1.prefix, "dataset_content_id"));
            break;
        case 2:
        case 3: {
            const std::string schema = "schema-" + std::to_string(schema_version);
            // Schemas 2 and 3 share these rules. A lineage is an error in schema 2 and optional in
            // schema 3.
            if (adapter != kJsonlAdapter || inventory_id || (schema_version == 2 && transform_lineage))
                return make_error(schema + " revision descriptor is invalid");
            if (!state_id) return make_error(schema + " revision is missing state_id");
            TRY(validate_content_id(*state_id, core::kRecordState.prefix, "state_id"));
            TRY(validate_content_id(dataset_content_id, core::kJsonlRecordsetV1.prefix, "dataset_content_id"));
            if (transform_lineage) TRY(transform_lineage->validate());
            break;
        }
        default:
            return make_error("unsupported revision schema " + std::to_string(schema_version));
    }
    TRY(validate_optional_id(accepted_report_id, core::kReviewV1.prefix, "accepted_report_id"));
    TRY(provenance.validate());
    TRY(validate_string(created_at_unix_ns, "created_at_unix_ns"));
    // The timestamp stays a string and is not parsed, so no integer range applies. "0" and "007"
    // pass, "-5" and "1.5" fail, and the empty string was already refused above.
    for (char c : created_at_unix_ns)
        if (c < '0' || c > '9') return make_error("created_at_unix_ns must be a decimal string");
    return {};
}

// Requires a revision that passed validate_fields. A missing state or an unknown schema aborts,
// because hashing it would produce an ID for content that no reader accepts.
std::string DatasetRevision::compute_id() const {
    switch (schema_version) {
        case 1:
            if (!inventory_id) invariant("validated revision");
            return payload_id(*this, kPayloadV1, core::kRevisionV1);
        case 2:
            if (!state_id) invariant("validated revision");
            return payload_id(*this, kPayloadV2, core::kRevisionV2);
        case 3:
            if (!state_id) invariant("validated revision");
            return payload_id(*this, kPayloadV3, core::kRevisionV3);
        default:
            invariant("validated revision schema");
    }
}

Result<std::string> DatasetRevision::to_json() const {
    std::string bytes = json::encode_pretty(*this);
    // Uses the same bound as from_json, so text returned here is never too long to be read back.
    if (bytes.size() > kMaxRevisionBytes)
        return make_error("revision exceeds " + std::to_string(kMaxRevisionBytes) + " bytes");
    return bytes;
}

Result<DatasetRevision> DatasetRevision::from_json(std::string_view text) {
    // Checked before decoding, so oversized text is refused without being parsed.
    if (text.size() > kMaxRevisionBytes)
        return make_error("revision exceeds " + std::to_string(kMaxRevisionBytes) + " bytes");
    DatasetRevision r = TRY_CTX(json::decode<DatasetRevision>(text), "invalid revision JSON");
    // Must precede compute_id, which aborts on an unknown schema or a missing state; this way bad
    // text is reported as an error instead.
    TRY(r.validate_fields());
    // Any edit to a hashed member changes the recomputed ID and is caught here. Whitespace and
    // layout of the text do not matter, because the hash is taken over the decoded members.
    if (r.compute_id() != r.revision_id) return make_error("revision_id does not match revision content");
    return r;
}

json::Value DatasetRevision::to_value() const { return json::to_value(*this); }

// Gives one state identity whatever the schema: the record state for schemas 2 and 3, the
// inventory ID for schema 1. Validation allows only one of them, so the order of the tests does
// not matter for a validated revision. The reference points into the revision and lasts no longer
// than it does.
const std::string& state_id(const DatasetRevision& revision) {
    if (revision.state_id) return *revision.state_id;
    if (revision.inventory_id) return *revision.inventory_id;
    invariant("validated revisions contain either a record state or an inventory state identity");
}

// Unlike state_id there is no fallback: calling this on a record revision aborts, so callers check
// the schema or adapter first.
const std::string& inventory_id(const DatasetRevision& revision) {
    if (!revision.inventory_id) invariant("inventory_id is only available on imagefolder revisions");
    return *revision.inventory_id;
}

}  // namespace vostrel_core::store
