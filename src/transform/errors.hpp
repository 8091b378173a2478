// Markers of SQL transforms: the provider process, output verification and
// the plan/apply workflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"

namespace vostrel_core::transform {

// The provider's own error response.
class TransformProviderExecutionError final : public Marker {
public:
    TransformProviderExecutionError(std::string code, std::string message, std::string remediation,
                                    std::optional<core::TransformLimitDetails> limit_details = std::nullopt)
        : code(std::move(code)),
          message(std::move(message)),
          remediation(std::move(remediation)),
          limit_details(std::move(limit_details)) {}

    // Shows the message alone; code, remediation and limit details have to be taken from the
    // members.
    std::string text() const override { return message; }

    std::string code;
    std::string message;
    std::string remediation;
    std::optional<core::TransformLimitDetails> limit_details;
};

// The provider ran past its wall-time limit.
class TransformProviderTimeoutError final : public Marker {
public:
    TransformProviderTimeoutError(std::uint64_t seconds, std::uint32_t nanoseconds)
        : seconds(seconds), nanoseconds(nanoseconds) {}

    // Writes the limit as decimal seconds without trailing zeros: 5 seconds and 250000000
    // nanoseconds give "5.25 seconds", and 5 with 0 gives "5 seconds".
    std::string text() const override {
        std::string out = "transform provider execution exceeded limit " + std::to_string(seconds);
        if (nanoseconds != 0) {
            std::string frac = std::to_string(nanoseconds);
            // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and is
            // trimmed to "005", where the bare digits would read as half a second. The nanoseconds
            // must be below one second, and being nonzero they leave a digit that stops the
            // trimming.
            frac.insert(0, 9 - frac.size(), '0');
            while (frac.back() == '0') frac.pop_back();
            out += "." + frac;
        }
        return out + " seconds";
    }

    // The limit in milliseconds, saturating.
    std::uint64_t limit_milliseconds() const {
        constexpr std::uint64_t kMax = UINT64_MAX;
        // Rounds down: 2 seconds and 1500000 nanoseconds make 2001 milliseconds.
        const std::uint64_t sub = nanoseconds / 1'000'000;
        // Divides instead of multiplying so that the test cannot overflow itself; once it passes,
        // seconds * 1000 + sub fits in 64 bits.
        if (seconds > (kMax - sub) / 1000) return kMax;
        return seconds * 1000 + sub;
    }

    std::uint64_t seconds;
    std::uint32_t nanoseconds;
};

class TransformProviderProtocolError final : public Marker {
public:
    // Takes the bare reason, since text() puts the prefix in front.
    explicit TransformProviderProtocolError(std::string reason) : reason(std::move(reason)) {}
    std::string text() const override { return "transform provider protocol failed: " + reason; }
    std::string reason;
};

class TransformProviderUnavailableError final : public Marker {
public:
    std::string text() const override {
        return "the DuckDB provider is required to execute this plan; install with pip install "
               "'vostrel[duckdb]' and invoke the vostrel Python entrypoint";
    }
};

// The verification failure of a transform's candidate output.
enum class TransformOutputErrorKind { UnsupportedType, NonFinite, Schema, MalformedRow, IdIntegrity, OutputLimit };

// The kind lets a caller tell failures apart without parsing the message. The constructor does not
// tie limit_details to a kind, so test the optional itself before using it.
class TransformOutputError final : public Marker {
public:
    TransformOutputError(TransformOutputErrorKind kind, std::string message,
                         std::optional<core::TransformLimitDetails> limit_details = std::nullopt)
        : kind(kind), message(std::move(message)), limit_details(std::move(limit_details)) {}

    std::string text() const override { return message; }

    TransformOutputErrorKind kind;
    std::string message;
    std::optional<core::TransformLimitDetails> limit_details;
};

// Carries no identities, just the fixed text.
class TransformNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted transform plan identity does not match"; }
};

// Sources, provider or output drifted from the accepted plan.
class TransformDriftError final : public core::MessageMarker {
public:
    using core::MessageMarker::MessageMarker;
};

// An argument error with this message.
inline Error invalid(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

}  // namespace vostrel_core::transform
