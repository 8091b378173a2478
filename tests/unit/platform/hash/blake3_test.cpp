#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/hash/blake3.hpp"
#include "source_dir.hpp"

using namespace vostrel_core;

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

// Digests from the pip blake3 package, one per entry of kLengths.
const std::vector<std::string>& python_digests() {
    static const std::vector<std::string> digests = [] {
        std::string python = vostrel_core::testing::source_dir() + "/.venv/bin/python";
        std::string lens;
        for (std::size_t n : kLengths) lens += std::to_string(n) + ",";
        std::string cmd = python +
                          " -c 'import blake3\n"
                          "lens=[" +
                          lens +
                          "]\n"
                          "data=bytes(i % 251 for i in range(max(lens)))\n"
                          "for n in lens: print(blake3.blake3(data[:n]).hexdigest())'";
        return split_lines(run(cmd));
    }();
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
    static const std::vector<std::string> digests = [] {
        std::string lens;
        for (std::size_t n : kSplitLengths) lens += std::to_string(n) + ",";
        std::string cmd = (vostrel_core::testing::source_dir() + "/.venv/bin/python") +
                          " -c 'import blake3\n"
                          "lens=[" +
                          lens +
                          "]\n"
                          "data=(bytes(range(251))*(max(lens)//251+1))[:max(lens)]\n"
                          "for n in lens: print(blake3.blake3(data[:n]).hexdigest())'";
        return split_lines(run(cmd));
    }();
    return digests;
}

// Runs a test body once per many-chunk kernel the CPU has.
class Blake3Backends : public ::testing::TestWithParam<blake3::detail::Backend> {
protected:
    void SetUp() override {
        if (blake3::detail::set_backend(GetParam()) != GetParam()) GTEST_SKIP() << "kernel not supported by this CPU";
    }
    void TearDown() override { blake3::detail::set_backend(blake3::detail::best_backend()); }
};

}  // namespace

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

INSTANTIATE_TEST_SUITE_P(Kernels, Blake3Backends,
                         ::testing::Values(blake3::detail::Backend::portable, blake3::detail::Backend::sse41,
                                           blake3::detail::Backend::avx2, blake3::detail::Backend::avx512),
                         [](const auto& info) {
                             switch (info.param) {
                                 case blake3::detail::Backend::portable:
                                     return "portable";
                                 case blake3::detail::Backend::sse41:
                                     return "sse41";
                                 case blake3::detail::Backend::avx2:
                                     return "avx2";
                                 case blake3::detail::Backend::avx512:
                                     return "avx512";
                             }
                             return "unknown";
                         });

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
