#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "records/canonical.hpp"
#include "records/number.hpp"

using namespace vostrel_core;
using records::CanonicalEncoder;

namespace {

// The content digest of the encoding written while the text is walked.
std::string encoded_hex(CanonicalEncoder& encoder, std::string_view text) {
    encoder.reset();
    json::Reader reader(text);
    EXPECT_TRUE(reader.visit(encoder)) << text;
    blake3::Hasher hasher;
    hasher.update(records::kRecordContentTag);
    hasher.update(encoder.bytes());
    return blake3::to_hex(hasher.finalize());
}

// The same digest from the buffer the encoder hands over, tag first.
std::string handed_over_hex(CanonicalEncoder& encoder, std::string_view text, std::string& taken) {
    encoder.reset(records::kRecordContentTag);
    json::Reader reader(text);
    EXPECT_TRUE(reader.visit(encoder)) << text;
    encoder.swap_buffer(taken);
    return blake3::to_hex(blake3::hash(taken));
}

}  // namespace

// The oracle is the digest of the parsed value: repeated members, member
// order, nesting, escapes and number forms must all come out the same.
TEST(CanonicalEncoder, EncodesWhatTheParsedValueHashes) {
    const std::string deep = std::string(125, '[') + "{\"b\":1,\"a\":[]}" + std::string(125, ']');
    const std::string cases[] = {
        "{}",
        "{\"id\":1}",
        "{\"b\":1,\"a\":2}",
        "{\"a\":1,\"a\":2}",
        "{\"b\":0,\"a\":1,\"b\":2,\"a\":null,\"c\":3}",
        "{\"z\":{\"y\":[1,{\"q\":true,\"p\":false}],\"x\":{}},\"a\":[[],[[]],{}]}",
        "{\"id\":\"caf\\u00e9\",\"\\u0061\":\"\\ud83d\\ude00\",\"a\\\"\":\"tab\\tend\",\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}",
        "{\"n\":[0,-0,1.50,1E+2,-120.0e-2,1e400,12345678901234567890123]}",
        "{\"ab\":1,\"a\":2,\"\":3,\"b\":4,\"aa\":5,\"\xc3\xa9\":6,\"~\":7}",
        "{\"id\":\"x\",\"text\":\"" + std::string(3000, 'w') + "\",\"meta\":{\"n\":1,\"ok\":true},\"label\":\"cat\"}",
        "[{\"b\":1,\"a\":1},{\"a\":1,\"a\":{\"d\":1,\"c\":2}}]",
        deep,
        " \"s\" ",
        "null",
    };
    CanonicalEncoder encoder;  // reused, as a scan reuses it line after line
    std::string taken;         // and trades buffers with the hashing slots
    for (const std::string& text : cases) {
        auto parsed = json::parse_data(text);
        ASSERT_TRUE(parsed) << text;
        const std::string expected = blake3::to_hex(records::canonical_record_digest(*parsed));
        EXPECT_EQ(encoded_hex(encoder, text), expected) << text;
        EXPECT_EQ(handed_over_hex(encoder, text, taken), expected) << text;
    }
}
