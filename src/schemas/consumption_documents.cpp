// "training-consumption-plan" and "training-consumption-receipt".
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

// The receipt uses this text both as the only value its schema allows and in its example, so the
// two cannot drift apart.
constexpr std::string_view kClaim = "all_verified_split_records_crossed_adapter_boundary_at_least_once";
constexpr std::string_view kRunId = "train-2026-10-06-001";
// Ends in the same text as kRunId; change both together so the examples stay consistent.
constexpr std::string_view kRunDir = "/workspace/runs/train-2026-10-06-001";

// Length limits count characters, so a run id has 1 to 256 of them.
json::Value run_id_schema() { return object({{"type", "string"}, {"minLength", 1}, {"maxLength", 256}}); }
// Used by both schemas, so a consumer added here is accepted in the plan and in the receipt alike.
json::Value consumer_schema() { return one_of_names({"python", "pytorch", "huggingface"}); }
// Zero is refused, so neither document can describe an empty split.
json::Value positive_integer() { return object({{"type", "integer"}, {"minimum", 1}}); }

}  // namespace

// Builds the schema first, then an example meant to satisfy it, and moves both into the shared
// envelope.
json::Value training_consumption_plan_artifact() {
    // The required list and the properties name the same fourteen members, and strict_object
    // forbids others. A new member therefore goes into both lists: in properties alone it would be
    // optional, in required alone no document could pass, because the name would be demanded and
    // forbidden at once. The source is only checked to be an object, and shards only to be an
    // array of 1 to 4096 entries; the members inside them are not constrained here.
    json::Value schema =
        with(strict_object({"namespace", "kind", "schema_version", "consumption_plan_id", "run_id", "consumer",
                            "manifest_path", "run_dir", "bundle_id", "source", "split", "records", "bytes", "shards"},
                           properties({
                               {"namespace", constant("vostrel")},
                               {"kind", constant("training_consumption_plan")},
                               {"schema_version", constant(1)},
                               {"consumption_plan_id", content_id_schema("consume")},
                               {"run_id", run_id_schema()},
                               {"consumer", consumer_schema()},
                               {"manifest_path", nonempty_string()},
                               {"run_dir", nonempty_string()},
                               {"bundle_id", content_id_schema("bundle")},
                               {"source", object({{"type", "object"}})},
                               {"split", nonempty_string()},
                               {"records", positive_integer()},
                               {"bytes", positive_integer()},
                               {"shards", object({{"type", "array"}, {"minItems", 1}, {"maxItems", 4096}})},
                           })),
             "title", "Vostrel training consumption plan");
    // One shard carries the whole example, so its 2 records and 42 bytes equal the totals given in
    // the plan below.
    json::Array shards;
    shards.push_back(object({{"relative_path", "train/part-00000.jsonl"},
                             {"split", "train"},
                             {"index", 0},
                             {"records", 2},
                             {"bytes", 42},
                             {"shard_id", placeholder_id("shard")}}));
    // The identities are placeholders of the right form, a prefix and 64 zeros, and are not
    // computed from the other members. Each prefix must agree with the one in the schema above,
    // such as "consume" for the plan id, or the example would fail its own pattern.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "training_consumption_plan"},
        {"schema_version", 1},
        {"consumption_plan_id", placeholder_id("consume")},
        {"run_id", kRunId},
        {"consumer", "pytorch"},
        {"manifest_path", "/workspace/bundle/vostrel.bundle.json"},
        {"run_dir", kRunDir},
        {"bundle_id", placeholder_id("bundle")},
        {"source", object({{"dataset_id", placeholder_id("ds")},
                           {"revision_id", placeholder_id("rev")},
                           {"state_id", placeholder_id("recordstate")},
                           {"dataset_content_id", placeholder_id("records")},
                           {"id_field", "id"},
                           {"assurance", "structural"}})},
        {"split", "train"},
        {"records", 2},
        {"bytes", 42},
        {"shards", json::Value(std::move(shards))},
    });
    return schema_document("training-consumption-plan", std::move(schema), std::move(example));
}

// Follows the same steps as the plan. The receipt repeats the plan's id, run, consumer, bundle,
// split and record count beside its own id, and adds the claim.
json::Value training_consumption_receipt_artifact() {
    // Again every property is also required. Unlike in the plan, shards is a count here and not an
    // array, and plan is a non-empty string rather than an embedded document. The claim is a
    // constant, so a receipt with any other wording does not validate.
    json::Value schema = with(
        strict_object({"namespace", "kind", "schema_version", "consumption_receipt_id", "consumption_plan_id", "run_id",
                       "consumer", "bundle_id", "split", "records", "shards", "claim", "plan", "run_dir"},
                      properties({
                          {"namespace", constant("vostrel")},
                          {"kind", constant("training_consumption_receipt")},
                          {"schema_version", constant(1)},
                          {"consumption_receipt_id", content_id_schema("consumed")},
                          {"consumption_plan_id", content_id_schema("consume")},
                          {"run_id", run_id_schema()},
                          {"consumer", consumer_schema()},
                          {"bundle_id", content_id_schema("bundle")},
                          {"split", nonempty_string()},
                          {"records", positive_integer()},
                          {"shards", positive_integer()},
                          {"claim", constant(kClaim)},
                          {"plan", nonempty_string()},
                          {"run_dir", nonempty_string()},
                      })),
        "title", "Vostrel training consumption receipt");
    // Describes the same run as the plan example: the run id, the consumer, the zero-filled plan
    // and bundle ids and the 2 records agree, and the count of 1 matches its single shard. Change
    // the two examples together.
    json::Value example = object({
        {"namespace", "vostrel"},
        {"kind", "training_consumption_receipt"},
        {"schema_version", 1},
        {"consumption_receipt_id", placeholder_id("consumed")},
        {"consumption_plan_id", placeholder_id("consume")},
        {"run_id", kRunId},
        {"consumer", "pytorch"},
        {"bundle_id", placeholder_id("bundle")},
        {"split", "train"},
        {"records", 2},
        {"shards", 1},
        {"claim", kClaim},
        {"plan", "/workspace/artifacts/train.consume.json"},
        {"run_dir", kRunDir},
    });
    // The name given here must equal the name of this builder's row in the catalogue, since lookup
    // goes by the row and never compares it with the document.
    return schema_document("training-consumption-receipt", std::move(schema), std::move(example));
}

}  // namespace vostrel_core::schemas
