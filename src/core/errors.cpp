#include "core/errors.hpp"

namespace vostrel_core::core {

InvalidArgumentError InvalidArgumentError::with_remediation(std::string summary, std::string command,
                                                            std::vector<std::string> args) && {
    remediation = RemediationAction{std::move(summary), std::move(command), std::move(args)};
    return std::move(*this);
}

}  // namespace vostrel_core::core
