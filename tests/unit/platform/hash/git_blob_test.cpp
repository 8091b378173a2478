/*
 * Feeds known inputs to the blob hasher in pieces of several sizes and checks that the hex id does
 * not depend on how the input was cut.
 */
#include "platform/hash/git_blob.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vostrel_core;

// Expected ids from `git hash-object --stdin`.
TEST(GitBlob, MatchesGitHashObjectWhenStreamed) {
    std::string pattern(100000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
    const struct {
        std::string input;
        const char* id;
    } cases[] = {
        {"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
        {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
        {pattern, "88aea5919fa556a475407a5274e7dcd204ab3b64"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {1, 64, 4097}) {
            // The size is given up front since git hashes a header holding the length before the
            // content; the empty input gets no update at all.
            git_blob::Hasher h(c.input.size());
            for (std::size_t off = 0; off < c.input.size(); off += piece)
                h.update(std::string_view(c.input).substr(off, piece));
            EXPECT_EQ(h.finalize_hex(), c.id) << c.input.size() << " in pieces of " << piece;
        }
    }
}
