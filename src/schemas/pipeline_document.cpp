// "pipeline-config": the pipeline configuration the external control plane reads.
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"

namespace vostrel_core::schemas {
namespace {

// Refuses a leading "/", any backslash, and a segment that is "." or "..".
constexpr std::string_view kRelativePathPattern = R"(^(?!/)(?!.*\\)(?!.*(?:^|/)\.\.?(?:/|$)).+$)";

// The dot check needs the segment to end right after the dots, so "a/../b" and "./a" are refused
// while "a/..b" passes. The empty string fails both minLength and the final ".+".
json::Value relative_path() {
    return object({{"type", "string"},
                   {"minLength", 1},
                   {"pattern", kRelativePathPattern},
                   {"description", "Normalized relative path resolved from the pipeline config directory"}});
}

// JSON Schema patterns may match anywhere in a string, so each caller has to pass "^" and "$"
// itself; without them a valid fragment inside a longer text would be enough.
json::Value text_matching(std::string_view pattern) { return object({{"type", "string"}, {"pattern", pattern}}); }

// Sets no length bounds, so an empty array passes. That is what lets "consumption_plan" be
// required and yet empty.
json::Value array_of(json::Value items) { return object({{"type", "array"}, {"items", std::move(items)}}); }

}  // namespace

// Builds each section as a local value first, then moves it into the root object. A moved section
// must not be used again, so a section needed in two places has to be copied or built twice.
json::Value pipeline_config_schema() {
    // One leading letter or digit plus up to 127 further characters gives names of 1 to 128
    // characters.
    json::Value pipeline =
        strict_object({"name", "provider"}, properties({
                                                {"name", text_matching("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$")},
                                                {"provider", constant("duckdb")},
                                            }));
    json::Value target = strict_object({"dataset", "state", "mode"}, properties({
                                                                         {"dataset", relative_path()},
                                                                         {"state", relative_path()},
                                                                         {"mode", one_of_names({"create", "update"})},
                                                                     }));
    json::Value delivery = strict_object({"output"}, properties({{"output", relative_path()}}));
    // The alias starts with a lowercase letter and has at most 64 characters, one plus up to 63.
    // That form lets SQL name it as a plain table, as the example does with "events".
    json::Value input =
        strict_object({"alias", "path", "format"}, properties({
                                                       {"alias", text_matching("^[a-z][a-z0-9_]{0,63}$")},
                                                       {"path", relative_path()},
                                                       {"format", one_of_names({"csv", "parquet", "jsonl"})},
                                                   }));
    // maxLength counts characters, not bytes: 65,536 two-byte characters satisfy it but take
    // 131,072 bytes. The "x-vostrel-max-utf8-bytes" entry states the byte limit, which standard
    // validators do not enforce because they ignore keywords they do not know. The items of
    // "params" leave out "number", so 1.5 is refused while 1 is accepted.
    json::Value transform = strict_object(
        {"sql", "id_field"},
        properties({
            {"sql",
             object({{"type", "string"},
                     {"minLength", 1},
                     {"maxLength", 65536},
                     {"x-vostrel-max-utf8-bytes", 65536},
                     {"description", "Non-empty SQL limited to 65,536 UTF-8 bytes; the byte limit is authoritative"}})},
            {"id_field", nonempty_string()},
            {"params", object({{"type", "array"},
                               {"maxItems", 256},
                               {"items", object({{"type", names({"null", "boolean", "integer", "string"})}})},
                               {"default", json::Value::array()}})},
        }));
    // The policy is given either inline or as a file path, one key per alternative. The empty
    // schema under "inline" accepts any value, so the content of an inline policy is not
    // constrained at this level.
    json::Array policy_sources;
    policy_sources.push_back(strict_object({"inline"}, properties({{"inline", json::Value::object()}})));
    policy_sources.push_back(strict_object({"file"}, properties({{"file", relative_path()}})));
    // No name is required here, so an empty "validate" object is valid.
    json::Value validate = strict_object(
        {}, properties({{"quality_policy", object({{"oneOf", json::Value(std::move(policy_sources))}})}}));
    // The trailing underscore is needed because export is a C++ keyword. A split entry is a name,
    // "=" and a positive integer without leading zeros: "train=7" passes, "train=0" and "train=07"
    // do not. The default of 268435456 bytes is 256 * 1024 * 1024, or 256 MiB.
    json::Value export_ = strict_object(
        {"split"}, properties({
                       {"split", object({{"type", "array"},
                                         {"minItems", 1},
                                         {"items", text_matching("^[a-z][a-z0-9_]{0,63}=[1-9][0-9]*$")}})},
                       {"max_shard_records", object({{"type", "integer"}, {"minimum", 1}, {"default", 10000}})},
                       {"max_shard_bytes", object({{"type", "integer"}, {"minimum", 1}, {"default", 268435456}})},
                       {"seed", object({{"type", "string"}, {"minLength", 1}, {"default", "vostrel-v1"}})},
                   }));
    // The split name follows the same pattern as the part before "=" in an export split entry, so
    // the two patterns have to change together. Only "run_dir" may be left out.
    json::Value consumption = strict_object({"consumer", "split", "run_id"},
                                            properties({
                                                {"consumer", one_of_names({"python", "pytorch", "huggingface"})},
                                                {"split", text_matching("^[a-z][a-z0-9_]{0,63}$")},
                                                {"run_id", text_matching("^[A-Za-z0-9._:-]{1,128}$")},
                                                {"run_dir", relative_path()},
                                            }));
    // The section as a whole is optional, but once present it needs all three identifiers, each a
    // fixed prefix followed by exactly 64 lowercase hexadecimal digits.
    json::Value run = strict_object({"intent_id", "plan_id", "attempt_id"},
                                    properties({
                                        {"intent_id", text_matching("^intent_[0-9a-f]{64}$")},
                                        {"plan_id", text_matching("^plan_[0-9a-f]{64}$")},
                                        {"attempt_id", text_matching("^attempt_[0-9a-f]{64}$")},
                                    }));
    // "validate" and "run" are missing from the required names on purpose of being optional; a new
    // section must be added to both lists if configurations have to supply it.
    return strict_object(
        {"schema_version", "pipeline", "target", "delivery", "inputs", "transform", "export", "consumption_plan"},
        properties({
            {"schema_version", constant(1)},
            {"pipeline", std::move(pipeline)},
            {"target", std::move(target)},
            {"delivery", std::move(delivery)},
            {"inputs", object({{"type", "array"}, {"minItems", 1}, {"maxItems", 16}, {"items", std::move(input)}})},
            {"transform", std::move(transform)},
            {"validate", std::move(validate)},
            {"export", std::move(export_)},
            {"consumption_plan", array_of(std::move(consumption))},
            {"run", std::move(run)},
        }));
}

// The parts of the example refer to each other by name: the SQL reads from the input alias
// "events", "id_field" names the column the SQL outputs as "id", and the consumption entry uses
// the "train" split listed under "export". Renaming one of them means renaming its partner. The
// optional "run" section is left out.
json::Value pipeline_config_artifact() {
    json::Array inputs;
    inputs.push_back(object({{"alias", "events"}, {"path", "data/events.csv"}, {"format", "csv"}}));
    json::Array consumptions;
    consumptions.push_back(
        object({{"consumer", "pytorch"}, {"split", "train"}, {"run_id", "run-001"}, {"run_dir", "runs/run-001"}}));
    json::Value example = object({
        {"schema_version", 1},
        {"pipeline", object({{"name", "user-agg-train"}, {"provider", "duckdb"}})},
        {"target",
         object({{"dataset", "prepared/training.jsonl"}, {"state", "workspace/.vostrel"}, {"mode", "create"}})},
        {"delivery", object({{"output", "deliveries/user-agg-train"}})},
        {"inputs", json::Value(std::move(inputs))},
        {"transform", object({{"sql",
                               "SELECT user_id AS id, CAST(SUM(CAST(amount AS INTEGER)) AS VARCHAR) AS total "
                               "FROM events GROUP BY user_id ORDER BY id"},
                              {"id_field", "id"},
                              {"params", json::Value::array()}})},
        {"validate", object({{"quality_policy", object({{"inline", json::Value::object()}})}})},
        {"export", object({{"split", names({"train=7", "val=2", "test=1"})}})},
        {"consumption_plan", json::Value(std::move(consumptions))},
    });
    return schema_document("pipeline-config", pipeline_config_schema(), std::move(example));
}

}  // namespace vostrel_core::schemas
