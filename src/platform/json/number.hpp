// Number texts: the float formatter and exact integer readings of JSON
// number text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel_core::json {

// Shortest decimal text that reads back to the same double. Plain notation
// when the decimal point position p (value = 0.d1d2...dn * 10^p) lies in
// -4..16, whole numbers keeping ".0" (0.0, -0.0, 1.0, 0.00001,
// 1000000000000000.0); otherwise d1[.rest]e<p-1> (1e16, 1.25e20, 4e-6).
// Non-finite values have no JSON text: the result is empty and the caller
// decides (the writer writes null for them).
// With ExponentSign::always a positive exponent carries "+" (1e+16).
enum class ExponentSign { when_negative, always };
std::optional<std::string> format_double(double value, ExponentSign sign = ExponentSign::when_negative);

// True when the text is one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view text);

// True when the number text has neither fraction nor exponent.
bool is_integer_text(std::string_view text);

// Exact readings of a number text: set only when the text is an integer
// without fraction or exponent whose value fits the type.
std::optional<std::int64_t> number_as_i64(std::string_view text);
std::optional<std::uint64_t> number_as_u64(std::string_view text);

// The nearest double, or empty when the magnitude overflows to infinity.
std::optional<double> number_as_double(std::string_view text);

}  // namespace vostrel_core::json
