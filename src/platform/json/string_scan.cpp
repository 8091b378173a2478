/*
 * Finds where a plain run of string text ends and whether it is well-formed UTF-8, using the
 * kernel the caller picks.
 */
#include "platform/json/string_scan.hpp"

#include "platform/utf8_simd.hpp"

namespace vostrel_core::json::detail {

std::size_t checked_run_end(std::string_view text, std::size_t from, bool& valid, utf8::detail::Kernel kernel) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + from;
    // `from` must not exceed text.size(), or this subtraction wraps.
    const std::size_t n = text.size() - from;
    bool run_valid = true;
    std::size_t end = from;
    switch (kernel) {
        case utf8::detail::Kernel::avx2:
            end = from + utf8::detail::checked_run_avx2(p, n, &run_valid);
            break;
        case utf8::detail::Kernel::ssse3:
            end = from + utf8::detail::checked_run_ssse3(p, n, &run_valid);
            break;
        case utf8::detail::Kernel::scalar: {
            bool high = false;
            end = plain_run_end(text, from, false, high);
            // A pure ASCII run skips the second pass; otherwise the valid prefix must cover the
            // whole run.
            run_valid = !high || utf8::detail::valid_prefix_length(text.substr(from, end - from), kernel) == end - from;
            break;
        }
    }
    // Only ever cleared, so one flag can gather the verdict over several runs.
    valid = valid && run_valid;
    return end;
}

}  // namespace vostrel_core::json::detail
