// What a plan would do to its delivery output: nothing there (safe), replace
// this intent's committed delivery (dangerous), or anything else (fatal).
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "run/plan.hpp"

namespace vostrel_core::run {

// Fails only when the run root cannot be made canonical.
Result<RunAuthorizationDecision> classify_run_output(const fs::Path& root, const fs::Path& output,
                                                     std::string_view intent_id);

// The output directory holds the control plane's committed delivery of this
// intent: marker, receipt copy and state receipt byte-identical and valid.
bool is_committed_vostrel_delivery(const fs::Path& target, const fs::Path& canonical_root, std::string_view intent_id);

}  // namespace vostrel_core::run
