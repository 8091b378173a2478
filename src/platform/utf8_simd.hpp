// The vectorised UTF-8 checks behind utf8::valid_prefix_length, one per
// instruction set, each file compiled for its own.
#pragma once

#include <cstddef>

namespace vostrel_core::utf8::detail {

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
