// "transform-plan" and "transform-receipt", with their shared properties.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"
#include "schemas/transform_examples.hpp"

namespace vostrel_core::schemas {
namespace {

// The protocol, implementation and policy versions are constants, so a provider with another value
// fails until this schema is changed. The library and interpreter versions are free non-empty
// strings and can move without a schema edit. provider_id appears here and again beside provider
// in the common properties, with the same prefix in both places.
json::Value provider_identity_schema() {
    return strict_object({"protocol", "protocol_version", "implementation", "implementation_version", "duckdb_version",
                          "python_implementation", "python_version", "serializer_version",
                          "source_loader_policy_version", "sql_policy_version", "provider_id"},
                         properties({
                             {"protocol", constant("vostrel.transform-provider.v1")},
                             {"protocol_version", constant(1)},
                             {"implementation", constant("vostrel-duckdb-python")},
                             {"implementation_version", nonempty_string()},
                             {"duckdb_version", nonempty_string()},
                             {"python_implementation", nonempty_string()},
                             {"python_version", nonempty_string()},
                             {"serializer_version", constant(1)},
                             {"source_loader_policy_version", constant(2)},
                             {"sql_policy_version", constant(1)},
                             {"provider_id", content_id_schema("provider")},
                         }));
}

// Gives the plan and receipt builders their own object to extend. Each call builds a new value, so
// what one builder sets cannot leak into the other.
json::Object common_properties_object() {
    json::Value common = transform_common_properties();
    // A non-object here would be a programming error in transform_common_properties, not bad
    // input, so the process stops instead of returning an error.
    if (!common.is_object()) {
        std::fputs("properties object\n", stderr);
        std::abort();
    }
    return std::move(common.as_object());
}

// Both bounds are mandatory arguments. Arrays without a lower bound, such as the plan's
// parameters, are written out by hand.
json::Value bounded_array(std::uint64_t min_items, std::uint64_t max_items, json::Value items) {
    return object({{"type", "array"}, {"minItems", min_items}, {"maxItems", max_items}, {"items", std::move(items)}});
}

}  // namespace

// Returns a bare map of property schemas, not a complete object schema. Its kind and
// schema_version are defaults for the builders to override: the plan replaces the version 1 with
// 2, while the receipt replaces the kind and keeps version 1. Changing a default therefore changes
// whichever document does not override it.
json::Value transform_common_properties() {
    return object({
        {"namespace", constant("vostrel")},
        {"kind", constant("transform_plan")},
        {"schema_version", constant(1)},
        {"sql_content_id", content_id_schema("sql")},
        {"parameter_content_id", content_id_schema("params")},
        {"id_field", nonempty_string()},
        {"output_path", nonempty_string()},
        {"provider", provider_identity_schema()},
        {"provider_id", content_id_schema("provider")},
    });
}

// Shared by expected.schema in the plan and schema in the receipt, so both describe output columns
// in the same terms. At least one column is needed, and the maximum of 256 equals the ceiling of
// limits.output_fields.
json::Value transform_fields_schema() {
    return bounded_array(
        1, 256,
        strict_object({"name", "value_type", "nullable"},
                      properties({
                          {"name", nonempty_string()},
                          {"value_type", one_of_names({"boolean", "integer", "unsigned_integer", "double", "string"})},
                          {"nullable", object({{"type", "boolean"}})},
                      })));
}

json::Value transform_plan_schema() {
    json::Object props = common_properties_object();
    props.set("kind", constant("transform_plan"));
    // Overrides the common version 1. Without this line the plan schema would demand the version
    // that the receipt uses.
    props.set("schema_version", constant(2));
    props.set("plan_id", content_id_schema("xform"));
    // The alias pattern allows a lowercase letter and up to 63 more characters, 64 in total:
    // "orders_2024" passes and "2024_orders" does not. A source may have zero bytes and zero rows,
    // but the list must hold at least one source. The maximum of 16 equals the ceiling of
    // limits.inputs.
    props.set(
        "sources",
        bounded_array(1, 16,
                      strict_object({"alias", "path", "format", "bytes", "rows", "content_id"},
                                    properties({
                                        {"alias", object({{"type", "string"}, {"pattern", "^[a-z][a-z0-9_]{0,63}$"}})},
                                        {"path", nonempty_string()},
                                        {"format", one_of_names({"csv", "parquet", "jsonl"})},
                                        {"bytes", bounded_integer(0, 536870912)},
                                        {"rows", bounded_integer(0, 2000000)},
                                        {"content_id", nonempty_string()},
                                    }))));
    // JSON Schema counts maxLength in characters, whereas limits.sql_bytes is a number of bytes;
    // the two measures agree for ASCII text.
    props.set("sql", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 65536}}));
    // There is no minItems, so a query without parameters has an empty array, in line with
    // limits.parameters starting at 0. Arrays and objects are not accepted as parameter values.
    props.set("parameters", object({{"type", "array"},
                                    {"maxItems", 256},
                                    {"items", object({{"type", names({"null", "boolean", "number", "string"})}})}}));
    // These ranges bound the limits that a plan may choose; they are not the limits themselves. A
    // plan can set output_rows to 100, but not to 0 or 2000001. The ceilings for inputs, source
    // bytes, source rows and parameters repeat maxima used in sources and parameters above, so a
    // raised maximum has to be changed in both places.
    props.set("limits",
              strict_object({"inputs", "source_bytes", "source_rows", "sql_bytes", "parameters", "parameter_bytes",
                             "output_rows", "output_bytes", "output_fields", "fetch_batch_rows", "duckdb_memory_bytes",
                             "provider_stdout_bytes", "provider_stderr_bytes", "wall_time_seconds"},
                            properties({
                                {"inputs", bounded_integer(1, 16)},
                                {"source_bytes", bounded_integer(1, 536870912)},
                                {"source_rows", bounded_integer(1, 2000000)},
                                {"sql_bytes", bounded_integer(1, 65536)},
                                {"parameters", bounded_integer(0, 256)},
                                {"parameter_bytes", bounded_integer(1, 65536)},
                                {"output_rows", bounded_integer(1, 2000000)},
                                {"output_bytes", bounded_integer(1, 536870912)},
                                {"output_fields", bounded_integer(1, 256)},
                                {"fetch_batch_rows", bounded_integer(1, 65536)},
                                {"duckdb_memory_bytes", bounded_integer(1, 536870912)},
                                {"provider_stdout_bytes", bounded_integer(1, 1048576)},
                                {"provider_stderr_bytes", bounded_integer(1, 1048576)},
                                {"wall_time_seconds", bounded_integer(1, 900)},
                            })));
    // Zero rows, bytes and unique IDs are valid expectations, so a query with an empty result can
    // be planned, although limits.output_rows must be at least 1. The schema checks each number by
    // itself and does not compare rows with unique_ids or with the plan's limits.
    props.set("expected", strict_object({"schema", "rows", "bytes", "unique_ids", "output_content_id"},
                                        properties({
                                            {"schema", transform_fields_schema()},
                                            {"rows", bounded_integer(0, 2000000)},
                                            {"bytes", bounded_integer(0, 536870912)},
                                            {"unique_ids", bounded_integer(0, 2000000)},
                                            {"output_content_id", content_id_schema("prepared")},
                                        })));
    // The names cover the nine common properties and the six set above, so no plan member is
    // optional. A property added to the common set must be listed here and in the receipt to be
    // required in both.
    return strict_object(
        {"namespace", "kind", "schema_version", "plan_id", "sources", "sql", "sql_content_id", "parameters",
         "parameter_content_id", "id_field", "output_path", "provider", "provider_id", "limits", "expected"},
        std::move(props));
}

json::Value transform_receipt_schema() {
    json::Object props = common_properties_object();
    // Replaces the common kind, which is that of the plan. schema_version is not set here, so the
    // receipt stays at version 1.
    props.set("kind", constant("transform_receipt"));
    props.set("receipt_id", content_id_schema("xformed"));
    // Uses the same "xform" prefix as the plan's own plan_id, so the plan's ID can be carried over
    // unchanged. The receipt's own ID has the prefix "xformed", and the two are not
    // interchangeable.
    props.set("plan_id", content_id_schema("xform"));
    // Aliases are plain strings here; the pattern is applied in the plan. Both source arrays hold
    // 1 to 16 entries, but the schema does not compare their lengths.
    props.set("source_aliases", bounded_array(1, 16, object({{"type", "string"}})));
    props.set("source_content_ids", bounded_array(1, 16, nonempty_string()));
    props.set("output_content_id", content_id_schema("prepared"));
    props.set("schema", transform_fields_schema());
    // The ranges from here to unique_ids repeat those of the plan's expected block and should
    // change together with them, or a result that a plan allows could not be recorded.
    props.set("rows", bounded_integer(0, 2000000));
    props.set("bytes", bounded_integer(0, 536870912));
    props.set("unique_ids", bounded_integer(0, 2000000));
    return strict_object({"namespace", "kind", "schema_version", "receipt_id", "plan_id", "source_aliases",
                          "source_content_ids", "sql_content_id", "parameter_content_id", "provider", "provider_id",
                          "id_field", "output_path", "output_content_id", "schema", "rows", "bytes", "unique_ids"},
                         std::move(props));
}

// Each artifact calls transform_examples and keeps one half of the pair. Both calls use the same
// fixed inputs, so the published plan and receipt belong together.
json::Value transform_plan_artifact() {
    return schema_document("transform-plan", transform_plan_schema(), transform_examples().plan);
}

json::Value transform_receipt_artifact() {
    return schema_document("transform-receipt", transform_receipt_schema(), transform_examples().receipt);
}

}  // namespace vostrel_core::schemas
