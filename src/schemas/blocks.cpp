/*
 * Assembles JSON Schema fragments as plain JSON values. The small literal helpers at the top do
 * the building, and the typed fragments below them are written in terms of those. No state is
 * shared, so calls may come in any order.
 */
#include "schemas/blocks.hpp"

#include <utility>

namespace vostrel_core::schemas {

json::Object properties(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object out;
    // Elements of an initializer list are const, so the values are copied here, not moved.
    for (const auto& [key, value] : members) out.set(std::string(key), value);
    return out;
}

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    return json::Value(properties(members));
}

// Takes the schema by value and changes that copy; it must hold a JSON object.
json::Value with(json::Value schema, std::string_view key, json::Value value) {
    schema.as_object().set(std::string(key), std::move(value));
    return schema;
}

json::Value names(std::initializer_list<std::string_view> items) {
    json::Array out;
    out.reserve(items.size());
    for (std::string_view item : items) out.emplace_back(item);
    return json::Value(std::move(out));
}

json::Value constant(json::Value value) { return object({{"const", std::move(value)}}); }

json::Value one_of_names(std::initializer_list<std::string_view> items) { return object({{"enum", names(items)}}); }

json::Value strict_object(std::initializer_list<std::string_view> required, json::Object properties) {
    return object({{"$schema", kDialect},
                   {"type", "object"},
                   {"additionalProperties", false},
                   {"required", names(required)},
                   {"properties", json::Value(std::move(properties))}});
}

json::Value nonempty_string() { return object({{"type", "string"}, {"minLength", 1}}); }

// Both bounds are inclusive under JSON Schema.
json::Value bounded_integer(std::uint64_t minimum, std::uint64_t maximum) {
    return object({{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}});
}

// The prefix enters the regular expression unescaped, so it should hold no pattern characters.
json::Value content_id_schema(std::string_view prefix) {
    return object({{"type", "string"}, {"pattern", "^" + std::string(prefix) + "_[0-9a-f]{64}$"}});
}

json::Value json_scalar_schema() { return object({{"type", names({"string", "number", "boolean", "null"})}}); }

// With a digit from 0-9 or a-f the result matches content_id_schema for the same prefix, which
// lets examples satisfy their own schema.
std::string placeholder_id(std::string_view prefix, char digit) {
    return std::string(prefix) + "_" + std::string(64, digit);
}

}  // namespace vostrel_core::schemas
