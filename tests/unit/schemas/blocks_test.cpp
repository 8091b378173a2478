/*
 * Pins the compact JSON text of the small schema fragments and of the strict object wrapper that
 * other schemas are built from.
 */
#include "schemas/blocks.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vostrel_core::schemas {
namespace {

TEST(Blocks, StrictObjectPrintsDialectFirstAndKeepsRequiredOrder) {
    EXPECT_EQ(json::to_compact(strict_object({}, json::Object{})),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
              R"("properties":{},"required":[],"type":"object"})");
    // The names are given in descending order on purpose: a sorted list would print a before b.
    EXPECT_EQ(json::to_compact(*strict_object({"b", "a"}, json::Object{}).find("required")), R"(["b","a"])");
    EXPECT_EQ(kDialect.size(), 44u);
}

TEST(Blocks, Fragments) {
    // The largest unsigned 64-bit value checks that bounds are printed as exact integers, since a
    // signed or floating-point path would change the digits. Equal bounds of 0 and 0 are allowed.
    const std::pair<json::Value, std::string_view> cases[] = {
        {nonempty_string(), R"({"minLength":1,"type":"string"})"},
        {bounded_integer(0, 0), R"({"maximum":0,"minimum":0,"type":"integer"})"},
        {bounded_integer(1, std::numeric_limits<std::uint64_t>::max()),
         R"({"maximum":18446744073709551615,"minimum":1,"type":"integer"})"},
        {content_id_schema("xform"), R"({"pattern":"^xform_[0-9a-f]{64}$","type":"string"})"},
        {json_scalar_schema(), R"({"type":["string","number","boolean","null"]})"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json::to_compact(value), text);
}

}  // namespace
}  // namespace vostrel_core::schemas
