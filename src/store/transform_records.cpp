#include "store/transform_records.hpp"

namespace vostrel_core::store {

std::string TransformProviderIdentity::to_compact() const { return json::encode_compact(*this); }

std::string TransformProviderIdentity::to_pretty() const { return json::encode_pretty(*this); }

json::Value TransformProviderIdentity::to_value() const { return json::to_value(*this); }

Result<TransformProviderIdentity> TransformProviderIdentity::from_json(std::string_view text) {
    return json::decode<TransformProviderIdentity>(text);
}

}  // namespace vostrel_core::store
