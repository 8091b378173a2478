#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/identity.hpp"

using namespace vostrel_core;

namespace {

// b3sum over the exact bytes, as an independent oracle.
std::string b3sum(const std::string& bytes) {
    char path[] = "/tmp/identity_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
    std::string out;
    if (FILE* p = popen((std::string("b3sum --no-mmap --no-names ") + path).c_str(), "r")) {
        char line[128];
        if (fgets(line, sizeof line, p)) out = line;
        pclose(p);
    }
    std::remove(path);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(Identity, MatchesB3sumOverTagZeroAndPayload) {
    struct Case {
        std::string_view prefix;
        std::string_view tag;
        std::string payload;
    } cases[] = {
        {core::kRevisionPrefix, core::kRevisionTagV3, ""},
        {core::kReviewPrefix, core::kReviewTagV1, "{\"a\":1}"},
        {core::kJsonlRecordsetPrefix, core::kJsonlRecordsetTagV1,
         std::string(70000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        std::string expected = b3sum(std::string(c.tag) + c.payload);
        ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
        EXPECT_EQ(core::blake3_content_id(c.prefix, c.tag, c.payload),
                  std::string(c.prefix) + "_" + expected);
    }
    // The empty payload covers the tag and its zero byte only.
    EXPECT_EQ(b3sum("vostrel-revision-v3" + std::string(1, '\0')),
              core::blake3_content_id("rev", core::kRevisionTagV3, "").substr(4));
}

TEST(Identity, TagsCarryOneZeroByte) {
    EXPECT_EQ(core::kRevisionTagV3.size(), 20u);
    EXPECT_EQ(core::kRevisionTagV3.back(), '\0');
    EXPECT_EQ(core::kRevisionTagV3.substr(0, 19), "vostrel-revision-v3");
    EXPECT_EQ(core::kRemediationActionTagV1, std::string_view("vostrel-remediation-action-v1\0", 30));
}

TEST(Identity, TagVersionsAndPrefixes) {
    const std::string payload = "{\"parents\":[]}";
    std::string v2 = core::blake3_content_id("rev", core::kRevisionTagV2, payload);
    std::string v3 = core::blake3_content_id("rev", core::kRevisionTagV3, payload);
    EXPECT_NE(v2, v3);
    std::string chg = core::blake3_content_id("chg", core::kRevisionTagV3, payload);
    EXPECT_EQ(chg.substr(0, 4), "chg_");
    EXPECT_EQ(chg.substr(4), v3.substr(4));
    EXPECT_EQ(v3.size(), 4u + 64u);
    EXPECT_EQ(v3.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(Identity, StreamingEqualsWholePayload) {
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 256);
    std::string expected = core::blake3_content_id("changeset", core::kChangesetTagV2, payload);
    core::ContentIdHasher h(core::kChangesetTagV2);
    for (std::size_t off = 0; off < payload.size(); off += 1009)
        h.update(std::string_view(payload).substr(off, 1009));
    EXPECT_EQ(h.content_id("changeset"), expected);
    EXPECT_EQ(core::format_content_id("changeset", h.digest()), expected);
    EXPECT_EQ(core::ContentIdHasher(core::kInventoryTagV2).content_id("inventory"),
              core::blake3_content_id("inventory", core::kInventoryTagV2, ""));
}
