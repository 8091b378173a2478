// The vectorised UTF-8 checks behind utf8::valid_prefix_length, one per
// instruction set, each file compiled for its own.
#pragma once

#include <cstddef>

namespace vostrel_core::utf8::detail {

// Error bits of a byte pair; a pair is wrong when all three lookups share one.
inline constexpr char kTooShort = 1 << 0;                     // a lead or ASCII, then a lead
inline constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation
inline constexpr char kOverlong3 = 1 << 2;                    // E0 then 80..9F
inline constexpr char kTooLarge = 1 << 3;                     // F4 then 90..BF, or F5..FF then a continuation
inline constexpr char kSurrogate = 1 << 4;                    // ED then A0..BF
inline constexpr char kOverlong2 = 1 << 5;                    // C0 or C1
inline constexpr char kTooLarge1000 = 1 << 6;                 // F5..FF then 80..8F
inline constexpr char kOverlong4 = 1 << 6;                    // F0 then 80..8F
inline constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation, then one
inline constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

inline constexpr char kBigLead = kCarry | kTooLarge | kTooLarge1000;

// An offset r into the n bytes at p such that bytes [0, r) are well-formed
// UTF-8 and r starts a sequence: n when all are, otherwise at most 3 bytes
// before the 64-byte block where the first fault shows. The scalar check
// from r finds the fault's exact offset.
std::size_t checked_prefix_ssse3(const unsigned char* p, std::size_t n);
std::size_t checked_prefix_avx2(const unsigned char* p, std::size_t n);

// The offset of the first '"', '\\' or control character of the n bytes at
// p (n when there is none): the plain run of a JSON string. `valid` tells
// whether the bytes before it are well-formed UTF-8 on their own, checked in
// the same pass.
std::size_t checked_run_ssse3(const unsigned char* p, std::size_t n, bool* valid);
std::size_t checked_run_avx2(const unsigned char* p, std::size_t n, bool* valid);

// Where the checks go back to when a block shows a fault: the start of the
// sequence holding the byte before it (0 at the start).
std::size_t restart_before(const unsigned char* p, std::size_t block);

}  // namespace vostrel_core::utf8::detail
