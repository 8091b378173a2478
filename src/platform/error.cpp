/*
 * Builds error chains and reads them back. The root cause is link 0 and each context is appended,
 * so the printing methods walk backwards to put the outermost message first, while os_errno()
 * walks forwards from the root.
 */
#include "platform/error.hpp"

#include <cstring>

namespace vostrel_core {

std::string os_error_description(int errno_value) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    // Copies the text while buf is still alive.
    return text ? std::string(text) : std::string("Unknown error");
}

Error Error::msg(std::string message) {
    Error e;
    e.links_.push_back(Link{std::move(message), nullptr, 0});
    return e;
}

Error Error::os(int errno_value) {
    Error e;
    e.links_.push_back(Link{os_error_description(errno_value) + " (os error " + std::to_string(errno_value) + ")",
                            nullptr, errno_value});
    return e;
}

Error Error::os(int errno_value, std::string description) {
    Error e;
    e.links_.push_back(Link{std::move(description), nullptr, errno_value});
    return e;
}

Error Error::context(std::string message) && {
    links_.push_back(Link{std::move(message), nullptr, 0});
    return std::move(*this);
}

// Copies the chain and moves the copy into the other overload, so the original stays unchanged.
Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

std::string Error::render() const {
    std::string out;
    // Root a with context b renders as "b: a".
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += it->message;
    }
    return out;
}

std::vector<std::string> Error::messages() const {
    std::vector<std::string> out;
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back(it->message);
    return out;
}

bool Error::has_os_error() const { return os_errno() != 0; }

int Error::os_errno() const {
    // Links without an errno hold 0 and are passed over.
    for (const auto& link : links_)
        if (link.os_errno != 0) return link.os_errno;
    return 0;
}

}  // namespace vostrel_core
