#include "platform/hash/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>

#include "platform/hash/blake3_internal.hpp"
#include "platform/hex.hpp"
#include "platform/worker_pool.hpp"

namespace vostrel_core::blake3 {

using namespace internal;

namespace {

inline std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void store_cv(std::uint8_t out[32], const std::uint32_t cv[8]) {
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

inline void load_cv(std::uint32_t cv[8], const std::uint8_t in[32]) {
    for (int i = 0; i < 8; ++i) cv[i] = load32(in + 4 * i);
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

// One compression; leaves the first eight output words in cv.
void compress_portable(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                       std::uint8_t flags) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    std::uint32_t v[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           kIv[0],
                           kIv[1],
                           kIv[2],
                           kIv[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) {
        const std::uint8_t* s = kSchedule.idx[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

detail::Backend current_backend();

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                       std::uint8_t flags) {
    if (current_backend() == detail::Backend::portable)
        compress_portable(cv, block, block_len, counter, flags);
    else
        compress_sse41(cv, block, block_len, counter, flags);
}

// The last compression of a node, kept so it can run either as a chaining
// value or, with the root flag, as the final digest.
struct Output {
    std::uint32_t cv[8];
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint64_t counter;
    std::uint8_t flags;

    void chaining_value(std::uint8_t out[32]) const {
        std::uint32_t words[8];
        std::memcpy(words, cv, sizeof words);
        compress_in_place(words, block, block_len, counter, flags);
        store_cv(out, words);
    }
    Digest root() const {
        std::uint32_t words[8];
        std::memcpy(words, cv, sizeof words);
        compress_in_place(words, block, block_len, 0, flags | kRoot);
        Digest d;
        store_cv(d.data(), words);
        return d;
    }
};

Output parent_output(const std::uint8_t block[64]) {
    Output o;
    std::memcpy(o.cv, kIv, sizeof o.cv);
    std::memcpy(o.block, block, 64);
    o.block_len = 64;
    o.counter = 0;
    o.flags = kParent;
    return o;
}

std::atomic<int> g_backend{-1};

detail::Backend detect_backend() {
    __builtin_cpu_init();
    // AVX2 is the widest: a kernel no CI machine runs must not compute identities.
    if (__builtin_cpu_supports("avx2")) return detail::Backend::avx2;
    if (__builtin_cpu_supports("sse4.1")) return detail::Backend::sse41;
    return detail::Backend::portable;
}

detail::Backend current_backend() {
    int b = g_backend.load(std::memory_order_relaxed);
    if (b < 0) {
        b = static_cast<int>(detect_backend());
        g_backend.store(b, std::memory_order_relaxed);
    }
    return static_cast<detail::Backend>(b);
}

struct Kernel {
    HashManyFn fn;
    std::size_t degree;
};

Kernel kernel() {
    switch (current_backend()) {
        case detail::Backend::avx2:
            return {hash_many_avx2, 8};
        case detail::Backend::sse41:
            return {hash_many_sse41, 4};
        case detail::Backend::portable:
            break;
    }
    return {hash_many_portable, 1};
}

}  // namespace

void internal::hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                                  const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                                  std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                  std::uint8_t* out) {
    for (std::size_t i = 0; i < num_inputs; ++i) {
        std::uint32_t cv[8];
        std::memcpy(cv, key, sizeof cv);
        const std::uint8_t* in = inputs[i];
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint8_t block_flags = flags;
            if (b == 0) block_flags |= flags_start;
            if (b + 1 == blocks) block_flags |= flags_end;
            compress_in_place(cv, in + b * kBlockLen, kBlockLen, counter, block_flags);
        }
        store_cv(out + 32 * i, cv);
        if (increment_counter) ++counter;
    }
}

namespace {

// ---- Chunk state -------------------------------------------------------------

using ChunkState = Hasher::ChunkState;

void chunk_init(ChunkState& c, std::uint64_t chunk_counter) {
    std::memcpy(c.cv, kIv, sizeof c.cv);
    c.chunk_counter = chunk_counter;
    c.buf_len = 0;
    c.blocks_compressed = 0;
}

std::size_t chunk_len(const ChunkState& c) { return kBlockLen * c.blocks_compressed + c.buf_len; }

std::uint8_t chunk_start_flag(const ChunkState& c) { return c.blocks_compressed == 0 ? kChunkStart : 0; }

void chunk_update(ChunkState& c, const std::uint8_t* in, std::size_t len) {
    if (c.buf_len > 0) {
        std::size_t take = std::min<std::size_t>(kBlockLen - c.buf_len, len);
        std::memcpy(c.buf + c.buf_len, in, take);
        c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
        in += take;
        len -= take;
        if (len == 0) return;
        // The buffered block is full and more follows, so it is not the last.
        compress_in_place(c.cv, c.buf, kBlockLen, c.chunk_counter, chunk_start_flag(c));
        ++c.blocks_compressed;
        c.buf_len = 0;
    }
    while (len > kBlockLen) {
        compress_in_place(c.cv, in, kBlockLen, c.chunk_counter, chunk_start_flag(c));
        ++c.blocks_compressed;
        in += kBlockLen;
        len -= kBlockLen;
    }
    std::memcpy(c.buf, in, len);
    c.buf_len = static_cast<std::uint8_t>(len);
}

Output chunk_output(const ChunkState& c) {
    Output o;
    std::memcpy(o.cv, c.cv, sizeof o.cv);
    std::memcpy(o.block, c.buf, c.buf_len);
    std::memset(o.block + c.buf_len, 0, kBlockLen - c.buf_len);
    o.block_len = c.buf_len;
    o.counter = c.chunk_counter;
    o.flags = static_cast<std::uint8_t>(chunk_start_flag(c) | kChunkEnd);
    return o;
}

// The root digest of an input of at most one chunk, compressed straight from
// the caller's bytes: small records are hashed by the million, so they skip
// the hasher's gathering and its copy at finalize.
Digest hash_one_chunk(const std::uint8_t* in, std::size_t len) {
    const bool portable = current_backend() == detail::Backend::portable;
    auto compress = portable ? compress_portable : compress_sse41;
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    std::uint8_t flags = kChunkStart;
    while (len > kBlockLen) {
        compress(cv, in, kBlockLen, 0, flags);
        flags = 0;
        in += kBlockLen;
        len -= kBlockLen;
    }
    std::uint8_t last[kBlockLen] = {};
    if (len > 0) std::memcpy(last, in, len);
    compress(cv, last, static_cast<std::uint8_t>(len), 0, static_cast<std::uint8_t>(flags | kChunkEnd | kRoot));
    Digest d;
    store_cv(d.data(), cv);
    return d;
}

// ---- Many-chunk tree hashing -------------------------------------------------

// Chaining values of the chunks of `input` (at most `degree` chunks, the last
// one possibly partial), one SIMD call for the whole chunks.
std::size_t compress_chunks_parallel(const Kernel& k, const std::uint8_t* input, std::size_t len,
                                     std::uint64_t chunk_counter, std::uint8_t* out) {
    const std::uint8_t* ptrs[kMaxSimdDegree];
    std::size_t n = 0;
    while (len - n * kChunkLen >= kChunkLen) {
        ptrs[n] = input + n * kChunkLen;
        ++n;
    }
    k.fn(ptrs, n, kChunkLen / kBlockLen, kIv, chunk_counter, true, 0, kChunkStart, kChunkEnd, out);
    std::size_t rest = len - n * kChunkLen;
    if (rest > 0) {
        ChunkState c;
        chunk_init(c, chunk_counter + n);
        chunk_update(c, input + n * kChunkLen, rest);
        chunk_output(c).chaining_value(out + 32 * n);
        return n + 1;
    }
    return n;
}

// Joins neighbouring pairs of chaining values into parents; an odd last one
// passes through unchanged.
std::size_t compress_parents_parallel(const Kernel& k, const std::uint8_t* cvs, std::size_t num_cvs,
                                      std::uint8_t* out) {
    const std::uint8_t* ptrs[kMaxSimdDegree];
    std::size_t pairs = num_cvs / 2;
    for (std::size_t i = 0; i < pairs; ++i) ptrs[i] = cvs + 64 * i;
    k.fn(ptrs, pairs, 1, kIv, 0, false, kParent, 0, 0, out);
    if (num_cvs % 2 == 1) {
        std::memcpy(out + 32 * pairs, cvs + 64 * pairs, 32);
        return pairs + 1;
    }
    return pairs;
}

// Size of the left subtree of an input of more than one chunk: the largest
// power-of-two number of chunks that leaves at least one byte for the right.
std::size_t left_len(std::size_t len) {
    std::size_t full_chunks = (len - 1) / kChunkLen;
    return std::bit_floor(full_chunks) * kChunkLen;
}

// Hashes a subtree down to at most `degree` (and at least two, if the input
// has more than one chunk) chaining values, so the caller can keep joining
// them in parallel. It never joins all the way to one value: that node may be
// the root, which needs its own flag.
std::size_t compress_subtree_wide(const Kernel& k, const std::uint8_t* input, std::size_t len,
                                  std::uint64_t chunk_counter, std::uint8_t* out) {
    if (len <= k.degree * kChunkLen) return compress_chunks_parallel(k, input, len, chunk_counter, out);

    std::size_t left = left_len(len);
    std::uint64_t right_counter = chunk_counter + left / kChunkLen;

    std::uint8_t cv_array[2 * kMaxSimdDegree * 32];
    std::size_t degree = k.degree;
    if (left > kChunkLen && degree == 1) degree = 2;
    std::uint8_t* right_cvs = cv_array + degree * 32;
    std::size_t left_n = compress_subtree_wide(k, input, left, chunk_counter, cv_array);
    std::size_t right_n = compress_subtree_wide(k, input + left, len - left, right_counter, right_cvs);

    // Only with degree 1: both halves are single values, hand them up as is.
    if (left_n == 1) {
        std::memcpy(out, cv_array, 64);
        return 2;
    }
    return compress_parents_parallel(k, cv_array, left_n + right_n, out);
}

// Hashes a subtree of more than one chunk to the two chaining values of its
// top node's children.
void compress_subtree_to_parent_node(const std::uint8_t* input, std::size_t len, std::uint64_t chunk_counter,
                                     std::uint8_t out[64]) {
    Kernel k = kernel();
    std::uint8_t cv_array[kMaxSimdDegree * 32];
    std::size_t n = compress_subtree_wide(k, input, len, chunk_counter, cv_array);
    std::uint8_t next[kMaxSimdDegree * 32 / 2];
    while (n > 2) {
        n = compress_parents_parallel(k, cv_array, n, next);
        std::memcpy(cv_array, next, n * 32);
    }
    std::memcpy(out, cv_array, 64);
}

}  // namespace

// ---- Hasher ------------------------------------------------------------------

Hasher::Hasher() { reset(); }

Hasher::Hasher(const Hasher& other, WithoutGathered) : chunk_(other.chunk_), cv_stack_len_(other.cv_stack_len_) {
    std::memcpy(cv_stack_, other.cv_stack_, 32 * static_cast<std::size_t>(cv_stack_len_));
}

void Hasher::reset() {
    chunk_init(chunk_, 0);
    cv_stack_len_ = 0;
    gathered_len_ = 0;
}

void Hasher::merge_cv_stack(std::uint64_t total_chunks) {
    // A complete subtree sits on the stack for every set bit of the chunk
    // count; anything above that is joined now. Joining is lazy so the last
    // node can still get the root flag.
    std::size_t target = static_cast<std::size_t>(std::popcount(total_chunks));
    while (cv_stack_len_ > target) {
        std::uint8_t* block = cv_stack_ + 32 * (cv_stack_len_ - 2);
        parent_output(block).chaining_value(block);
        --cv_stack_len_;
    }
}

void Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
    merge_cv_stack(chunk_counter);
    std::memcpy(cv_stack_ + 32 * cv_stack_len_, cv, 32);
    ++cv_stack_len_;
}

void Hasher::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* in = bytes.data();
    std::size_t len = bytes.size();
    if (len == 0) return;
    if (len <= kGatherLen - gathered_len_) {
        std::memcpy(gathered_ + gathered_len_, in, len);
        gathered_len_ += len;
        return;
    }
    if (gathered_len_ > 0) {
        absorb(gathered_, gathered_len_);
        gathered_len_ = 0;
    }
    if (len < kGatherLen) {
        std::memcpy(gathered_, in, len);
        gathered_len_ = len;
        return;
    }
    absorb(in, len);
}

void Hasher::absorb(const std::uint8_t* in, std::size_t len) {
    // Finish a started chunk first.
    if (chunk_len(chunk_) > 0) {
        std::size_t take = std::min(kChunkLen - chunk_len(chunk_), len);
        chunk_update(chunk_, in, take);
        in += take;
        len -= take;
        if (len == 0) return;
        std::uint8_t cv[32];
        chunk_output(chunk_).chaining_value(cv);
        std::uint64_t counter = chunk_.chunk_counter;
        push_cv(cv, counter);
        chunk_init(chunk_, counter + 1);
    }

    // Whole subtrees, each as large as the input allows and aligned to its own
    // size within the tree. The last chunk always stays in chunk_ so that
    // finalize() sees it.
    while (len > kChunkLen) {
        std::size_t subtree = std::bit_floor(len);
        std::uint64_t counter = chunk_.chunk_counter;
        std::uint64_t offset = counter * kChunkLen;
        while (((subtree - 1) & offset) != 0) subtree /= 2;
        std::uint64_t subtree_chunks = subtree / kChunkLen;
        if (subtree <= kChunkLen) {
            ChunkState c;
            chunk_init(c, counter);
            chunk_update(c, in, subtree);
            std::uint8_t cv[32];
            chunk_output(c).chaining_value(cv);
            push_cv(cv, counter);
        } else {
            std::uint8_t pair[64];
            compress_subtree_to_parent_node(in, subtree, counter, pair);
            push_cv(pair, counter);
            push_cv(pair + 32, counter + subtree_chunks / 2);
        }
        chunk_.chunk_counter = counter + subtree_chunks;
        in += subtree;
        len -= subtree;
    }

    if (len > 0) {
        chunk_update(chunk_, in, len);
        merge_cv_stack(chunk_.chunk_counter);
    }
}

Digest Hasher::finalize() const {
    if (gathered_len_ == 0) return finalize_absorbed();
    if (auto small = small_input(); small && small->size() <= kChunkLen)
        return hash_one_chunk(small->data(), small->size());
    Hasher rest(*this, WithoutGathered{});
    rest.absorb(gathered_, gathered_len_);
    return rest.finalize_absorbed();
}

Digest Hasher::finalize_absorbed() const {
    if (cv_stack_len_ == 0) return chunk_output(chunk_).root();

    // With bytes in the chunk, the stack is fully joined and the chunk rolls up
    // through it. Otherwise the input ended on a subtree boundary and the top
    // two entries are that subtree's unjoined children.
    Output out;
    std::size_t remaining;
    if (chunk_len(chunk_) > 0) {
        remaining = cv_stack_len_;
        out = chunk_output(chunk_);
    } else {
        remaining = cv_stack_len_ - 2u;
        out = parent_output(cv_stack_ + 32 * remaining);
    }
    while (remaining > 0) {
        --remaining;
        std::uint8_t block[64];
        std::memcpy(block, cv_stack_ + 32 * remaining, 32);
        out.chaining_value(block + 32);
        out = parent_output(block);
    }
    return out.root();
}

std::string Hasher::finalize_hex() const { return to_hex(finalize()); }

std::optional<std::span<const std::uint8_t>> Hasher::small_input() const {
    if (cv_stack_len_ != 0 || chunk_len(chunk_) != 0 || chunk_.chunk_counter != 0 || gathered_len_ > kSmallInputLen)
        return std::nullopt;
    return std::span<const std::uint8_t>(gathered_, gathered_len_);
}

// ---- Split updates -----------------------------------------------------------

namespace {

// Below this, threads cost more than they save.
constexpr std::size_t kMinSplitLen = 1 << 18;
// The smallest piece: large enough that the SIMD kernels run full width.
constexpr std::size_t kMinPieceLen = 1 << 16;

}  // namespace

SplitUpdate::SplitUpdate(Hasher& hasher, std::string_view bytes, std::size_t threads)
    : SplitUpdate(hasher, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), threads) {}

SplitUpdate::SplitUpdate(Hasher& hasher, std::span<const std::uint8_t> bytes, std::size_t threads)
    : hasher_(hasher), rest_(bytes) {
    if (threads < 2 || bytes.size() < kMinSplitLen) return;
    if (hasher_.gathered_len_ > 0) {
        hasher_.absorb(hasher_.gathered_, hasher_.gathered_len_);
        hasher_.gathered_len_ = 0;
    }
    const std::uint8_t* in = bytes.data();
    std::size_t len = bytes.size();
    // A started chunk is finished here, as absorb() does.
    ChunkState& chunk = hasher_.chunk_;
    if (chunk_len(chunk) > 0) {
        const std::size_t take = std::min(kChunkLen - chunk_len(chunk), len);
        chunk_update(chunk, in, take);
        in += take;
        len -= take;
        std::uint8_t cv[32];
        chunk_output(chunk).chaining_value(cv);
        const std::uint64_t counter = chunk.chunk_counter;
        hasher_.push_cv(cv, counter);
        chunk_init(chunk, counter + 1);
    }
    // The subtrees absorb() would hash, each cut into pieces of one size.
    const std::size_t piece_target = std::max(kMinPieceLen, std::bit_floor(len / (2 * threads) + 1));
    std::uint64_t counter = chunk.chunk_counter;
    while (len > kChunkLen) {
        std::size_t subtree = std::bit_floor(len);
        const std::uint64_t offset = counter * kChunkLen;
        while (((subtree - 1) & offset) != 0) subtree /= 2;
        const std::size_t piece = std::min(subtree, piece_target);
        subtrees_.push_back(Subtree{subtree, counter, pieces_.size(), subtree / piece});
        for (std::size_t at = 0; at < subtree; at += piece)
            pieces_.push_back(Piece{in + at, piece, counter + at / kChunkLen, {}});
        counter += subtree / kChunkLen;
        in += subtree;
        len -= subtree;
    }
    rest_ = std::span(in, len);
}

void SplitUpdate::run(std::size_t job) {
    Piece& p = pieces_[job];
    if (p.len <= kChunkLen) {
        ChunkState c;
        chunk_init(c, p.counter);
        chunk_update(c, p.in, p.len);
        chunk_output(c).chaining_value(p.cvs);
        return;
    }
    compress_subtree_to_parent_node(p.in, p.len, p.counter, p.cvs);
}

void SplitUpdate::finish() {
    if (subtrees_.empty()) {
        hasher_.update(rest_);
        return;
    }
    for (const Subtree& t : subtrees_) {
        const Piece* first = pieces_.data() + t.first_piece;
        if (t.len <= kChunkLen) {
            hasher_.push_cv(first->cvs, t.counter);
        } else {
            // Pieces of one subtree are the level of its tree at their size:
            // join them pairwise up to the top node's two children.
            std::uint8_t children[64];
            if (t.pieces == 1) {
                std::memcpy(children, first->cvs, 64);
            } else {
                std::vector<std::uint8_t> level(32 * t.pieces);
                for (std::size_t i = 0; i < t.pieces; ++i) parent_output(first[i].cvs).chaining_value(&level[32 * i]);
                for (std::size_t n = t.pieces; n > 2; n /= 2)
                    for (std::size_t i = 0; i < n / 2; ++i)
                        parent_output(&level[64 * i]).chaining_value(&level[32 * i]);
                std::memcpy(children, level.data(), 64);
            }
            hasher_.push_cv(children, t.counter);
            hasher_.push_cv(children + 32, t.counter + t.len / kChunkLen / 2);
        }
        hasher_.chunk_.chunk_counter = t.counter + t.len / kChunkLen;
    }
    if (!rest_.empty()) {
        chunk_update(hasher_.chunk_, rest_.data(), rest_.size());
        hasher_.merge_cv_stack(hasher_.chunk_.chunk_counter);
    }
}

void update_parallel(Hasher& hasher, std::span<const std::uint8_t> bytes, std::size_t threads) {
    SplitUpdate split(hasher, bytes, threads);
    try {
        worker_pool::run_indexed(threads, split.jobs(), [&](std::size_t i) { split.run(i); });
    } catch (const std::system_error&) {
        // No threads to be had: the jobs are pure, so the caller does them all.
        for (std::size_t i = 0; i < split.jobs(); ++i) split.run(i);
    }
    split.finish();
}

void update_parallel(Hasher& hasher, std::string_view bytes, std::size_t threads) {
    update_parallel(hasher, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), threads);
}

namespace {

// Chunks whose chaining values one round of hash_small_many holds at once:
// room for eight inputs of the longest length.
constexpr std::size_t kWindowChunks = 8 * kSmallInputLen / kChunkLen;

// The inputs of one round side by side: their chunks fill the SIMD lanes,
// then every tree is joined level by level, the parents of
// all inputs of a level in one many-input call and the roots in another.
class ManyInputs {
public:
    ManyInputs(std::span<const std::span<const std::uint8_t>> inputs, Digest* out, detail::Backend backend)
        : inputs_(inputs), out_(out), parents_(kernel().fn) {
        switch (backend) {
            case detail::Backend::avx2:
                lanes_ = 8, chunks_ = hash_chunks8_avx2;
                break;
            case detail::Backend::sse41:
            case detail::Backend::portable:  // not here: hash_small_many hashes those inputs one by one
                lanes_ = 4, chunks_ = hash_chunks4_sse41;
                break;
        }
    }

    void run() {
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            const std::span<const std::uint8_t> in = inputs_[i];
            if (in.size() > kSmallInputLen) {
                out_[i] = hash(in);
                continue;
            }
            const std::size_t n = in.empty() ? 1 : (in.size() + kChunkLen - 1) / kChunkLen;
            if (used_ + n > kWindowChunks) join_window();
            members_[count_++] = Member{i, used_, n};
            for (std::size_t c = 0; c < n; ++c) {
                Chunk& chunk = chunks_of_window_[used_ + c];
                chunk.in = in.data() + c * kChunkLen;
                chunk.len = std::min(kChunkLen, in.size() - c * kChunkLen);
                chunk.counter = static_cast<std::uint32_t>(c);
                chunk.end = n == 1 ? static_cast<std::uint8_t>(kChunkEnd | kRoot) : kChunkEnd;
            }
            used_ += n;
        }
        join_window();
    }

private:
    struct Chunk {
        const std::uint8_t* in;
        std::size_t len;
        std::uint32_t counter;
        std::uint8_t end;
    };
    struct Member {
        std::size_t input;
        std::size_t first;  // its chaining values, from cvs_ + 32 * first
        std::size_t count;
    };

    // Every chunk of the window through the lanes, chunks of one block count
    // side by side so that no lane idles while another compresses on.
    void compress_chunks() {
        std::size_t by_blocks[kChunkLen / kBlockLen + 1] = {};
        auto blocks = [](const Chunk& c) { return c.len == 0 ? 1 : (c.len + kBlockLen - 1) / kBlockLen; };
        for (std::size_t c = 0; c < used_; ++c) ++by_blocks[blocks(chunks_of_window_[c])];
        std::size_t start[kChunkLen / kBlockLen + 1];
        std::size_t at = 0;
        for (std::size_t b = kChunkLen / kBlockLen; b > 0; --b) {
            start[b] = at;
            at += by_blocks[b];
        }
        std::size_t order[kWindowChunks];
        for (std::size_t c = 0; c < used_; ++c) order[start[blocks(chunks_of_window_[c])]++] = c;
        for (std::size_t k = 0; k < used_; ++k) {
            const Chunk& chunk = chunks_of_window_[order[k]];
            ptrs_[queued_] = chunk.in;
            lens_[queued_] = chunk.len;
            counters_[queued_] = chunk.counter;
            ends_[queued_] = chunk.end;
            dest_[queued_] = cvs_ + 32 * order[k];
            if (++queued_ == lanes_) run_lanes();
        }
        run_lanes();
    }

    void run_lanes() {
        if (queued_ == 0) return;
        for (std::size_t k = queued_; k < lanes_; ++k) {
            ptrs_[k] = nullptr;
            lens_[k] = 0;
            counters_[k] = 0;
            ends_[k] = kChunkEnd;
        }
        std::uint8_t out[kMaxSimdDegree * 32];
        chunks_(ptrs_, lens_, counters_, ends_, out);
        for (std::size_t k = 0; k < queued_; ++k) std::memcpy(dest_[k], out + 32 * k, 32);
        queued_ = 0;
    }

    // Joins pairs of neighbours on every tree above two values, an odd last
    // value passing up; the tree shape is BLAKE3's left-full one.
    bool join_level() {
        const std::uint8_t* pairs[kWindowChunks / 2];
        std::size_t jobs = 0;
        for (std::size_t m = 0; m < count_; ++m)
            if (members_[m].count > 2)
                for (std::size_t p = 0; p < members_[m].count / 2; ++p)
                    pairs[jobs++] = cvs_ + 32 * (members_[m].first + 2 * p);
        if (jobs == 0) return false;
        std::uint8_t out[kWindowChunks / 2 * 32];
        parents_(pairs, jobs, 1, kIv, 0, false, kParent, 0, 0, out);
        std::size_t job = 0;
        for (std::size_t m = 0; m < count_; ++m) {
            Member& member = members_[m];
            if (member.count <= 2) continue;
            const std::size_t halves = member.count / 2;
            std::uint8_t* cv = cvs_ + 32 * member.first;
            for (std::size_t p = 0; p < halves; ++p, ++job) std::memcpy(cv + 32 * p, out + 32 * job, 32);
            if (member.count % 2 == 1) std::memcpy(cv + 32 * halves, cv + 32 * (member.count - 1), 32);
            member.count = halves + member.count % 2;
        }
        return true;
    }

    void join_window() {
        compress_chunks();
        while (join_level()) {
        }
        const std::uint8_t* roots[kWindowChunks];
        std::size_t targets[kWindowChunks];
        std::size_t jobs = 0;
        for (std::size_t m = 0; m < count_; ++m) {
            const Member& member = members_[m];
            if (member.count == 1) {
                std::memcpy(out_[member.input].data(), cvs_ + 32 * member.first, 32);
                continue;
            }
            roots[jobs] = cvs_ + 32 * member.first;
            targets[jobs++] = member.input;
        }
        std::uint8_t out[kWindowChunks * 32];
        parents_(roots, jobs, 1, kIv, 0, false, static_cast<std::uint8_t>(kParent | kRoot), 0, 0, out);
        for (std::size_t j = 0; j < jobs; ++j) std::memcpy(out_[targets[j]].data(), out + 32 * j, 32);
        count_ = used_ = 0;
    }

    std::span<const std::span<const std::uint8_t>> inputs_;
    Digest* out_;
    std::size_t lanes_;
    void (*chunks_)(const std::uint8_t* const*, const std::size_t*, const std::uint32_t*, const std::uint8_t*,
                    std::uint8_t*);
    const HashManyFn parents_;
    Chunk chunks_of_window_[kWindowChunks];
    std::uint8_t cvs_[kWindowChunks * 32];
    Member members_[kWindowChunks];
    std::size_t count_ = 0, used_ = 0;
    // Chunks waiting for a full set of lanes.
    const std::uint8_t* ptrs_[kMaxSimdDegree];
    std::size_t lens_[kMaxSimdDegree];
    std::uint32_t counters_[kMaxSimdDegree];
    std::uint8_t ends_[kMaxSimdDegree];
    std::uint8_t* dest_[kMaxSimdDegree];
    std::size_t queued_ = 0;
};

}  // namespace

void hash_small_many(std::span<const std::span<const std::uint8_t>> inputs, Digest* out) {
    const detail::Backend backend = current_backend();
    if (backend == detail::Backend::portable) {
        for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = hash(inputs[i]);
        return;
    }
    ManyInputs(inputs, out, backend).run();
}

Digest hash(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kChunkLen) return hash_one_chunk(bytes.data(), bytes.size());
    Hasher h;
    h.update(bytes);
    return h.finalize();
}

Digest hash(std::string_view bytes) {
    return hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hash_hex(std::span<const std::uint8_t> bytes) { return to_hex(hash(bytes)); }
std::string hash_hex(std::string_view bytes) { return to_hex(hash(bytes)); }

void write_hex(const Digest& digest, char out[2 * kDigestLen]) { hex::write_lower(digest, out); }

std::string to_hex(const Digest& digest) {
    char buf[2 * kDigestLen];
    write_hex(digest, buf);
    return std::string(buf, sizeof buf);
}

namespace detail {

const char* backend_name(Backend backend) {
    switch (backend) {
        case Backend::portable:
            return "portable";
        case Backend::sse41:
            return "sse41";
        case Backend::avx2:
            return "avx2";
    }
    return "unknown";
}

Backend best_backend() { return detect_backend(); }

Backend active_backend() { return current_backend(); }

Backend set_backend(Backend wanted) {
    Backend best = detect_backend();
    Backend chosen = static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
    g_backend.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

}  // namespace detail

}  // namespace vostrel_core::blake3
