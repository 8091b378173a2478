/*
 * Checks the catalog of artifact schemas: the list of names, lookup by name, the envelope around
 * each document and a few facts inside particular documents. The name list drives the envelope
 * test, so a newly listed schema is covered there without further edits. The last test ties the
 * example plan and the example receipt together by their shared values.
 */
#include "schemas/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "schemas/transform_examples.hpp"

namespace vostrel_core::schemas {
namespace {

TEST(SchemaCatalog, NamesInByteOrder) {
    const std::vector<std::string_view> names = artifact_schema_names();
    // Adding or removing a schema means changing this count, and the first and last names below if
    // the ends move.
    ASSERT_EQ(names.size(), 11u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "jsonl-field-patch");
    EXPECT_EQ(names.back(), "transform-receipt");
}

TEST(SchemaCatalog, LookupIsExact) {
    // Near misses in case, separator, trailing space and prefix, plus the empty name: none may be
    // matched loosely.
    for (std::string_view miss : {"TRANSFORM-PLAN", "transform_plan", "transform-plan ", "", "transform"})
        EXPECT_FALSE(artifact_schema(miss)) << '"' << miss << '"';
}

TEST(SchemaCatalog, EveryDocumentHasTheEnvelopeAndIsRebuiltEqual) {
    for (std::string_view name : artifact_schema_names()) {
        std::optional<json::Value> doc = artifact_schema(name);
        ASSERT_TRUE(doc) << name;
        const json::Object& members = doc->as_object();
        EXPECT_EQ(members.size(), 5u) << name;
        EXPECT_EQ(doc->find("name")->as_string(), name);
        EXPECT_EQ(doc->find("schema_version")->as_i64(), 1);
        EXPECT_EQ(doc->find("media_type")->as_string(), "application/json");
        EXPECT_TRUE(doc->find("schema")->is_object()) << name;
        // A second lookup builds the document again, so equal text shows that the result does not
        // depend on earlier calls.
        EXPECT_EQ(json::to_compact(*doc), json::to_compact(*artifact_schema(name))) << name;
        // Of the five members, `example` comes first in byte order, so this prefix also shows that
        // members print sorted.
        EXPECT_TRUE(json::to_compact(*doc).starts_with(R"({"example":)")) << name;
    }
}

// An agent that trusts the schema gets what the policy reader applies.
TEST(SchemaCatalog, PolicyRuleDefaultsMatchTheReader) {
    json::Value doc = *artifact_schema("jsonl-quality-policy");
    // The rule for one field sits under additionalProperties, because the keys of `fields` are the
    // user's own column names.
    const json::Value& rule = *doc.find("schema")->find("properties")->find("fields")->find("additionalProperties");
    EXPECT_EQ(json::to_compact(*rule.find("properties")->find("nullable")), R"({"default":false,"type":"boolean"})");
    EXPECT_EQ(json::to_compact(*rule.find("properties")->find("required")), R"({"default":false,"type":"boolean"})");
    EXPECT_TRUE(rule.find("$schema"));
    EXPECT_EQ(rule.find("allOf")->as_array().size(), 8u);
}

TEST(SchemaCatalog, TransformReceiptExampleBelongsToThePlanExample) {
    TransformExamples examples = transform_examples();
    // These values are copied from plan to receipt. If one example is edited alone, the pair no
    // longer describes a single transform.
    for (std::string_view key :
         {"plan_id", "sql_content_id", "parameter_content_id", "provider", "provider_id", "id_field", "output_path"})
        EXPECT_EQ(*examples.receipt.find(key), *examples.plan.find(key)) << key;
    EXPECT_EQ(json::to_compact(*examples.receipt.find("source_aliases")), R"(["source"])");
    EXPECT_EQ(examples.plan.find("provider_id")->as_string(),
              examples.plan.find("provider")->find("provider_id")->as_string());
    EXPECT_EQ(json::to_compact(transform_examples().plan), json::to_compact(examples.plan));
}

}  // namespace
}  // namespace vostrel_core::schemas
