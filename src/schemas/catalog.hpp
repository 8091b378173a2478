// The artifact schema catalogue: eleven documents, each a JSON Schema with a
// canonical example, built anew on every call.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace vostrel_core::schemas {

// The version of the document format, the same for all eleven.
inline constexpr std::int64_t kArtifactSchemaVersion = 1;

// The eleven names in catalogue order (ascending byte order).
std::vector<std::string_view> artifact_schema_names();

// The document of the row whose name equals `name` byte for byte.
std::optional<json::Value> artifact_schema(std::string_view name);

// The five-member envelope every document shares.
json::Value schema_document(std::string_view name, json::Value schema, json::Value example);

}  // namespace vostrel_core::schemas
