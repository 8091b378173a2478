// Errors as values: a chain of context messages with optional typed markers.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vostrel_core {

// Base of every typed marker error. A marker sits somewhere in the chain and
// is found by type; its text is what the chain prints at its position,
// unless it classifies a link that keeps its own text.
class Marker {
public:
    virtual ~Marker() = default;
    virtual std::string text() const = 0;
};

// An error: messages from innermost (index 0) to outermost. Each link is a
// plain message, an operating-system error or a marker.
class Error {
public:
    struct Link {
        std::string message;                   // rendered text of this link
        std::shared_ptr<const Marker> marker;  // set for marker links
        int os_errno = 0;                      // non-zero for OS-error links
    };

    static Error msg(std::string message);
    // "No such file or directory (os error 2)".
    static Error os(int errno_value);
    // The current errno.
    static Error last_os() { return os(errno); }
    // An I/O failure found in the bytes read rather than reported by the
    // system (text that is not UTF-8): it counts as an operating-system
    // error of that errno but prints only the description.
    static Error os(int errno_value, std::string description);

    template <class M>
    static Error marker(M value) {
        static_assert(std::is_base_of_v<Marker, M>);
        auto ptr = std::make_shared<const M>(std::move(value));
        Error e;
        e.links_.push_back(Link{ptr->text(), ptr, 0});
        return e;
    }

    // Places the marker on the outermost link that holds none; the link
    // keeps its text and errno. For a marker that classifies a failure
    // rather than adding words to it. When every link holds one, the marker
    // is added as a link of its own text.
    template <class M>
    Error classified(M value) && {
        static_assert(std::is_base_of_v<Marker, M>);
        auto ptr = std::make_shared<const M>(std::move(value));
        for (auto it = links_.rbegin(); it != links_.rend(); ++it)
            if (!it->marker) {
                it->marker = std::move(ptr);
                return std::move(*this);
            }
        links_.push_back(Link{ptr->text(), ptr, 0});
        return std::move(*this);
    }

    // Adds an outer context message in front of the chain.
    Error context(std::string message) &&;
    Error context(std::string message) const&;

    // The chain joined outermost first with ": ".
    std::string render() const;
    // Messages outermost first.
    std::vector<std::string> messages() const;

    // The outermost marker of type M anywhere in the chain, or null.
    template <class M>
    const M* find() const {
        for (auto it = links_.rbegin(); it != links_.rend(); ++it)
            if (it->marker)
                if (auto* m = dynamic_cast<const M*>(it->marker.get())) return m;
        return nullptr;
    }
    template <class M>
    bool is() const {
        return find<M>() != nullptr;
    }

    // True when an operating-system error is anywhere in the chain.
    bool has_os_error() const;
    // The innermost operating-system errno, or 0.
    int os_errno() const;

    const std::vector<Link>& links() const { return links_; }
    // The innermost link's message (the root cause).
    const std::string& root_message() const { return links_.front().message; }

private:
    Error() = default;
    std::vector<Link> links_;
};

// The OS error description alone, as strerror gives it.
std::string os_error_description(int errno_value);

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    // Prefixes a context message on failure.
    Result context(std::string message) && {
        if (!ok()) return std::move(*this).error().context(std::move(message));
        return std::move(*this);
    }
    template <class F>
    Result with_context(F&& make_message) && {
        if (!ok()) return std::move(*this).error().context(make_message());
        return std::move(*this);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}

    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

    Result context(std::string message) && {
        if (!ok()) return std::move(*e_).context(std::move(message));
        return {};
    }
    template <class F>
    Result with_context(F&& make_message) && {
        if (!ok()) return std::move(*e_).context(make_message());
        return {};
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// Builds a plain-message error.
inline Error make_error(std::string message) { return Error::msg(std::move(message)); }

}  // namespace vostrel_core

// Unwraps a Result or returns its error from the enclosing function.
// Usage: auto x = TRY(f());  TRY(g());
#define TRY(...)                                                                      \
    ({                                                                                \
        auto&& vostrel_try_result_ = (__VA_ARGS__);                                   \
        if (!vostrel_try_result_.ok()) return std::move(vostrel_try_result_).error(); \
        std::move(vostrel_try_result_).value();                                       \
    })

// Like TRY, but adds a context message in front of the error.
#define TRY_CTX(expr, message)                                                                         \
    ({                                                                                                 \
        auto&& vostrel_try_result_ = (expr);                                                           \
        if (!vostrel_try_result_.ok()) return std::move(vostrel_try_result_).error().context(message); \
        std::move(vostrel_try_result_).value();                                                        \
    })
