// Identity payloads of run control: compact records in declared order,
// hashed through a sink.
#pragma once

#include <string>

#include "core/identity.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::run {

template <class T>
std::string payload_identity(const core::IdentityKind& kind, const T& payload) {
    core::ContentIdHasher hasher(kind);
    json::UpdateSink sink(hasher);
    json::encode(sink, payload, json::Layout::compact);
    return hasher.content_id();
}

}  // namespace vostrel_core::run
