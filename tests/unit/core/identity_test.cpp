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
        core::IdentityKind kind;
        std::string payload;
    } cases[] = {
        {core::kRevisionV3, ""},
        {core::kReviewV1, "{\"a\":1}"},
        {core::kJsonlRecordsetV1, std::string(70000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        std::string expected = b3sum(std::string(c.kind.tag) + c.payload);
        ASSERT_EQ(expected.size(), 64u) << "b3sum did not run";
        EXPECT_EQ(core::blake3_content_id(c.kind, c.payload), std::string(c.kind.prefix) + "_" + expected);
    }
    // The empty payload covers the tag and its zero byte only.
    EXPECT_EQ(b3sum("vostrel-revision-v3" + std::string(1, '\0')),
              core::blake3_content_id(core::kRevisionV3, "").substr(4));
}

TEST(Identity, TagsCarryOneZeroByte) {
    EXPECT_EQ(core::kRevisionV3.tag.size(), 20u);
    EXPECT_EQ(core::kRevisionV3.tag.back(), '\0');
    EXPECT_EQ(core::kRevisionV3.tag.substr(0, 19), "vostrel-revision-v3");
    EXPECT_EQ(core::kRemediationActionV1.tag, std::string_view("vostrel-remediation-action-v1\0", 30));
}

TEST(Identity, TagVersionsAndPrefixes) {
    const std::string payload = "{\"parents\":[]}";
    std::string v2 = core::blake3_content_id(core::kRevisionV2, payload);
    std::string v3 = core::blake3_content_id(core::kRevisionV3, payload);
    EXPECT_NE(v2, v3);
    EXPECT_EQ(v2.substr(0, 4), "rev_");
    EXPECT_EQ(v3.substr(0, 4), "rev_");
    std::string chg = core::blake3_content_id({"chg", core::kRevisionV3.tag}, payload);
    EXPECT_EQ(chg.substr(0, 4), "chg_");
    EXPECT_EQ(chg.substr(4), v3.substr(4));
    EXPECT_EQ(v3.size(), 4u + 64u);
    EXPECT_EQ(v3.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(Identity, StreamingEqualsWholePayload) {
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 256);
    std::string expected = core::blake3_content_id(core::kChangesetV2, payload);
    core::ContentIdHasher h(core::kChangesetV2);
    for (std::size_t off = 0; off < payload.size(); off += 1009) h.update(std::string_view(payload).substr(off, 1009));
    EXPECT_EQ(h.content_id(), expected);
    EXPECT_EQ(core::format_content_id("changeset", h.digest()), expected);
    EXPECT_EQ(core::ContentIdHasher(core::kInventoryV2).content_id(), core::blake3_content_id(core::kInventoryV2, ""));
}

TEST(Identity, LowerHexTable) {
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        std::size_t length;
        bool ok;
    } cases[] = {
        {hex64, 64, true},
        {"00ff00ff00ff00ff", 16, true},
        {"", 0, true},
        {hex64, 63, false},
        {hex64.substr(0, 63), 64, false},
        {hex64.substr(0, 63) + "A", 64, false},
        {hex64.substr(0, 63) + "g", 64, false},
        {hex64.substr(0, 63) + "/", 64, false},
        {hex64.substr(0, 63) + ":", 64, false},
        {hex64.substr(0, 63) + "`", 64, false},
        {hex64.substr(0, 62) + "\xc3\xa9", 64, false},
    };
    for (const auto& c : cases) EXPECT_EQ(core::is_lower_hex(c.text, c.length), c.ok) << c.text << " " << c.length;
}
