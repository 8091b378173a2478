/*
 * Builds, checks, encodes and reads back two kinds of record whose identity is a hash of their own
 * content: change declarations, and changesets that carry a declaration's change_id. The create
 * functions fill a record for schema 1 or 2, then identified validates it and sets the identity;
 * to_json encodes it, and from_json decodes, validates and recomputes the identity to compare.
 * Schema 1 records carry inventory identities and schema 2 records carry state identities, and
 * validation refuses a mix. The free accessors return members that exist in one schema only.
 */
#include "store/changeset.hpp"

#include <string>

#include "core/identity.hpp"
#include "store/revision.hpp"

namespace vostrel_core::store {

namespace {

// These names are written into changesets and compared on reading. Changing one makes existing
// records that use it fail validation.
constexpr std::string_view kImageFolderAlgorithm = "imagefolder-exact-v1";
constexpr std::string_view kDatasetFilesAlgorithm = "dataset-files-exact-v2";
constexpr std::string_view kJsonlRecordsAlgorithm = "jsonl-records-v1";

std::string object_too_large() {
    return "changeset object exceeds " + std::to_string(kMaxChangesetObjectBytes) + " bytes";
}

// The compact object of every present member but the last (the record's
// own identity), written straight into the hasher.
template <class T>
std::string payload_id(const T& record, const core::IdentityKind& kind) {
    // The table's order decides the hash input, and its last entry must be the identity. The
    // identity is still empty when first computed but filled when read back, so a member added
    // after it would pull it into the hash and make stored records fail to match.
    static constexpr auto table = T::json_fields();
    core::ContentIdHasher hasher(kind);
    json::UpdateSink sink(hasher);
    json::Writer w(sink, json::Layout::compact);
    w.begin_object();
    // Writing the bound as i + 1 keeps an empty table from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        // A member that is not present adds nothing, not even a null, so the hash covers just the
        // names and values that are there.
        if (!table[i].present(record)) continue;
        w.key(table[i].name);
        table[i].write(w, record);
    }
    w.end_object();
    return hasher.content_id();
}

template <class T>
Result<std::string> stored_form(const T& record) {
    // Stored text is pretty-printed while the identity covers the compact form, so the spacing of
    // a stored file has no bearing on whether its identity matches.
    std::string bytes = json::encode_pretty(record);
    // A record of exactly the limit passes, here and in read_stored, so whatever is written can be
    // read under the same bound.
    if (bytes.size() > kMaxChangesetObjectBytes) return make_error(object_too_large());
    return bytes;
}

// Overloads by record type let the read_stored template reach an identity that has a different
// member name in each record.
const std::string& record_identity(const ChangeDeclaration& d) { return d.change_id; }
const std::string& record_identity(const DatasetChangeset& c) { return c.changeset_id; }

template <class T>
Result<T> read_stored(std::string_view text, std::string_view invalid_json, std::string_view mismatch) {
    if (text.size() > kMaxChangesetObjectBytes) return make_error(object_too_large());
    T record = TRY_CTX(json::decode<T>(text), std::string(invalid_json));
    // Must precede compute_id, which treats an unknown schema as a broken invariant rather than an
    // error to return.
    TRY(record.validate_fields());
    // validate_fields does not look at the record's own identity. This comparison ties it to the
    // content, so a record whose hashed members were edited without a new identity is refused
    // here.
    if (record.compute_id() != record_identity(record)) return make_error(std::string(mismatch));
    return record;
}

}  // namespace

// ---------------------------------------------------------------- declarations

namespace {

// Fills what both schemas share. The base identity and change_id stay unset for the callers to
// supply.
ChangeDeclaration declaration(std::uint8_t schema, std::string dataset_id, std::string adapter,
                              std::string base_revision_id, std::string intent, std::string external_task_id,
                              std::string actor_kind, std::string tool_version) {
    ChangeDeclaration d;
    d.schema_version = schema;
    d.dataset_id = std::move(dataset_id);
    d.adapter = std::move(adapter);
    d.base_revision_id = std::move(base_revision_id);
    d.intent = std::move(intent);
    d.external_task_id = std::move(external_task_id);
    d.actor_kind = std::move(actor_kind);
    d.tool_version = std::move(tool_version);
    return d;
}

// Takes the record by value and sets the identity only once the fields are valid, because
// compute_id relies on a supported schema.
Result<ChangeDeclaration> identified(ChangeDeclaration d) {
    TRY(d.validate_fields());
    d.change_id = d.compute_id();
    return d;
}

}  // namespace

// Makes a schema 1 declaration. The adapter is a parameter, yet validation accepts only
// kImageFolderAdapter for this schema, so another value comes back as an error.
Result<ChangeDeclaration> ChangeDeclaration::create(std::string dataset_id, std::string adapter,
                                                    std::string base_revision_id, std::string base_inventory_id,
                                                    std::string intent, std::string external_task_id,
                                                    std::string actor_kind, std::string tool_version) {
    ChangeDeclaration d =
        declaration(1, std::move(dataset_id), std::move(adapter), std::move(base_revision_id), std::move(intent),
                    std::move(external_task_id), std::move(actor_kind), std::move(tool_version));
    d.base_inventory_id = std::move(base_inventory_id);
    return identified(std::move(d));
}

// The schema 2 counterpart: the base is a state identity, and validation accepts kJsonlAdapter
// alone.
Result<ChangeDeclaration> ChangeDeclaration::create_for_state(std::string dataset_id, std::string adapter,
                                                              std::string base_revision_id, std::string base_state_id,
                                                              std::string intent, std::string external_task_id,
                                                              std::string actor_kind, std::string tool_version) {
    ChangeDeclaration d =
        declaration(2, std::move(dataset_id), std::move(adapter), std::move(base_revision_id), std::move(intent),
                    std::move(external_task_id), std::move(actor_kind), std::move(tool_version));
    d.base_state_id = std::move(base_state_id);
    return identified(std::move(d));
}

Status ChangeDeclaration::validate_fields() const {
    TRY(validate_content_id(dataset_id, core::kDataset.prefix, "dataset_id"));
    TRY(validate_content_id(base_revision_id, core::kRevisionV1.prefix, "base_revision_id"));
    switch (schema_version) {
        case 1:
            // The base member of the other schema must be unset, not merely ignored, so a valid
            // declaration names exactly one base.
            if (adapter != kImageFolderAdapter || base_state_id)
                return make_error("schema-1 change declaration descriptor is invalid");
            if (!base_inventory_id) return make_error("schema-1 declaration is missing base_inventory_id");
            TRY(validate_content_id(*base_inventory_id, core::kInventoryV1.prefix, "base_inventory_id"));
            break;
        case 2:
            if (adapter != kJsonlAdapter || base_inventory_id)
                return make_error("schema-2 change declaration descriptor is invalid");
            if (!base_state_id) return make_error("schema-2 declaration is missing base_state_id");
            TRY(validate_content_id(*base_state_id, core::kRecordState.prefix, "base_state_id"));
            break;
        default:
            return make_error("unsupported change declaration schema " + std::to_string(schema_version));
    }
    TRY(validate_string(adapter, "adapter"));
    TRY(validate_string(intent, "intent"));
    TRY(validate_string(external_task_id, "external_task_id"));
    TRY(validate_string(actor_kind, "actor_kind"));
    return validate_string(tool_version, "tool_version");
}

std::string ChangeDeclaration::compute_id() const {
    switch (schema_version) {
        case 1:
            return payload_id(*this, core::kChangeDeclarationV1);
        case 2:
            return payload_id(*this, core::kChangeDeclarationV2);
        default:
            // Reached only by a record that has not passed validate_fields, which accepts schemas
            // 1 and 2 alone.
            invariant("validated change declaration schema");
    }
}

Result<std::string> ChangeDeclaration::to_json() const { return stored_form(*this); }

Result<ChangeDeclaration> ChangeDeclaration::from_json(std::string_view text) {
    return read_stored<ChangeDeclaration>(text, "invalid change declaration JSON",
                                          "change_id does not match declaration content");
}

json::Value ChangeDeclaration::to_value() const { return json::to_value(*this); }

const std::string& base_inventory_id(const ChangeDeclaration& declaration) {
    // Asking a schema 2 declaration is a caller's mistake, so it is an invariant failure and not a
    // Result. The reference points into the declaration and lasts only as long as that does.
    if (!declaration.base_inventory_id) invariant("base_inventory_id is only available on imagefolder declarations");
    return *declaration.base_inventory_id;
}

const std::string& base_state_id(const ChangeDeclaration& declaration) {
    // Set on schema 2 alone; a valid schema 1 declaration has a base inventory instead, so callers
    // must know the schema first.
    if (!declaration.base_state_id) invariant("validated declarations contain a base state identity");
    return *declaration.base_state_id;
}

// ---------------------------------------------------------------- changesets

namespace {

Result<DatasetChangeset> identified(DatasetChangeset c) {
    TRY(c.validate_fields());
    c.changeset_id = c.compute_id();
    return c;
}

bool is_empty(const ChangesetSummary& s) {
    // All four zero; a sum could wrap to zero.
    return s.added == 0 && s.removed == 0 && s.replaced == 0 && s.moved == 0;
}

bool is_empty(const RecordChangesetSummary& s) {
    // Without a semantic diff the summary is never empty, whatever its counts. With one, a change
    // in bytes alone still counts as a change.
    return s.semantic_diff_available && s.added == 0 && s.removed == 0 && s.modified == 0 && s.moved == 0 &&
           s.unchanged == 0 && !s.byte_only_changed;
}

}  // namespace

Result<DatasetChangeset> DatasetChangeset::create(std::string change_id, std::string dataset_id, std::string adapter,
                                                  std::string base_revision_id, std::string base_inventory_id,
                                                  std::string candidate_inventory_id, ChangesetSummary summary,
                                                  std::string coverage) {
    DatasetChangeset c;
    // Coverage picks the algorithm, so callers cannot pair them wrongly; validate_fields checks
    // the same pairs for records read from JSON. The comparison has to come before coverage is
    // moved into the record.
    if (coverage == kSupportedMediaCoverage)
        c.diff_algorithm = kImageFolderAlgorithm;
    else if (coverage == kAllFilesCoverage)
        c.diff_algorithm = kDatasetFilesAlgorithm;
    else
        return make_error("unsupported changeset coverage " + coverage);
    c.schema_version = 1;
    c.change_id = std::move(change_id);
    c.dataset_id = std::move(dataset_id);
    c.adapter = std::move(adapter);
    c.base_revision_id = std::move(base_revision_id);
    c.base_inventory_id = std::move(base_inventory_id);
    c.candidate_inventory_id = std::move(candidate_inventory_id);
    c.summary = summary;
    c.coverage = std::move(coverage);
    return identified(std::move(c));
}

Result<DatasetChangeset> DatasetChangeset::create_record(std::string change_id, std::string dataset_id,
                                                         std::string base_revision_id, std::string base_state_id,
                                                         std::string candidate_state_id,
                                                         RecordChangesetSummary record_summary) {
    DatasetChangeset c;
    c.schema_version = 2;
    c.change_id = std::move(change_id);
    c.dataset_id = std::move(dataset_id);
    // Adapter, algorithm and coverage are fixed for this form, so a caller gives only identities
    // and counts.
    c.adapter = kJsonlAdapter;
    c.diff_algorithm = kJsonlRecordsAlgorithm;
    c.base_revision_id = std::move(base_revision_id);
    c.base_state_id = std::move(base_state_id);
    c.candidate_state_id = std::move(candidate_state_id);
    c.record_summary = record_summary;
    c.coverage = kRecordsCoverage;
    return identified(std::move(c));
}

Status DatasetChangeset::validate_fields() const {
    TRY(validate_content_id(change_id, core::kChangeDeclarationV1.prefix, "change_id"));
    TRY(validate_content_id(dataset_id, core::kDataset.prefix, "dataset_id"));
    TRY(validate_content_id(base_revision_id, core::kRevisionV1.prefix, "base_revision_id"));
    switch (schema_version) {
        case 1: {
            // Two pairs are valid. A changeset with kAllFilesCoverage and kImageFolderAlgorithm,
            // for example, makes described false and is refused.
            const bool described = (coverage == kSupportedMediaCoverage && diff_algorithm == kImageFolderAlgorithm) ||
                                   (coverage == kAllFilesCoverage && diff_algorithm == kDatasetFilesAlgorithm);
            if (!described || adapter != kImageFolderAdapter || base_state_id || candidate_state_id || record_summary)
                return make_error("schema-1 changeset descriptor is invalid");
            if (!base_inventory_id) return make_error("schema-1 changeset is missing base_inventory_id");
            TRY(validate_content_id(*base_inventory_id, core::kInventoryV1.prefix, "base_inventory_id"));
            if (!candidate_inventory_id) return make_error("schema-1 changeset is missing candidate_inventory_id");
            TRY(validate_content_id(*candidate_inventory_id, core::kInventoryV1.prefix, "candidate_inventory_id"));
            if (!summary) return make_error("schema-1 changeset is missing summary");
            // Validation runs on creation as well as on reading, so create with a summary of four
            // zeros returns this error and not an empty changeset. Callers have to handle the case
            // of no changes themselves.
            if (is_empty(*summary)) return make_error("changeset cannot be empty");
            return {};
        }
        case 2:
            // The mirror of schema 1: inventory identities and summary must be unset, so the
            // accessors for the other form fail on these records.
            if (adapter != kJsonlAdapter || diff_algorithm != kJsonlRecordsAlgorithm || coverage != kRecordsCoverage ||
                base_inventory_id || candidate_inventory_id || summary)
                return make_error("schema-2 changeset descriptor is invalid");
            if (!base_state_id) return make_error("schema-2 changeset is missing base_state_id");
            TRY(validate_content_id(*base_state_id, core::kRecordState.prefix, "base_state_id"));
            if (!candidate_state_id) return make_error("schema-2 changeset is missing candidate_state_id");
            TRY(validate_content_id(*candidate_state_id, core::kRecordState.prefix, "candidate_state_id"));
            if (!record_summary) return make_error("schema-2 changeset is missing record_summary");
            if (is_empty(*record_summary)) return make_error("record changeset cannot be empty");
            return {};
        default:
            return make_error("unsupported changeset schema " + std::to_string(schema_version));
    }
}

std::string DatasetChangeset::compute_id() const {
    switch (schema_version) {
        case 1:
            // Each schema hashes under its own identity kind.
            return payload_id(*this, core::kChangesetV1);
        case 2:
            return payload_id(*this, core::kChangesetV2);
        default:
            invariant("validated changeset schema");
    }
}

Result<std::string> DatasetChangeset::to_json() const { return stored_form(*this); }

Result<DatasetChangeset> DatasetChangeset::from_json(std::string_view text) {
    return read_stored<DatasetChangeset>(text, "invalid dataset changeset JSON",
                                         "changeset_id does not match changeset content");
}

json::Value DatasetChangeset::to_value() const { return json::to_value(*this); }

const std::string& base_inventory_id(const DatasetChangeset& changeset) {
    if (!changeset.base_inventory_id) invariant("base_inventory_id is only available on imagefolder changesets");
    return *changeset.base_inventory_id;
}

const std::string& candidate_inventory_id(const DatasetChangeset& changeset) {
    if (!changeset.candidate_inventory_id)
        invariant("candidate_inventory_id is only available on imagefolder changesets");
    return *changeset.candidate_inventory_id;
}

const ChangesetSummary& summary(const DatasetChangeset& changeset) {
    // Schema 2 keeps its counts in record_summary, so this fails for those changesets even though
    // they do have counts.
    if (!changeset.summary) invariant("summary is only available on imagefolder changesets");
    return *changeset.summary;
}

const std::string& base_state_id(const DatasetChangeset& changeset) {
    // Set on schema 2 alone: a valid schema 1 changeset has no state identity, so callers must
    // know the schema first.
    if (!changeset.base_state_id) invariant("validated changesets contain a base state identity");
    return *changeset.base_state_id;
}

const std::string& candidate_state_id(const DatasetChangeset& changeset) {
    // Holds under the same condition as base_state_id, as validation requires both in schema 2 and
    // refuses either in schema 1.
    if (!changeset.candidate_state_id) invariant("validated changesets contain a candidate state identity");
    return *changeset.candidate_state_id;
}

}  // namespace vostrel_core::store
