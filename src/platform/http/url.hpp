// Absolute URLs through curl's URL API: parsing, origin comparison, and
// appending percent-encoded path segments and form-encoded query pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace vostrel_core::http {

class Url {
public:
    // An absolute URL of any scheme; the error is curl's reason.
    static Result<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Url& operator=(Url&& other) noexcept;
    ~Url();

    std::string text() const;
    std::string scheme() const;
    // Absent for URLs without an authority; IPv6 addresses keep their brackets.
    std::optional<std::string> host() const;
    // The explicit port, or the scheme's default one; absent when neither is known.
    std::optional<std::uint32_t> port() const;
    bool has_user_info() const;
    bool same_origin(const Url& other) const;

    // Drops one trailing empty path segment, then appends each piece as one
    // segment, percent-encoded so that '/', '?', '#' and '%' stay inside it.
    // A piece "." or ".." is refused rather than resolved away.
    Status append_path_segments(std::span<const std::string_view> pieces);
    // Appends name=value pairs, form-encoded, after any query already there.
    Status append_query(std::span<const std::pair<std::string_view, std::string_view>> pairs);

private:
    explicit Url(void* handle) : handle_(handle) {}
    std::optional<std::string> part(int which, unsigned flags = 0) const;
    void* handle_ = nullptr;  // CURLU*
};

// Everything but ALPHA, DIGIT and "-._~" as %XX.
std::string encode_path_segment(std::string_view piece);
// application/x-www-form-urlencoded: space as '+', ALPHA, DIGIT and "*-._" kept.
std::string form_encode(std::string_view text);

}  // namespace vostrel_core::http
