// Values the run tests share: a provider identity for run plans, and the run
// control error a failure carries.
#pragma once

#include "platform/error.hpp"
#include "run/errors.hpp"
#include "store/transform_records.hpp"

namespace vostrel_core::testing {

inline store::TransformProviderIdentity provider() {
    return *store::TransformProviderIdentity::create("0.9.0", "1.1.0", "CPython", "3.11.2");
}

inline const run::RunControlError* control(const Error& e) { return e.find<run::RunControlError>(); }
inline const run::RunControlError* control(const Status& s) {
    return s.ok() ? nullptr : s.error().find<run::RunControlError>();
}

}  // namespace vostrel_core::testing
