/*
 * Checks the value types of a transform: input sources, output fields, the provider identity, the
 * limits and the expected output. The cases pin exact error messages, the bounds on either side of
 * a limit, and the JSON text that identities and limits are written as. Failures are compared
 * through outcome, which gives "ok" or the message as one string. The provider cases start from
 * sample_provider and change one part at a time, so its values have to agree with the payload
 * spelled out in the hashing test.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/identity.hpp"
#include "transform/records.hpp"
#include "transform_fixtures.hpp"

using namespace vostrel_core;
namespace vt = vostrel_core::testing;
using transform::TransformField;
using transform::TransformLimits;
using transform::TransformProviderIdentity;
using transform::TransformSource;
using transform::TransformSourceFormat;
using vt::outcome;
using vt::sample_provider;

TEST(TransformRecords, AliasRule) {
    // One letter and 63 digits make 64 characters, the longest alias the pattern
    // [a-z][a-z0-9_]{0,63} admits. Adding the "0" below gives 65 and has to fail.
    const std::string longest = "a" + std::string(63, '9');
    EXPECT_TRUE(transform::valid_alias("a"));
    EXPECT_TRUE(transform::valid_alias(longest));
    EXPECT_TRUE(transform::valid_alias("e_2"));
    // The list covers the empty text, one character too many, a digit or underscore in first
    // place, an upper-case letter, a hyphen, a space, and a letter outside ASCII given as its two
    // UTF-8 bytes.
    for (std::string bad : {std::string(), longest + "0", std::string("1a"), std::string("_a"), std::string("aB"),
                            std::string("a-b"), std::string("a b"), std::string("\xc3\xa9t")})
        EXPECT_FALSE(transform::valid_alias(bad)) << bad;
}

TEST(TransformRecords, SourceValidationChecksAliasFirstAndNothingElse) {
    // Alias, path and content ID are all bad here, so getting the alias message proves that the
    // alias is looked at before the other two.
    EXPECT_EQ(outcome(TransformSource::create("Bad", "", TransformSourceFormat::csv, 1, 1, "")),
              "transform input alias must match [a-z][a-z0-9_]{0,63}");
    EXPECT_EQ(outcome(TransformSource::create("a", "", TransformSourceFormat::csv, 1, 1, "x")),
              "transform source path and content ID are required");
    EXPECT_EQ(outcome(TransformSource::create("a", "/p", TransformSourceFormat::csv, 1, 1, "")),
              "transform source path and content ID are required");
    // Any non-empty content ID and zero counts pass.
    EXPECT_EQ(outcome(TransformSource::create("a", "/p", TransformSourceFormat::jsonl, 0, 0, "not-an-id")), "ok");
}

TEST(TransformRecords, FieldNameBoundCountsBytes) {
    // The type text "x" is accepted, so a field's type is not held to a list of known names at
    // this level; the last case shows that it may not be empty.
    EXPECT_EQ(outcome(TransformField::make(std::string(1024, 'n'), "x", false)), "ok");
    EXPECT_EQ(outcome(TransformField::make(std::string(1025, 'n'), "x", false)), "transform field is invalid");
    std::string two_byte;
    // Each round adds one character of two bytes, so 512 rounds fill the 1024 bytes exactly. One
    // more character makes 1026 bytes but just 513 characters, which a limit counted in characters
    // would let through.
    for (int i = 0; i < 512; ++i) two_byte += "\xc3\xa9";
    EXPECT_EQ(outcome(TransformField::make(two_byte, "string", true)), "ok");
    EXPECT_EQ(outcome(TransformField::make(two_byte + "\xc3\xa9", "string", true)), "transform field is invalid");
    EXPECT_EQ(outcome(TransformField::make("", "string", true)), "transform field is invalid");
    EXPECT_EQ(outcome(TransformField::make("id", "", true)), "transform field is invalid");
}

TEST(TransformRecords, ProviderIdentityHashesTheExactPayload) {
    TransformProviderIdentity identity = sample_provider();
    // The payload holds the identity's members without provider_id, since that is the value
    // derived from it. Member order and spacing matter: any difference in the text gives another
    // hash.
    const std::string payload =
        R"({"protocol":"vostrel.transform-provider.v1","protocol_version":1,"implementation":"vostrel-duckdb-python",)"
        R"("implementation_version":"0.9.0","duckdb_version":"1.1.3","python_implementation":"CPython",)"
        R"("python_version":"3.12.1","serializer_version":1,"source_loader_policy_version":2,"sql_policy_version":1})";
    blake3::Hasher h;
    // The prefix is 29 characters plus a NUL that separates it from the payload. The length 30 is
    // given explicitly because a view built from the bare literal would stop before the NUL and
    // lead to a different ID.
    h.update(std::string_view("vostrel-transform-provider-v1\0", 30));
    h.update(payload);
    EXPECT_EQ(identity.provider_id, core::format_content_id("provider", h.finalize()));
    EXPECT_TRUE(identity.validate().ok());
    // An empty Python version is refused when an identity is created, although validate accepts
    // empty reported texts, as the next test shows.
    EXPECT_EQ(outcome(TransformProviderIdentity::create("0.9.0", "1.1.3", "CPython", "")),
              "transform provider identity is incomplete");
}

TEST(TransformRecords, ProviderIdentityValidation) {
    using Edit = void (*)(TransformProviderIdentity&);
    // No edit recomputes provider_id. The first one changes a reported text, so it is the stale ID
    // that gives it away; the others alter the protocol, a version number or the implementation
    // name.
    const Edit edits[] = {
        [](TransformProviderIdentity& p) { p.duckdb_version = "1.2.0"; },
        [](TransformProviderIdentity& p) { p.protocol_version = 2; },
        [](TransformProviderIdentity& p) { p.source_loader_policy_version = 1; },
        [](TransformProviderIdentity& p) { p.protocol = "vostrel.transform-provider.v2"; },
        [](TransformProviderIdentity& p) { p.implementation = "other"; },
    };
    for (Edit edit : edits) {
        TransformProviderIdentity p = sample_provider();
        edit(p);
        EXPECT_EQ(outcome(p.validate()), "transform provider identity is invalid");
    }
    // The reported texts are opaque: empty ones with a matching identity pass.
    TransformProviderIdentity empty = sample_provider();
    empty.python_version.clear();
    empty.implementation_version.clear();
    // The ID has to be computed after both texts are cleared, or it would belong to the old values
    // and validate would refuse it.
    empty.provider_id = *empty.compute_id();
    EXPECT_TRUE(empty.validate().ok());
    // A different ID shows that the cleared texts are part of what is hashed.
    EXPECT_NE(empty.provider_id, sample_provider().provider_id);
}

TEST(TransformRecords, ProviderIdentityReaderIsStrict) {
    const std::string good = sample_provider().to_compact();
    EXPECT_TRUE(TransformProviderIdentity::from_json(good).ok());
    // Works on a copy of the good text and changes the first match. The searched text must occur
    // in it, because std::string::replace throws when given the npos of a failed search.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // 256 and -1 lie just outside the range of an unsigned byte. The third text is cut off before
    // provider_id and closed again, so that member is missing, and the fourth carries a member the
    // reader does not know.
    for (const std::string& bad : {replace("\"protocol_version\":1", "\"protocol_version\":256"),
                                   replace("\"protocol_version\":1", "\"protocol_version\":-1"),
                                   good.substr(0, good.find(",\"provider_id\"")) + "}", replace("{", "{\"extra\":1,")})
        EXPECT_FALSE(TransformProviderIdentity::from_json(bad).ok()) << bad;
}

TEST(TransformRecords, SourceFormatReadsOnlyItsThreeNames) {
    TransformSource source = vt::sample_source("a");
    source.format = TransformSourceFormat::parquet;
    const std::string text = json::encode_compact(source);
    EXPECT_NE(text.find("\"format\":\"parquet\""), std::string::npos);
    EXPECT_EQ(json::decode<TransformSource>(text).value(), source);
    for (std::string_view format : {"\"CSV\"", "\" csv\"", "\"json\""}) {
        std::string bad = text;
        // The 9 is the length of "parquet" with its two quotes. The replacements bring their own
        // quotes, so the text stays valid JSON and the format name alone is at fault.
        bad.replace(bad.find("\"parquet\""), 9, format);
        EXPECT_FALSE(json::decode<TransformSource>(bad).ok()) << bad;
    }
}

TEST(TransformRecords, LimitsDefaultAndRanges) {
    const TransformLimits d;
    // Comparing the whole text pins the member names and their order along with the default
    // values.
    EXPECT_EQ(json::encode_compact(d),
              R"({"inputs":16,"source_bytes":536870912,"source_rows":2000000,"sql_bytes":65536,"parameters":256,)"
              R"("parameter_bytes":65536,"output_rows":2000000,"output_bytes":536870912,"output_fields":256,)"
              R"("fetch_batch_rows":65536,"duckdb_memory_bytes":536870912,"provider_stdout_bytes":1048576,)"
              R"("provider_stderr_bytes":1048576,"wall_time_seconds":900})");
    EXPECT_TRUE(d.within_protocol_v1());
    // Zero parameters are in range, since a query need not take one, while zero inputs or zero
    // output fields are refused below.
    TransformLimits no_parameters;
    no_parameters.parameters = 0;
    EXPECT_TRUE(no_parameters.within_protocol_v1());
    using Edit = void (*)(TransformLimits&);
    // The upper cases are one past the default: 901 against 900 seconds, 257 against 256
    // parameters, 2000001 against 2000000 rows. For these three members the default is therefore
    // also the maximum.
    const Edit out_of_range[] = {
        [](TransformLimits& l) { l.wall_time_seconds = 0; },
        [](TransformLimits& l) { l.wall_time_seconds = 901; },
        [](TransformLimits& l) { l.inputs = 0; },
        [](TransformLimits& l) { l.parameters = 257; },
        [](TransformLimits& l) { l.output_fields = 0; },
        [](TransformLimits& l) { l.source_rows = 2000001; },
    };
    for (Edit edit : out_of_range) {
        // A fresh object for each edit keeps one out-of-range member from hiding that another is
        // accepted.
        TransformLimits l;
        edit(l);
        EXPECT_FALSE(l.within_protocol_v1());
    }
}

TEST(TransformRecords, ExpectedOutputsCompareSchemasInOrder) {
    transform::TransformExpectedOutput a = vt::sample_expected();
    transform::TransformExpectedOutput b = a;
    EXPECT_EQ(a, b);
    // Both values still hold the same fields after the swap, so a comparison that ignored order
    // would call them equal. The sample needs two differing fields in front for this to work.
    std::swap(b.schema[0], b.schema[1]);
    EXPECT_NE(a, b);
}
