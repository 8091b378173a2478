/*
 * Checks SHA-256 digests against fixed vectors, then checks that hashing in pieces, finalizing
 * twice, resetting and moving a hasher all agree with the one-shot functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/hash/sha256.hpp"

using namespace vostrel_core;

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256::hash_hex(c.input), c.digest) << c.input.size();
}

TEST(Sha256, StreamedPiecesMatchOneShot) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    const std::string expected = sha256::hash_hex(data);
    // Blocks are 64 bytes, so these sizes fall just below, on and just above a block edge, and
    // 4097 leaves one byte past 64 whole blocks.
    for (std::size_t piece : {1, 7, 63, 64, 65, 4097}) {
        sha256::Hasher h;
        for (std::size_t off = 0; off < data.size(); off += piece) h.update(std::string_view(data).substr(off, piece));
        EXPECT_EQ(h.finalize_hex(), expected) << piece;
        EXPECT_EQ(h.finalize_hex(), expected) << "finalize leaves the state intact";
    }
    sha256::Hasher h;
    h.update(std::string_view("junk"));
    // Had reset left any of the junk behind, or the move lost state, the digest would differ from
    // that of abc alone.
    h.reset();
    sha256::Hasher moved = std::move(h);
    moved.update(std::string_view("abc"));
    EXPECT_EQ(moved.finalize(), sha256::hash(std::string_view("abc")));
}
