// UTF-8 validation and conversion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel_core::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid(std::string_view bytes);

// Offset of the first invalid byte, or bytes.size() when all are valid.
// Long texts are checked a vector at a time, as wide as the CPU allows.
std::size_t valid_prefix_length(std::string_view bytes);

// "invalid utf-8 sequence from index N", N the first invalid byte.
std::string invalid_sequence_message(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);

// Double-quoted text with backslash escapes for '"', '\\' and control
// characters, for naming things in messages: "a\"b".
std::string quote(std::string_view text);

// Decodes one code point at bytes[pos] of valid UTF-8; advances pos.
char32_t decode_at(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 encoding of a code point.
void append(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Valid UTF-8 without its leading and trailing White_Space code points.
std::string_view trim_white_space(std::string_view bytes);

enum class CaseMapping { lower, upper };

// Full Unicode case mapping of valid UTF-8 without language tailoring
// (sharp s becomes SS; a final capital sigma becomes the final small sigma).
std::string map_case(std::string_view bytes, CaseMapping mapping);

namespace detail {

// The ways valid_prefix_length can check bytes: a sequence at a time, or
// with SSSE3 or AVX2 vectors.
enum class Kernel { scalar, ssse3, avx2 };

// Every kernel, narrowest first: the ones the unit tests force, and the only
// ones best_kernel() may answer.
inline constexpr Kernel kKernels[] = {Kernel::scalar, Kernel::ssse3, Kernel::avx2};
const char* kernel_name(Kernel kernel);

// The widest kernel the CPU runs.
Kernel best_kernel();

// The kernel that the checks which choose one take (valid_prefix_length of
// 64 bytes or more, is_valid, invalid_sequence_message, and the JSON
// reader's string runs): best_kernel() unless a test forced another.
Kernel active_kernel();
// Forces the kernel of those checks; a request for a kernel the CPU lacks
// falls back to the best one it has. Returns the kernel now in use.
Kernel set_kernel(Kernel wanted);

// valid_prefix_length through the given kernel, at any length; the same
// answer from every kernel.
std::size_t valid_prefix_length(std::string_view bytes, Kernel kernel);

}  // namespace detail

}  // namespace vostrel_core::utf8
