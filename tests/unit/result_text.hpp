// The text a test compares a result by: the error's rendered chain, or what
// stands for success ("ok" for error_of, nothing for message_of).
#pragma once

#include <string>

#include "platform/error.hpp"

namespace vostrel_core::testing {

inline std::string error_of(const Status& s) { return s.ok() ? "ok" : s.error().render(); }
template <class T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().render();
}

inline std::string message_of(const Status& s) { return s.ok() ? "" : s.error().render(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r.ok() ? "" : r.error().render();
}

}  // namespace vostrel_core::testing
