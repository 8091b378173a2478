/*
 * Makes the example plan and receipt through the factories of the transform types instead of
 * writing the JSON by hand, so a rule that a factory enforces also applies to the examples. The
 * values depend on each other in order: column and provider, then source, then plan, and finally
 * the receipt, which is created from the plan. A factory failure prints its message and aborts the
 * process.
 */
#include "schemas/transform_examples.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/version.hpp"
#include "schemas/blocks.hpp"
#include "transform/plan.hpp"
#include "transform/receipt.hpp"
#include "transform/records.hpp"

namespace vostrel_core::schemas {
namespace {

// The fixed inputs cannot fail; a failure is a defect of the build.
template <class T>
T expect(Result<T> made, const char* message) {
    if (!made.ok()) {
        std::fprintf(stderr, "%s: %s\n", message, made.error().render().c_str());
        std::abort();
    }
    // Moves the value out of the by-value parameter, so types that are costly to copy pass through
    // cheaply.
    return std::move(made).value();
}

}  // namespace

TransformExamples transform_examples() {
    using namespace transform;
    TransformField column = expect(TransformField::make("id", "string", false), "example field should be valid");
    TransformProviderIdentity provider =
        expect(TransformProviderIdentity::create(core::kToolVersion, "1.5.6", "CPython", "3.12.0"),
               "example provider should be valid");
    const std::vector<TransformField> schema{column};
    // One ID serves as both the plan's expected output and the receipt's evidence.
    const std::string output_content_id = placeholder_id("prepared");
    TransformSource source =
        expect(TransformSource::create("source", "/workspace/source.csv", TransformSourceFormat::csv, 10, 1,
                                       placeholder_id("source", '1')),
               "example source should be valid");
    // The expected output is 1 row, 11 bytes and 1 unique ID.
    TransformPlan plan = expect(TransformPlan::create({source}, "SELECT id FROM source ORDER BY id", {}, "id",
                                                      "/workspace/prepared.jsonl", provider, TransformLimits{},
                                                      TransformExpectedOutput{schema, 1, 11, 1, output_content_id}),
                                "example plan should be valid");
    // The evidence repeats the plan's output path, output ID, schema and the counts 1, 11 and 1,
    // though in a different member order. A change to the expected output above must be repeated
    // here to keep the pair consistent.
    TransformReceipt receipt =
        expect(TransformReceipt::create(
                   plan, TransformExecutionEvidence{"/workspace/prepared.jsonl", output_content_id, schema, 1, 11, 1}),
               "example receipt should be valid");
    return TransformExamples{plan.to_value(), receipt.to_value()};
}

}  // namespace vostrel_core::schemas
