/*
 * Pins the text and digest that give findings their identity. Number lexemes go into the canonical
 * JSON text, that text is hashed into the fingerprint, and indexed_findings joins part of the
 * fingerprint with an occurrence counter to form the id. A change to number spelling, key order or
 * escaping therefore changes the ids as well. The last test covers the typed accessors, which
 * return nothing instead of converting between types.
 */
#include "report.hpp"

#include <gtest/gtest.h>

#include "platform/sha256.hpp"

namespace vostrel_core::report {
namespace {

json::Value num(const char* text) { return json::Value::number_text(text); }

TEST(PythonNumberLexeme, MatchesPythonRepr) {
    // Integers keep their digits, even thirty of them. A fraction or exponent sends the text
    // through a double, so 12345678901234567.0 rounds to 1.2345678901234568e+16. Fixed notation
    // covers 0.0001 up to just below 1e16; outside that range the exponent form is used.
    const std::pair<const char*, const char*> cases[] = {
        {"7", "7"},
        {"-0", "-0"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"1.0", "1.0"},
        {"1.50", "1.5"},
        {"1E3", "1000.0"},
        {"1e2", "100.0"},
        {"0e0", "0.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"3.14159", "3.14159"},
        {"0.0001", "0.0001"},
        {"2.5e-3", "0.0025"},
        {"0.00001", "1e-05"},
        {"0.000015", "1.5e-05"},
        {"-1.5E-7", "-1.5e-07"},
        {"1e15", "1000000000000000.0"},
        {"9999999999999998.0", "9999999999999998.0"},
        {"1e16", "1e+16"},
        {"12345678901234567.0", "1.2345678901234568e+16"},
        {"1.5e300", "1.5e+300"},
        {"5e-324", "5e-324"},
        {"1e-400", "0.0"},
        {"15e-1", "1.5"},
    };
    for (auto [written, lexeme] : cases) {
        auto got = python_number_lexeme(written);
        ASSERT_TRUE(got.ok()) << written;
        EXPECT_EQ(*got, lexeme) << written;
    }
    // Overflow is an error because JSON has no infinity, whereas the underflow of 1e-400 above is
    // accepted as 0.0.
    auto inf = python_number_lexeme("1e400");
    ASSERT_FALSE(inf.ok());
    EXPECT_EQ(inf.error().render(), "evidence numbers must be finite");
}

TEST(NormalizedExponent, SignAndPadding) {
    EXPECT_EQ(*normalized_exponent("1e16").value(), "1e+16");
    EXPECT_EQ(*normalized_exponent("1.5e-7").value(), "1.5e-07");
    EXPECT_EQ(*normalized_exponent("1e308").value(), "1e+308");
    EXPECT_EQ(*normalized_exponent("5e-324").value(), "5e-324");
    // A number without an exponent is a success holding an empty optional, not an error.
    EXPECT_FALSE(normalized_exponent("12.5").value().has_value());
    for (const char* bad : {"1e", "1e+", "1e1x", "1e99999999999"})
        EXPECT_EQ(normalized_exponent(bad).error().render(), "invalid number exponent") << bad;
}

Finding example_finding() {
    Finding f;
    f.code = "LABEL_CHANGED";
    f.severity = Severity::Warning;
    f.message = "label changed";
    // Ids, evidence keys and the score 1.50 are deliberately not in canonical form, so the
    // canonical text differs from the input in each of them.
    f.sample_ids = {"b", "a"};
    f.evidence["to"] = "cat";
    f.evidence["from"] = "dog";
    f.evidence["score"] = num("1.50");
    f.evidence["rows"] = json::Value(json::Array{num("2"), "x", nullptr, true});
    return f;
}

TEST(FindingFingerprint, CanonicalTextAndDigest) {
    Finding f = example_finding();
    const std::string expected =
        R"({"code":"LABEL_CHANGED","evidence":{"from":"dog","rows":[2,"x",null,true],"score":1.5,"to":"cat"},)"
        R"("message":"label changed","sample_ids":["a","b"],"severity":"warning"})";
    EXPECT_EQ(canonical_finding_text(f).value(), expected);
    // The NUL between prefix and text is appended as a char; inside a string literal it would end
    // the string there.
    EXPECT_EQ(finding_fingerprint(f).value(),
              sha256::hash_hex(std::string("vostrel-finding-v1") + '\0' + expected));
}

TEST(FindingFingerprint, EscapesAndNumberForms) {
    Finding f;
    f.code = "C";
    f.evidence["t"] = std::string("q\"b\\t\tu\x1f/\xc3\xa9");
    EXPECT_NE(canonical_finding_text(f).value().find(R"("t":"q\"b\\t\tu\u001f/)"), std::string::npos);

    auto fp_with = [](const char* number) {
        Finding g;
        g.code = "C";
        g.evidence["n"] = num(number);
        return finding_fingerprint(g).value();
    };
    EXPECT_EQ(fp_with("1.5"), fp_with("1.50"));
    EXPECT_EQ(fp_with("1.5"), fp_with("15e-1"));
    // Integer and float forms stay apart even when the values are equal, unlike the respelled
    // floats above.
    EXPECT_NE(fp_with("1"), fp_with("1.0"));
    EXPECT_NE(fp_with("-0"), fp_with("-0.0"));
}

TEST(IndexedFindings, CanonicalOrderAndOccurrences) {
    ReviewReport r;
    Finding info;
    info.code = "A";
    info.severity = Severity::Info;
    Finding warn = example_finding();
    Finding warn_reordered = warn;
    warn_reordered.sample_ids = {"a", "b"};
    // Neither a stored id nor the order of sample ids enters the fingerprint, so this finding
    // counts as a second occurrence of warn.
    warn_reordered.id = "stored";
    Finding err;
    err.code = "Z";
    err.severity = Severity::Error;
    r.findings = {info, warn, err, warn_reordered};

    auto indexed = r.indexed_findings().value();
    ASSERT_EQ(indexed.size(), 4u);
    // Errors come first, then warnings, then info, and equal findings keep their report order. The
    // entries point into r.findings, so the report must outlive them.
    EXPECT_EQ(indexed[0].finding, &r.findings[2]);
    EXPECT_EQ(indexed[1].finding, &r.findings[1]);
    EXPECT_EQ(indexed[2].finding, &r.findings[3]);
    EXPECT_EQ(indexed[3].finding, &r.findings[0]);
    std::string fp = finding_fingerprint(warn).value();
    EXPECT_EQ(indexed[1].id, "fnd_" + fp.substr(0, 20) + "_0001");
    EXPECT_EQ(indexed[2].id, "fnd_" + fp.substr(0, 20) + "_0002");

    // Identities survive a reorder of the report.
    ReviewReport reordered;
    reordered.findings = {err, warn, info};
    auto again = reordered.indexed_findings().value();
    EXPECT_EQ(again[0].id, indexed[0].id);
    EXPECT_EQ(again[1].id, indexed[1].id);
    EXPECT_EQ(again[2].id, indexed[3].id);
}

TEST(IndexedFindings, FiveDigitCounterAndFailure) {
    ReviewReport r;
    Finding f;
    f.code = "SAME";
    r.findings.assign(10000, f);
    auto indexed = r.indexed_findings().value();
    // Offset 24 skips "fnd_" and 20 digest digits. The counter is padded to four digits and grows
    // to five at 10000, and the entries stay in numeric order.
    EXPECT_EQ(indexed.back().id.substr(24), "_10000");
    EXPECT_EQ(indexed[9998].id.substr(24), "_9999");

    // One finding that cannot be fingerprinted fails the whole call.
    r.findings.back().evidence["x"] = num("1e400");
    EXPECT_EQ(r.indexed_findings().error().render(), "evidence numbers must be finite");
}

TEST(FindingAccessors, EvidenceAndMetadata) {
    Finding f;
    f.evidence["n"] = num("12");
    f.evidence["f"] = num("12.0");
    f.evidence["e"] = num("1.2e1");
    f.evidence["neg"] = num("-12");
    f.evidence["big"] = num("18446744073709551616");
    f.evidence["s"] = "12";
    f.evidence["b"] = true;
    EXPECT_EQ(f.evidence_usize("n"), 12u);
    // Only a plain non-negative integer lexeme is accepted: 12.0 and 1.2e1 equal 12 but are
    // refused, and 18446744073709551616 is 2^64, one more than 64 bits can hold.
    for (const char* k : {"f", "e", "neg", "big", "s", "missing"}) EXPECT_FALSE(f.evidence_usize(k)) << k;
    EXPECT_EQ(f.evidence_string("s"), "12");
    EXPECT_FALSE(f.evidence_string("n"));
    EXPECT_EQ(f.evidence_bool("b"), true);
    EXPECT_FALSE(f.evidence_bool("s"));

    ReviewReport r;
    r.metadata["a"] = "x";
    r.metadata["n"] = num("7");
    r.metadata["arr"] = json::Value(json::Array{"x"});
    EXPECT_EQ(r.metadata_string("a"), "x");
    EXPECT_FALSE(r.metadata_string("n"));
    EXPECT_FALSE(r.metadata_string("arr"));
}

}  // namespace
}  // namespace vostrel_core::report
