// BLAKE3-256 in plain hashing mode (no key, no derivation context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel_core::blake3 {

inline constexpr std::size_t kDigestLen = 32;
using Digest = std::array<std::uint8_t, kDigestLen>;

// Incremental hasher: any sequence of update() pieces gives the digest of
// their concatenation. Small pieces are gathered first, so that pieces and
// large inputs alike are hashed many chunks at a time with the widest SIMD
// kernel the CPU offers.
class Hasher {
public:
    Hasher();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything so far; the hasher stays usable.
    Digest finalize() const;
    std::string finalize_hex() const;
    void reset();
    // Everything fed so far, when it is still gathered and at most
    // kSmallInputLen long, so that hash_small_many can hash it beside others.
    std::optional<std::span<const std::uint8_t>> small_input() const;

    friend class SplitUpdate;

    // Partial chunk; public only so the implementation's helpers can name it.
    struct ChunkState {
        std::uint32_t cv[8];
        std::uint64_t chunk_counter;
        std::uint8_t buf[64];
        std::uint8_t buf_len;
        std::uint8_t blocks_compressed;
    };

private:
    static constexpr std::size_t kMaxDepth = 54;
    static constexpr std::size_t kGatherLen = 16 * 1024;

    struct WithoutGathered {};
    Hasher(const Hasher& other, WithoutGathered);

    void absorb(const std::uint8_t* in, std::size_t len);
    Digest finalize_absorbed() const;
    void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
    void merge_cv_stack(std::uint64_t total_chunks);

    ChunkState chunk_;
    std::uint8_t cv_stack_len_ = 0;
    std::uint8_t cv_stack_[(kMaxDepth + 1) * 32];
    // Bytes fed but not yet absorbed into the tree.
    std::size_t gathered_len_ = 0;
    std::uint8_t gathered_[kGatherLen];
};

// An update() of a large input spread over threads: the input's whole
// subtrees are cut into aligned pieces that run(0) ... run(jobs() - 1) hash
// independently, on any threads and in any order; finish() then joins them
// into the hasher on the constructing thread. The hasher gives the digest
// update(bytes) would have given. Small inputs, or one thread, have no jobs
// and are hashed by finish().
class SplitUpdate {
public:
    SplitUpdate(Hasher& hasher, std::span<const std::uint8_t> bytes, std::size_t threads);
    SplitUpdate(Hasher& hasher, std::string_view bytes, std::size_t threads);
    std::size_t jobs() const { return pieces_.size(); }
    void run(std::size_t job);
    void finish();

private:
    struct Subtree {
        std::size_t len;
        std::uint64_t counter;
        std::size_t first_piece;
        std::size_t pieces;
    };
    struct Piece {
        const std::uint8_t* in;
        std::size_t len;
        std::uint64_t counter;
        // The children of a piece that is its whole subtree; else the
        // piece's chaining value in the first half.
        std::uint8_t cvs[64];
    };

    Hasher& hasher_;
    std::span<const std::uint8_t> rest_;  // what finish() hashes itself
    std::vector<Subtree> subtrees_;
    std::vector<Piece> pieces_;
};

// Feeds the bytes to the hasher on up to `threads` threads.
void update_parallel(Hasher& hasher, std::span<const std::uint8_t> bytes, std::size_t threads);
void update_parallel(Hasher& hasher, std::string_view bytes, std::size_t threads);

// Inputs up to this length share the SIMD lanes in hash_small_many.
inline constexpr std::size_t kSmallInputLen = 16 * 1024;

// The digests of independent inputs, each the digest hash() gives. Inputs
// of at most kSmallInputLen bytes have their chunks compressed side by side,
// eight lanes at a time with AVX2, four with SSE4.1, the widest the CPU has;
// longer ones are hashed one by one. `out` has room for one digest per input.
void hash_small_many(std::span<const std::span<const std::uint8_t>> inputs, Digest* out);

Digest hash(std::span<const std::uint8_t> bytes);
Digest hash(std::string_view bytes);
std::string hash_hex(std::span<const std::uint8_t> bytes);
std::string hash_hex(std::string_view bytes);

// Lowercase hexadecimal, most significant nibble of each byte first.
void write_hex(const Digest& digest, char out[2 * kDigestLen]);
std::string to_hex(const Digest& digest);

namespace detail {
// Which kernels run: every path that compresses (one-shot hashing, the
// hasher, hash_small_many, split and parallel updates, on any thread) takes
// the active one. Tests force each one in turn; a request for a kernel the
// CPU lacks falls back to the best one it has. Only kernels that the unit
// tests run on CI's machines belong here: no AVX-512, which those lack.
enum class Backend { portable, sse41, avx2 };
// Every backend, narrowest first: the ones the unit tests force, and the only
// ones best_backend() may answer.
inline constexpr Backend kBackends[] = {Backend::portable, Backend::sse41, Backend::avx2};
const char* backend_name(Backend backend);
// The widest backend the CPU runs: AVX2 where it has it, else SSE4.1.
Backend best_backend();
Backend active_backend();
// Returns the backend now in use.
Backend set_backend(Backend wanted);
}  // namespace detail

}  // namespace vostrel_core::blake3
