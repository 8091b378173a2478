// The example transform plan and the receipt that belongs to it.
#pragma once

#include "platform/json/value.hpp"

namespace vostrel_core::schemas {

struct TransformExamples {
    json::Value plan;     // as the plan serializer writes it
    json::Value receipt;  // as the receipt serializer writes it
};

TransformExamples transform_examples();

}  // namespace vostrel_core::schemas
