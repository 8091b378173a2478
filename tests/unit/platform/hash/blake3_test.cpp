#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/hash/blake3.hpp"
#include "platform/hash/blake3_internal.hpp"
#include "source_dir.hpp"

using namespace vostrel_core;

namespace vostrel_core::blake3::detail {
// Test parameters print by name.
void PrintTo(Backend backend, std::ostream* os) { *os << backend_name(backend); }
}  // namespace vostrel_core::blake3::detail

namespace {

// Input bytes follow the usual BLAKE3 test pattern: byte i is i mod 251.
std::string pattern(std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

const std::vector<std::size_t> kLengths = {
    0,
    1,
    63,
    64,
    65,
    1023,
    1024,
    1025,
    2048,
    2049,
    3072,
    3073,
    4096,
    4097,
    5 * 1024,
    6 * 1024 + 5,
    7 * 1024,
    8 * 1024,
    8 * 1024 + 1,
    9 * 1024 - 1,
    16 * 1024 - 1,
    16 * 1024,
    16 * 1024 + 1,
    31 * 1024,
    33 * 1024 + 3,
    100 * 1024,
    1024 * 1024 + 17,
    3 * 1024 * 1024 + 5 * 1024 + 100,
};

// Digests from the pip blake3 package of the pattern's prefixes of the given
// lengths, one per length.
std::vector<std::string> python_pattern_digests(const std::vector<std::size_t>& lengths) {
    std::string lens;
    for (std::size_t n : lengths) lens += std::to_string(n) + ",";
    std::string cmd = (vostrel_core::testing::source_dir() + "/.venv/bin/python") +
                      " -c 'import blake3\n"
                      "lens=[" +
                      lens +
                      "]\n"
                      "data=(bytes(range(251))*(max(lens)//251+1))[:max(lens)]\n"
                      "for n in lens: print(blake3.blake3(data[:n]).hexdigest())'";
    return split_lines(run(cmd));
}

// Digests from the pip blake3 package, one per entry of kLengths.
const std::vector<std::string>& python_digests() {
    static const std::vector<std::string> digests = python_pattern_digests(kLengths);
    return digests;
}

// Lengths around the split threshold (256 KiB), the smallest piece (64 KiB)
// and subtree sizes, for hashing on several threads.
const std::vector<std::size_t> kSplitLengths = {
    (256 << 10) - 1, 256 << 10, (256 << 10) + 1,  (1 << 20) + 17, (3 << 20) + 5 * 1024 + 100,
    (8 << 20) - 1,   8 << 20,   (8 << 20) + 1024, (9 << 20) + 63,
};

// Digests of the pattern's prefixes of kSplitLengths from the pip blake3 package.
const std::vector<std::string>& python_split_digests() {
    static const std::vector<std::string> digests = python_pattern_digests(kSplitLengths);
    return digests;
}

// Runs a test body once per backend, skipped (naming it) where the CPU lacks it.
class Blake3Backends : public ::testing::TestWithParam<blake3::detail::Backend> {
protected:
    void SetUp() override {
        if (blake3::detail::set_backend(GetParam()) != GetParam())
            GTEST_SKIP() << "the " << blake3::detail::backend_name(GetParam())
                         << " BLAKE3 kernel is not run: this CPU lacks its instruction set";
    }
    void TearDown() override { blake3::detail::set_backend(blake3::detail::best_backend()); }
};

std::string backend_param_name(const ::testing::TestParamInfo<blake3::detail::Backend>& info) {
    return blake3::detail::backend_name(info.param);
}

TEST(Blake3, KnownEmptyDigest) {
    EXPECT_EQ(blake3::hash_hex(std::string_view{}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    blake3::Hasher h;
    EXPECT_EQ(h.finalize_hex(), blake3::hash_hex(std::string_view{}));
}

TEST_P(Blake3Backends, OneShotMatchesPythonPackage) {
    const auto& expected = python_digests();
    ASSERT_EQ(expected.size(), kLengths.size()) << "python blake3 oracle did not run";
    std::string data = pattern(kLengths.back());
    for (std::size_t i = 0; i < kLengths.size(); ++i) {
        std::string_view input(data.data(), kLengths[i]);
        EXPECT_EQ(blake3::hash_hex(input), expected[i]) << "length " << kLengths[i];
    }
}

TEST_P(Blake3Backends, StreamedPiecesMatchOneShot) {
    const auto& expected = python_digests();
    ASSERT_EQ(expected.size(), kLengths.size()) << "python blake3 oracle did not run";
    std::string data = pattern(kLengths.back());
    const std::size_t pieces[] = {1, 7, 63, 64, 1000, 1024, 4097, 65536, 300000};
    for (std::size_t i = 0; i < kLengths.size(); ++i) {
        std::size_t len = kLengths[i];
        if (len < 1024 * 1024 && len > 100 * 1024) continue;
        for (std::size_t piece : pieces) {
            if (piece == 1 && len > 100 * 1024) continue;  // keep the run short
            blake3::Hasher h;
            for (std::size_t off = 0; off < len; off += piece)
                h.update(std::string_view(data.data() + off, std::min(piece, len - off)));
            EXPECT_EQ(h.finalize_hex(), expected[i]) << "length " << len << " piece " << piece;
        }
    }
}

TEST_P(Blake3Backends, MixedPieceSizesAndRepeatedFinalize) {
    // An unaligned start followed by large pieces exercises subtrees that are
    // cut down to fit their position in the tree.
    const std::size_t len = kLengths.back();
    std::string data = pattern(len);
    const std::size_t pieces[] = {5000, 1, 131072, 63, 1 << 20, 7, 262144 + 3};
    blake3::Hasher h;
    std::size_t off = 0;
    for (int round = 0; off < len; ++round) {
        std::size_t piece = std::min(pieces[round % 7], len - off);
        h.update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + off, piece));
        off += piece;
        if (round == 2) {
            EXPECT_EQ(h.finalize(), blake3::hash(std::string_view(data.data(), off)));
        }
    }
    EXPECT_EQ(h.finalize_hex(), python_digests().back());
    EXPECT_EQ(h.finalize_hex(), python_digests().back());  // finalize leaves the state intact
    h.reset();
    EXPECT_EQ(h.finalize_hex(), python_digests().front());
}

TEST_P(Blake3Backends, ManyInputsSideBySideMatchPythonPackage) {
    // Lanes of one step end at different blocks and chunks, trees of one to
    // seventeen chunks are joined side by side, and inputs longer than the
    // lanes take sit among them: every length the oracle knows up to 100 KiB,
    // mixed in one batch that fills several rounds, started at each lane
    // offset, and single-chunk inputs alone.
    const auto& expected = python_digests();
    ASSERT_EQ(expected.size(), kLengths.size()) << "python blake3 oracle did not run";
    std::string data = pattern(100 * 1024);
    std::vector<std::size_t> order;
    for (std::size_t round = 0; round < 3; ++round)
        for (std::size_t k = 0; k < 26; ++k) order.push_back((k * 7 + round * 5) % 26);
    for (std::size_t k : {0, 1, 2, 3, 4, 5, 6, 6, 5, 4, 3}) order.push_back(k);
    std::vector<std::span<const std::uint8_t>> inputs;
    for (std::size_t k : order) inputs.emplace_back(reinterpret_cast<const std::uint8_t*>(data.data()), kLengths[k]);
    for (std::size_t start = 0; start < 9; ++start) {
        const auto batch = std::span(inputs).subspan(start);
        std::vector<blake3::Digest> digests(batch.size());
        blake3::hash_small_many(batch, digests.data());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(blake3::to_hex(digests[i]), expected[order[start + i]])
                << "start " << start << " input " << i << " length " << batch[i].size();
            EXPECT_EQ(digests[i], blake3::hash(batch[i])) << "length " << batch[i].size();
        }
    }
    blake3::Digest none;
    blake3::hash_small_many({}, &none);  // an empty batch writes nothing
}

TEST_P(Blake3Backends, SplitUpdatesMatchPythonPackage) {
    // A head fed first leaves the split a gathered, a started or a whole
    // chunk before it, so its subtrees start at every alignment; the jobs run
    // in reverse order to show they are independent.
    const auto& expected = python_split_digests();
    ASSERT_EQ(expected.size(), kSplitLengths.size()) << "python blake3 oracle did not run";
    const std::string data = pattern(kSplitLengths.back());
    for (std::size_t i = 0; i < kSplitLengths.size(); ++i) {
        const std::size_t len = kSplitLengths[i];
        for (std::size_t head :
             {std::size_t{0}, std::size_t{5}, std::size_t{1024}, std::size_t{40000}, std::size_t{192 << 10}}) {
            const std::string_view first(data.data(), head), rest(data.data() + head, len - head);
            for (std::size_t threads : {1, 3, 8}) {
                blake3::Hasher h;
                h.update(first);
                blake3::update_parallel(h, rest, threads);
                EXPECT_EQ(h.finalize_hex(), expected[i]) << len << " head " << head << " threads " << threads;
            }
            blake3::Hasher h;
            h.update(first);
            blake3::SplitUpdate split(h, rest, 6);
            for (std::size_t job = split.jobs(); job-- > 0;) split.run(job);
            split.finish();
            EXPECT_EQ(h.finalize_hex(), expected[i]) << len << " head " << head << " reversed jobs";
        }
    }
    // More bytes after a split continue the same tree.
    blake3::Hasher h;
    blake3::update_parallel(h, std::string_view(data.data(), kSplitLengths[3]), 4);
    h.update(std::string_view(data.data() + kSplitLengths[3], kSplitLengths[4] - kSplitLengths[3]));
    EXPECT_EQ(h.finalize_hex(), expected[4]) << "an update after a split";
}

TEST(Blake3, SmallInputIsTheGatheredInputUpToSixteenChunks) {
    std::string data = pattern(2 * blake3::kSmallInputLen);
    blake3::Hasher h;
    ASSERT_TRUE(h.small_input());
    EXPECT_TRUE(h.small_input()->empty());
    h.update(std::string_view(data.data(), 1000));
    h.update(std::string_view(data.data() + 1000, blake3::kSmallInputLen - 1000));
    ASSERT_TRUE(h.small_input());
    EXPECT_EQ(h.small_input()->size(), blake3::kSmallInputLen);
    const std::span<const std::uint8_t> gathered = *h.small_input();
    blake3::Digest lane;
    blake3::hash_small_many(std::span(&gathered, 1), &lane);
    EXPECT_EQ(lane, h.finalize());
    h.update(std::string_view(data.data() + blake3::kSmallInputLen, 1));
    EXPECT_FALSE(h.small_input());
    EXPECT_EQ(h.finalize(), blake3::hash(std::string_view(data.data(), blake3::kSmallInputLen + 1)));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Blake3Backends, ::testing::ValuesIn(blake3::detail::kBackends), backend_param_name);

TEST(Blake3, MatchesB3sumOnFiles) {
    char path[] = "/tmp/blake3_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{8 * 1024 * 1024 + 9}}) {
        std::string data = pattern(len);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
        std::string out = run(std::string("b3sum --no-mmap --no-names ") + path);
        ASSERT_FALSE(out.empty()) << "b3sum did not run";
        EXPECT_EQ(blake3::hash_hex(data) + "\n", out) << "length " << len;
    }
    std::remove(path);
}

TEST(Blake3, HexFormatting) {
    blake3::Digest d{};
    d[0] = 0x0f;
    d[1] = 0xa0;
    d[31] = 0xff;
    std::string hex = blake3::to_hex(d);
    EXPECT_EQ(hex.substr(0, 4), "0fa0");
    EXPECT_EQ(hex.substr(60), "00ff");
    EXPECT_EQ(hex.size(), 64u);
}

// ---- Each kernel against the portable code, at every boundary ----------------

using blake3::detail::Backend;

// Lengths just under, at and over every boundary the kernels cut at: blocks
// (64 B), chunks (1 KiB), the lane groups of four and eight chunks, the
// gathering and side-by-side limit of sixteen chunks, and subtrees of 2^k
// chunks with and without a lane group after them. Ascending.
std::vector<std::size_t> boundary_lengths() {
    std::vector<std::size_t> out = {0, 1};
    auto around = [&](std::size_t b) { out.insert(out.end(), {b - 1, b, b + 1}); };
    for (std::size_t blocks : {1, 2, 3, 8, 15}) around(blocks * 64);
    for (std::size_t chunks = 1; chunks <= 17; ++chunks) around(chunks * 1024);
    for (std::size_t chunks : {20, 24, 31, 32, 33, 36, 40, 64, 72, 128, 256, 512, 1024}) around(chunks * 1024);
    return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 56);
    return out;
}

std::vector<Backend> simd_backends() {
    std::vector<Backend> out;
    for (Backend b : blake3::detail::kBackends)
        if (b != Backend::portable) out.push_back(b);
    return out;
}

// One SIMD backend forced, the portable one at hand for the expected answers.
class Blake3KernelVsPortable : public Blake3Backends {
protected:
    // f() with the portable backend; the kernel under test is forced again after.
    template <class F>
    auto portable(F&& f) {
        blake3::detail::set_backend(Backend::portable);
        auto result = f();
        EXPECT_EQ(blake3::detail::set_backend(GetParam()), GetParam());
        return result;
    }
    const char* kernel() const { return blake3::detail::backend_name(GetParam()); }
};

TEST(Blake3, PortableMatchesPythonPackageAtEveryBoundary) {
    // The anchor of the comparisons below: the portable code itself is right
    // at each boundary length.
    const std::vector<std::size_t> lengths = boundary_lengths();
    const std::vector<std::string> expected = python_pattern_digests(lengths);
    ASSERT_EQ(expected.size(), lengths.size()) << "python blake3 oracle did not run";
    ASSERT_EQ(blake3::detail::set_backend(Backend::portable), Backend::portable);
    const std::string data = pattern(lengths.back());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string_view input(data.data(), lengths[i]);
        EXPECT_EQ(blake3::hash_hex(input), expected[i]) << "length " << lengths[i];
        blake3::Hasher h;
        for (std::size_t off = 0; off < input.size(); off += 1000) h.update(input.substr(off, 1000));
        EXPECT_EQ(h.finalize_hex(), expected[i]) << "length " << lengths[i] << " in pieces of 1000";
    }
    blake3::detail::set_backend(blake3::detail::best_backend());
}

TEST_P(Blake3KernelVsPortable, OneShotAtEveryBoundary) {
    const std::vector<std::size_t> lengths = boundary_lengths();
    const std::vector<std::uint8_t> data = random_bytes(lengths.back() + 3, 1);
    for (std::size_t offset : {0, 3}) {  // aligned and unaligned loads
        for (std::size_t len : lengths) {
            const std::span<const std::uint8_t> in(data.data() + offset, len);
            const blake3::Digest want = portable([&] { return blake3::hash(in); });
            EXPECT_EQ(blake3::hash(in), want) << kernel() << ", length " << len << ", offset " << offset;
        }
    }
}

TEST_P(Blake3KernelVsPortable, StreamedInOddPiecesAtEveryBoundary) {
    // Odd piece sizes just under and over a block, a chunk, a lane group and
    // the hasher's 16 KiB gathering, each alone and all of them in turn.
    const std::vector<std::size_t> lengths = boundary_lengths();
    const std::vector<std::uint8_t> data = random_bytes(lengths.back(), 2);
    const std::size_t pieces[] = {1, 7, 65, 1023, 1025, 4097, 16383, 16385};
    for (std::size_t len : lengths) {
        const std::span<const std::uint8_t> in(data.data(), len);
        const blake3::Digest want = portable([&] { return blake3::hash(in); });
        for (std::size_t piece : pieces) {
            if (piece == 1 && len > 20 * 1024) continue;  // keep the run short
            blake3::Hasher h;
            for (std::size_t off = 0; off < len; off += piece) h.update(in.subspan(off, std::min(piece, len - off)));
            EXPECT_EQ(h.finalize(), want) << kernel() << ", length " << len << " in pieces of " << piece;
        }
        blake3::Hasher h;
        std::size_t off = 0;
        for (std::size_t k = 0; off < len; ++k) {
            const std::size_t piece = std::min(pieces[(k * 5 + 3) % std::size(pieces)], len - off);
            h.update(in.subspan(off, piece));
            off += piece;
        }
        EXPECT_EQ(h.finalize(), want) << kernel() << ", length " << len << " in mixed pieces";
    }
}

TEST_P(Blake3KernelVsPortable, ManyInputsSideBySideAtEveryBoundary) {
    // Every boundary length up to a little past the side-by-side limit and a
    // few longer ones, each input at its own place in random bytes so that a
    // lane that takes another's bytes shows; in order, reversed and shuffled,
    // and in every batch size up to two lane groups past the widest.
    std::vector<std::size_t> lengths;
    for (std::size_t len : boundary_lengths())
        if (len <= 17 * 1024 + 1 || len == 33 * 1024 + 1 || len == 64 * 1024) lengths.push_back(len);
    const std::vector<std::uint8_t> data = random_bytes(1 << 20, 3);
    std::vector<std::span<const std::uint8_t>> inputs;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        inputs.emplace_back(data.data() + (i * 4099) % (data.size() - lengths[i]), lengths[i]);
    const std::vector<blake3::Digest> want = portable([&] {
        std::vector<blake3::Digest> out;
        for (const auto& in : inputs) out.push_back(blake3::hash(in));
        return out;
    });
    auto check = [&](const std::vector<std::size_t>& order, const std::string& what) {
        std::vector<std::span<const std::uint8_t>> batch;
        for (std::size_t i : order) batch.push_back(inputs[i]);
        std::vector<blake3::Digest> got(batch.size());
        blake3::hash_small_many(batch, got.data());
        for (std::size_t k = 0; k < order.size(); ++k)
            EXPECT_EQ(got[k], want[order[k]])
                << kernel() << ", " << what << ", input " << k << " of length " << lengths[order[k]];
    };
    std::vector<std::size_t> order(inputs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    check(order, "in order");
    std::reverse(order.begin(), order.end());
    check(order, "reversed");
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
    check(order, "shuffled");
    for (std::size_t start = 0; start < 9; ++start)
        for (std::size_t count = 1; count <= 2 * blake3::internal::kMaxSimdDegree + 1; ++count) {
            std::vector<std::size_t> batch;
            for (std::size_t k = 0; k < count; ++k) batch.push_back(order[(start * 13 + k) % order.size()]);
            check(batch, "batch of " + std::to_string(count) + " from " + std::to_string(start));
        }
}

TEST_P(Blake3KernelVsPortable, ParallelUpdatesAtSubtreeBoundaries) {
    // Split updates on worker threads take the forced kernel too: lengths
    // around the split threshold and larger subtrees, after heads that leave
    // a started chunk, a whole one or the gathering full.
    std::vector<std::size_t> lengths;
    for (std::size_t len : boundary_lengths())
        if (len >= (256 << 10) - 1) lengths.push_back(len);
    lengths.push_back((2 << 20) + (64 << 10) + 1);
    const std::vector<std::uint8_t> data = random_bytes(lengths.back(), 5);
    for (std::size_t len : lengths) {
        const std::span<const std::uint8_t> in(data.data(), len);
        const blake3::Digest want = portable([&] { return blake3::hash(in); });
        for (std::size_t head : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{16385}}) {
            for (std::size_t threads : {2, 3, 8}) {
                blake3::Hasher h;
                h.update(in.first(head));
                blake3::update_parallel(h, in.subspan(head), threads);
                EXPECT_EQ(h.finalize(), want)
                    << kernel() << ", length " << len << " head " << head << " threads " << threads;
            }
            blake3::Hasher h;
            h.update(in.first(head));
            blake3::SplitUpdate split(h, in.subspan(head), 5);
            for (std::size_t job = split.jobs(); job-- > 0;) split.run(job);
            split.finish();
            EXPECT_EQ(h.finalize(), want) << kernel() << ", length " << len << " head " << head << " reversed jobs";
        }
    }
}

TEST_P(Blake3KernelVsPortable, ManyInputKernelCarriesTheCounterIntoItsHighWord) {
    // The many-input kernel alone, at counters no input of a test's size
    // reaches: lanes that straddle 2^32 carry into the high counter word.
    // Every input count up to two lane groups past the widest, whole and
    // parent blocks, and no byte written past the last input's value.
    namespace in = blake3::internal;
    in::HashManyFn fn = in::hash_many_portable;
    switch (GetParam()) {
        case Backend::avx2:
            fn = in::hash_many_avx2;
            break;
        case Backend::sse41:
            fn = in::hash_many_sse41;
            break;
        case Backend::portable:
            break;
    }
    constexpr std::size_t kInputs = 2 * in::kMaxSimdDegree + 1, kBlocks = 16;
    const std::vector<std::uint8_t> data = random_bytes(kInputs * kBlocks * in::kBlockLen, 6);
    const std::uint8_t* inputs[kInputs];
    for (std::size_t i = 0; i < kInputs; ++i) inputs[i] = data.data() + i * kBlocks * in::kBlockLen;
    std::uint32_t key[8];
    std::mt19937 rng(7);
    for (auto& w : key) w = static_cast<std::uint32_t>(rng());
    struct Flags {
        std::uint8_t flags, start, end;
    };
    const Flags flag_sets[] = {{0, in::kChunkStart, in::kChunkEnd},
                               {in::kParent, 0, 0},
                               {static_cast<std::uint8_t>(in::kParent | in::kRoot), 0, 0}};
    for (const std::uint32_t* k : {in::kIv, static_cast<const std::uint32_t*>(key)})
        for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{0xFFFFFFFF} - 4,
                                      std::uint64_t{0x100000003}, std::uint64_t{0xABCDEF0123}})
            for (bool increment : {true, false})
                for (std::size_t blocks : {std::size_t{1}, std::size_t{2}, kBlocks})
                    for (const Flags& f : flag_sets)
                        for (std::size_t num = 0; num <= kInputs; ++num) {
                            std::vector<std::uint8_t> want(32 * (kInputs + 1), 0xA5), got(want);
                            in::hash_many_portable(inputs, num, blocks, k, counter, increment, f.flags, f.start, f.end,
                                                   want.data());
                            fn(inputs, num, blocks, k, counter, increment, f.flags, f.start, f.end, got.data());
                            EXPECT_EQ(got, want)
                                << kernel() << ", " << num << " inputs of " << blocks << " blocks, counter " << counter
                                << (increment ? " counting" : "") << ", flags " << int(f.flags);
                        }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Blake3KernelVsPortable, ::testing::ValuesIn(simd_backends()), backend_param_name);

// ---- The dispatch ------------------------------------------------------------

TEST(Blake3Dispatch, BestBackendIsTheWidestTheTestsForce) {
    // The best backend is one the suites above run, by name: AVX2 where the
    // CPU has it, an AVX-512 CPU included, for no wider kernel exists.
    __builtin_cpu_init();
    const Backend expected = __builtin_cpu_supports("avx2")     ? Backend::avx2
                             : __builtin_cpu_supports("sse4.1") ? Backend::sse41
                                                                : Backend::portable;
    const Backend best = blake3::detail::best_backend();
    EXPECT_EQ(best, expected) << blake3::detail::backend_name(best);
    EXPECT_NE(std::find(std::begin(blake3::detail::kBackends), std::end(blake3::detail::kBackends), best),
              std::end(blake3::detail::kBackends));
    EXPECT_EQ(blake3::detail::active_backend(), best) << "nothing forced, the best one runs";
    std::vector<std::string> names;
    for (Backend b : blake3::detail::kBackends) names.push_back(blake3::detail::backend_name(b));
    EXPECT_EQ(names, (std::vector<std::string>{"portable", "sse41", "avx2"}));
}

TEST(Blake3Dispatch, EachBackendCanBeForcedAndOneTheCpuLacksFallsBack) {
    const Backend best = blake3::detail::best_backend();
    for (Backend b : blake3::detail::kBackends) {
        const Backend runs = static_cast<int>(b) <= static_cast<int>(best) ? b : best;
        EXPECT_EQ(blake3::detail::set_backend(b), runs) << blake3::detail::backend_name(b);
        EXPECT_EQ(blake3::detail::active_backend(), runs) << blake3::detail::backend_name(b);
    }
    blake3::detail::set_backend(best);
    EXPECT_EQ(blake3::detail::active_backend(), best);
}

}  // namespace
