/*
 * Shapes argument errors: one method attaches a command to run next, the other converts one kind
 * of failed write.
 */
#include "core/errors.hpp"

#include "platform/fs/atomic.hpp"

namespace vostrel_core::core {

InvalidArgumentError InvalidArgumentError::with_remediation(std::string summary, std::string command,
                                                            std::vector<std::string> args) && {
    remediation = RemediationAction{std::move(summary), std::move(command), std::move(args)};
    return std::move(*this);
}

Status output_refusal_as_argument(Status written) {
    if (written.ok()) return written;
    // Only the refusal's own text is carried into the new error.
    if (const auto* refused = written.error().find<fs::OutputNotRegularError>())
        return raise(InvalidArgumentError(refused->text()));
    return written;
}

}  // namespace vostrel_core::core
