// Building blocks of the artifact schemas: fragments that recur across them.
// Each returns a new generic JSON value owned by the caller.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace vostrel_core::schemas {

inline constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// "$schema", "type" object, "additionalProperties" false, "required" and "properties".
json::Value strict_object(std::initializer_list<std::string_view> required, json::Object properties);
// {"type": "string", "minLength": 1}.
json::Value nonempty_string();
json::Value bounded_integer(std::uint64_t minimum, std::uint64_t maximum);
// {"type": "string", "pattern": "^<prefix>_[0-9a-f]{64}$"}.
json::Value content_id_schema(std::string_view prefix);
// {"type": ["string", "number", "boolean", "null"]}.
json::Value json_scalar_schema();

// Small literals for writing schemas down as data.
json::Value constant(json::Value value);                                  // {"const": value}
json::Value one_of_names(std::initializer_list<std::string_view> names);  // {"enum": [...]}
json::Value names(std::initializer_list<std::string_view> items);         // [...] of texts
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);
json::Object properties(std::initializer_list<std::pair<std::string_view, json::Value>> members);
// `schema` with one more member.
json::Value with(json::Value schema, std::string_view key, json::Value value);

// prefix, "_" and the digit 64 times: a well-formed identity of no content.
std::string placeholder_id(std::string_view prefix, char digit = '0');

}  // namespace vostrel_core::schemas
