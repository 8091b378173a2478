/*
 * Builds, checks and reloads the content-addressed plan of a SQL transform. Creation sorts the
 * sources, derives the SQL and parameter identities, validates the result and only then computes
 * the plan's own ID. Loading parses strictly, applies the same validation and recomputes that ID
 * to compare it with the stored one, so both ways in hold a plan to one set of invariants.
 * Validation leaves the plan ID alone, because creation runs it before there is one.
 */
#include "transform/plan.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "transform/artifact_file.hpp"
#include "transform/errors.hpp"
#include "transform/sql_policy.hpp"

namespace vostrel_core::transform {
namespace {

// The identity payload: every member but namespace, kind and plan_id.
constexpr auto plan_identity_fields() {
    using T = TransformPlan;
    // Adding, removing or renaming a member here changes the hashed bytes, and plans already
    // stored then fail the comparison in from_json. The namespace and kind can stay out because
    // validate_fields pins each to one value, and plan_id because it is the result of the hash.
    return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::sources>("sources"),
                        json::field<&T::sql>("sql"), json::field<&T::sql_content_id>("sql_content_id"),
                        json::field<&T::parameters>("parameters"),
                        json::field<&T::parameter_content_id>("parameter_content_id"),
                        json::field<&T::id_field>("id_field"), json::field<&T::output_path>("output_path"),
                        json::field<&T::provider>("provider"), json::field<&T::provider_id>("provider_id"),
                        json::field<&T::limits>("limits"), json::field<&T::expected>("expected"));
}
constexpr std::string_view kPlanIdentityName = "TransformPlanIdentity";
using PlanIdentityCodec = json::TableOf<TransformPlan, plan_identity_fields, kPlanIdentityName>;

// Compares before adding, since unsigned addition would wrap: with total at UINT64_MAX - 3, a
// value of 3 is added and 4 is refused. A refusal leaves total unchanged.
bool add_checked(std::uint64_t& total, std::uint64_t value) {
    if (value > UINT64_MAX - total) return false;
    total += value;
    return true;
}

}  // namespace

// Hashes the SQL bytes exactly as given, so a change in whitespace alone gives another identity.
std::string transform_sql_content_id(std::string_view sql) {
    return core::blake3_content_id(core::kTransformSqlV1, sql);
}

std::string transform_parameter_content_id(const std::vector<json::Value>& parameters) {
    return core::blake3_content_id(core::kTransformParametersV1, parameter_payload(parameters));
}

Result<TransformPlan> TransformPlan::create(std::vector<TransformSource> sources, std::string sql,
                                            std::vector<json::Value> parameters, std::string id_field,
                                            std::string output_path, TransformProviderIdentity provider,
                                            TransformLimits limits, TransformExpectedOutput expected) {
    // The order of the sources enters the plan ID, so sorting lets the same sources give the same
    // plan however the caller lists them: b, a becomes a, b. It also puts equal aliases side by
    // side, where validate_fields finds them.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const TransformSource& a, const TransformSource& b) { return a.alias < b.alias; });
    TransformPlan plan;
    plan.namespace_name = "vostrel";
    plan.kind = "transform_plan";
    plan.schema_version = 2;
    plan.sources = std::move(sources);
    // Each derived value is taken before its input is moved away; swapping these lines would hash
    // an emptied string.
    plan.sql_content_id = transform_sql_content_id(sql);
    plan.sql = std::move(sql);
    plan.parameter_content_id = transform_parameter_content_id(parameters);
    plan.parameters = std::move(parameters);
    plan.id_field = std::move(id_field);
    plan.output_path = std::move(output_path);
    plan.provider_id = provider.provider_id;
    plan.provider = std::move(provider);
    plan.limits = limits;
    plan.expected = std::move(expected);
    TRY(plan.validate_fields());
    plan.plan_id = plan.compute_id();
    return plan;
}

Status TransformPlan::validate_fields() const {
    if (namespace_name != "vostrel" || kind != "transform_plan" || schema_version != 2)
        return invalid("unsupported transform plan schema");
    // The limits are themselves bounded first, because the checks below use them as their bounds.
    if (!limits.within_protocol_v1()) return invalid("transform limits exceed protocol v1");
    TRY(provider.validate());
    if (provider_id != provider.provider_id) return invalid("transform provider binding is invalid");
    if (sources.empty() || sources.size() > limits.inputs) return invalid("transform input count is invalid");
    std::uint64_t total_bytes = 0;
    std::uint64_t total_rows = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        TRY(sources[i].validate());
        // Strictly ascending order covers duplicates and, for a plan read from JSON, which nobody
        // sorts on the way in, a wrong order too: a, b passes, while a, a and b, a fail.
        if (i > 0 && !(sources[i - 1].alias < sources[i].alias)) return invalid("transform aliases must be unique");
        if (!add_checked(total_bytes, sources[i].bytes)) return invalid("transform source bytes overflow");
        if (!add_checked(total_rows, sources[i].rows)) return invalid("transform source rows overflow");
    }
    if (total_bytes > limits.source_bytes || total_rows > limits.source_rows)
        return invalid("transform source limit exceeded");
    if (sql.empty() || sql.size() > limits.sql_bytes) return invalid("transform SQL size is invalid");
    const std::string sql_id = transform_sql_content_id(sql);
    const std::string payload = parameter_payload(parameters);
    if (parameters.size() > limits.parameters || payload.size() > limits.parameter_bytes)
        return invalid("transform parameters exceed limits");
    for (const json::Value& value : parameters)
        if (value.is_array() || value.is_object()) return invalid("transform parameters must be scalars");
    const std::string parameter_id = core::blake3_content_id(core::kTransformParametersV1, payload);
    if (sql_content_id != sql_id || parameter_content_id != parameter_id)
        return invalid("transform query identity is invalid");
    // As many unique IDs as rows means one ID per row: 10 rows with 9 IDs fail. Zero rows with
    // zero IDs pass, but the schema needs at least one field.
    const bool expected_ok = !id_field.empty() && !output_path.empty() && !expected.schema.empty() &&
                             expected.schema.size() <= limits.output_fields && expected.rows <= limits.output_rows &&
                             expected.bytes <= limits.output_bytes && expected.unique_ids == expected.rows &&
                             !expected.output_content_id.empty();
    if (!expected_ok) return invalid("transform expected output is invalid");
    return {};
}

std::string TransformPlan::compute_id() const {
    return core::blake3_content_id(core::kTransformPlanV2,
                                   json::encode_compact<TransformPlan, PlanIdentityCodec>(*this));
}

std::string TransformPlan::to_json() const { return json::encode_pretty(*this); }

json::Value TransformPlan::to_value() const { return json::to_value(*this); }

Result<TransformPlan> TransformPlan::from_json(std::string_view bytes) {
    TransformPlan plan = TRY(parse_strict_artifact<TransformPlan>(bytes, "transform plan"));
    TRY(plan.validate_fields());
    // This comparison ties the stored ID to the content: a plan file with only its id_field edited
    // can pass validation, but is refused here.
    if (plan.compute_id() != plan.plan_id) return invalid("transform plan identity is invalid");
    return plan;
}

Result<TransformPlan> TransformPlan::from_path(const std::filesystem::path& path) {
    return from_json(TRY(read_artifact_document(path, "transform plan")));
}

}  // namespace vostrel_core::transform
