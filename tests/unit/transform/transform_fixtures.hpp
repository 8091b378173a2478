// Small valid transform records for the tests of plans and receipts.
#pragma once

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "sample_ids.hpp"
#include "transform/plan.hpp"
#include "transform/receipt.hpp"

namespace vostrel_core::testing {

// Only the DuckDB version can vary, so two samples with different arguments differ in that field
// alone.
inline transform::TransformProviderIdentity sample_provider(std::string duckdb_version = "1.1.3") {
    return *transform::TransformProviderIdentity::create("0.9.0", std::move(duckdb_version), "CPython", "3.12.1");
}

// Size and content identity are the same for every alias; only alias and path tell two samples
// with equal rows apart. The alias is copied, not moved, because the path expression after it
// still reads it.
inline transform::TransformSource sample_source(std::string alias, std::uint64_t rows = 3) {
    return transform::TransformSource{alias, "/data/" + alias + ".csv", transform::TransformSourceFormat::csv, 120,
                                      rows,  sample_id("source", 'a')};
}

// The columns match the `SELECT id, name` of sample_plan; change them together.
inline transform::TransformExpectedOutput sample_expected() {
    return transform::TransformExpectedOutput{
        {{"id", "integer", false}, {"name", "string", true}}, 3, 64, 3, sample_id("prepared", 'b')};
}

// The default supplies one value for the single `?` in the query. The result of create is
// dereferenced unchecked, so arguments must be ones it accepts.
inline transform::TransformPlan sample_plan(std::vector<json::Value> parameters = {json::Value::number_text("1")}) {
    return *transform::TransformPlan::create(
        {sample_source("events"), sample_source("users")}, "SELECT id, name FROM events WHERE id > ? ORDER BY id",
        std::move(parameters), "id", "/data/out.jsonl", sample_provider(), {}, sample_expected());
}

// Copied from the plan's own expectations, so the evidence agrees with the plan until a test
// alters a field.
inline transform::TransformExecutionEvidence evidence_of(const transform::TransformPlan& plan) {
    const auto& e = plan.expected;
    return {plan.output_path, e.output_content_id, e.schema, e.rows, e.bytes, e.unique_ids};
}

// The outermost message of a failure, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
    if (r.ok()) return "ok";
    return r.error().messages().front();
}

template <class T>
bool is_argument_error(const Result<T>& r) {
    // The ok() test comes first so that error() is read only on a failure. `template` is required
    // because the type of r depends on T.
    return !r.ok() && r.error().template is<core::InvalidArgumentError>();
}

}  // namespace vostrel_core::testing
