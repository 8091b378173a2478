// Shared by the BLAKE3 portable code and its SIMD kernels; not a public header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vostrel_core::blake3::internal {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kMaxSimdDegree = 8;

inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: round r applies the fixed
// permutation r times to the identity order.
struct Schedule {
    std::uint8_t idx[7][16];
};
constexpr Schedule make_schedule() {
    constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (int i = 0; i < 16; ++i) s.idx[0][i] = static_cast<std::uint8_t>(i);
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i) s.idx[r][i] = s.idx[r - 1][perm[i]];
    return s;
}
inline constexpr Schedule kSchedule = make_schedule();

// Hashes `num_inputs` inputs of `blocks` whole blocks each, all starting from
// `key`, and writes one 32-byte chaining value per input to `out`. Input i
// uses counter + i when increment_counter is set, else counter. The first
// block gets flags | flags_start, the last flags | flags_end.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                            const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                        std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
// One compression of one block; leaves the first eight output words in cv.
void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                    std::uint8_t flags);
// Four inputs per step; the rest goes to the portable code.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
// Eight inputs per step; the rest goes to the SSE4.1 kernel.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                    std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
// Chaining values of eight chunks of up to kChunkLen bytes each, lane i for
// chunk i, which has the chunk counter counters[i] and gets end_flags[i] on
// its last block.
void hash_chunks8_avx2(const std::uint8_t* const* inputs, const std::size_t* lens, const std::uint32_t* counters,
                       const std::uint8_t* end_flags, std::uint8_t* out);
// The same for four chunks on the SSE4.1 lanes.
void hash_chunks4_sse41(const std::uint8_t* const* inputs, const std::size_t* lens, const std::uint32_t* counters,
                        const std::uint8_t* end_flags, std::uint8_t* out);

}  // namespace vostrel_core::blake3::internal
