/*
 * Pins down how review findings are canonicalized, fingerprinted and indexed, and how a whole
 * report is read from and written to JSON. Numbers are carried as their written text and
 * normalized only when canonical text is produced; the fingerprint hashes that text, and the
 * finding ids are cut from the fingerprint. The reader tests splice fragments into a minimal valid
 * report and compare the resulting error text, in part down to the column. Because of that,
 * changing even one byte of the shared JSON helpers shifts expected positions further down.
 */
#include "review/report.hpp"

#include <gtest/gtest.h>

#include "platform/hash/sha256.hpp"

namespace vostrel_core::review {
namespace {

// Wraps the literal as written, without normalizing it, so "1.50" and "1.5" remain different texts
// until a canonical form is asked for.
json::Value num(const char* text) { return json::Value::number_text(text); }

TEST(PythonNumberLexeme, MatchesPythonRepr) {
    // A literal without point or exponent is an integer and keeps its digits, even thirty of them
    // or a negative zero. The others pass through a double and come out in Python's shortest form,
    // with an exponent below 1e-4 and from 1e16 upward: 0.0001 stays, 0.00001 becomes 1e-05. A
    // value too small for a double, 1e-400, turns into 0.0.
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
    // Overflow is treated differently from underflow: infinity has no JSON form, so 1e400 is an
    // error and not a rounded value.
    auto inf = python_number_lexeme("1e400");
    ASSERT_FALSE(inf.ok());
    EXPECT_EQ(inf.error().render(), "evidence numbers must be finite");
}

TEST(NormalizedExponent, SignAndPadding) {
    // The exponent gains an explicit plus sign and at least two digits, so e-7 becomes e-07 while
    // e+308 and e-324 keep their three.
    EXPECT_EQ(*normalized_exponent("1e16").value(), "1e+16");
    EXPECT_EQ(*normalized_exponent("1.5e-7").value(), "1.5e-07");
    EXPECT_EQ(*normalized_exponent("1e308").value(), "1e+308");
    EXPECT_EQ(*normalized_exponent("5e-324").value(), "5e-324");
    // Text without an exponent succeeds with an empty optional, which a caller must tell apart
    // from the error below.
    EXPECT_FALSE(normalized_exponent("12.5").value().has_value());
    // The four failures are missing digits, a sign without digits, trailing text and an exponent
    // of eleven digits.
    for (const char* bad : {"1e", "1e+", "1e1x", "1e99999999999"})
        EXPECT_EQ(normalized_exponent(bad).error().render(), "invalid number exponent") << bad;
}

// Sample ids and evidence keys are set out of order, and the score has a superfluous zero, so the
// canonical text has something to sort and to normalize.
Finding example_finding() {
    Finding f;
    f.code = "LABEL_CHANGED";
    f.severity = Severity::Warning;
    f.message = "label changed";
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
    // The digest covers a version label, a NUL byte and the canonical text. The NUL is appended as
    // a char, because inside the literal it would end the C string and be lost.
    EXPECT_EQ(finding_fingerprint(f).value(), sha256::hash_hex(std::string("vostrel-finding-v1") + '\0' + expected));
}

TEST(FindingFingerprint, EscapesAndNumberForms) {
    Finding f;
    f.code = "C";
    f.evidence["t"] = std::string("q\"b\\t\tu\x1f/\xc3\xa9");
    EXPECT_NE(canonical_finding_text(f).value().find(R"("t":"q\"b\\t\tu\u001f/)"), std::string::npos);

    // Everything but the number is held constant, so equal or different fingerprints can only come
    // from its canonical form.
    auto fp_with = [](const char* number) {
        Finding g;
        g.code = "C";
        g.evidence["n"] = num(number);
        return finding_fingerprint(g).value();
    };
    EXPECT_EQ(fp_with("1.5"), fp_with("1.50"));
    EXPECT_EQ(fp_with("1.5"), fp_with("15e-1"));
    // Integer and floating spellings stay distinct even when the values are equal: 1 is hashed as
    // 1, and 1.0 as 1.0.
    EXPECT_NE(fp_with("1"), fp_with("1.0"));
    EXPECT_NE(fp_with("-0"), fp_with("-0.0"));
}

TEST(IndexedFindings, CanonicalOrderAndOccurrences) {
    ReviewReport r;
    Finding info;
    info.code = "A";
    info.severity = Severity::Info;
    Finding warn = example_finding();
    // Differs from warn in the order of its sample ids and in a stored id. Neither enters the
    // fingerprint, so the two count as repeated occurrences of one finding.
    Finding warn_reordered = warn;
    warn_reordered.sample_ids = {"a", "b"};
    warn_reordered.id = "stored";
    Finding err;
    err.code = "Z";
    err.severity = Severity::Error;
    r.findings = {info, warn, err, warn_reordered};

    auto indexed = r.indexed_findings().value();
    ASSERT_EQ(indexed.size(), 4u);
    // The order is error, warning, info, and the two equal warnings keep their order in the
    // report. The entries point into r.findings, so that vector must not be changed while indexed
    // is in use.
    EXPECT_EQ(indexed[0].finding, &r.findings[2]);
    EXPECT_EQ(indexed[1].finding, &r.findings[1]);
    EXPECT_EQ(indexed[2].finding, &r.findings[3]);
    EXPECT_EQ(indexed[3].finding, &r.findings[0]);
    std::string fp = finding_fingerprint(warn).value();
    // An id is the prefix, the first 20 hexadecimal digits of the fingerprint and an occurrence
    // counter. The counter keeps ids unique where fingerprints are equal.
    EXPECT_EQ(indexed[1].id, "fnd_" + fp.substr(0, 20) + "_0001");
    EXPECT_EQ(indexed[2].id, "fnd_" + fp.substr(0, 20) + "_0002");

    // Identities survive a reorder of the report.
    ReviewReport reordered;
    // One of the two equal warnings is left out. The remaining one is numbered from the start
    // again and so keeps the id ending in _0001.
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
    // "fnd_" and 20 digits take up 24 characters, so the rest is the counter. Four digits are a
    // minimum width: the ten-thousandth entry grows to five and still sorts after _9999, which a
    // plain text comparison would put last.
    EXPECT_EQ(indexed.back().id.substr(24), "_10000");
    EXPECT_EQ(indexed[9998].id.substr(24), "_9999");

    // One number that cannot be canonicalized makes the whole index fail, since without its
    // fingerprint the finding can be neither placed nor numbered.
    r.findings.back().evidence["x"] = num("1e400");
    EXPECT_EQ(r.indexed_findings().error().render(), "evidence numbers must be finite");
}

TEST(FindingAccessors, EvidenceAndMetadata) {
    Finding f;
    f.evidence["n"] = num("12");
    f.evidence["f"] = num("12.0");
    f.evidence["e"] = num("1.2e1");
    f.evidence["neg"] = num("-12");
    // This is 2 to the power of 64, one more than a 64-bit unsigned integer can hold.
    f.evidence["big"] = num("18446744073709551616");
    f.evidence["s"] = "12";
    f.evidence["b"] = true;
    EXPECT_EQ(f.evidence_usize("n"), 12u);
    // The accessor goes by the written form, not the value: 12.0 and 1.2e1 are refused although
    // both equal 12. A wrong type and a missing key give the same empty result.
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
}  // namespace vostrel_core::review

namespace vostrel_core::review {
namespace {

// The default size is 2 to the power of 64, so even the plain sample needs an integer wider than
// 64 bits. The extra text goes in before the closing brace and must start with a comma. Width and
// channels are left out on purpose, as they are optional.
std::string sample_json(const std::string& extra = "") {
    return R"({"content_hash":"h","decode_error":null,"label":"cat","logical_path":"cat/a.png",)"
           R"("media_format":"png","mtime_ns":1,"perceptual_hash":null,"relative_path":"train/cat/a.png",)"
           R"("size":18446744073709551616,"snapshot":"s","split":"train")" +
           extra + "}";
}

// Arguments are raw JSON fragments, inserted without checks so that malformed input can be built.
// The result has no line breaks, which is why expected positions vary only in the column. As with
// samples, top_extra must bring its own leading comma.
std::string report_json(const std::string& findings = "[]", const std::string& samples = "[]",
                        const std::string& matches = "[]", const std::string& metadata = "{}",
                        const std::string& top_extra = "") {
    return R"({"namespace":"vostrel","baseline":"b","candidate":"c","complete":true,"distributions":[],)"
           R"("findings":)" +
           findings + R"(,"matches":)" + matches + R"(,"metadata":)" + metadata +
           R"(,"policy":{"effective_policy":{},"failures":[],"status":"pass","warnings":[]},"samples":)" + samples +
           R"(,"schema_version":1)" + top_extra + "}";
}

// Folds success into the word "accepted", so valid and invalid documents can share one table of
// expected strings.
std::string read_error(const std::string& text) {
    auto r = ReviewReport::from_json(text);
    return r.ok() ? std::string("accepted") : r.error().render();
}

// Lets a check ignore the position at the end of a reader error. Starting rfind at 0 restricts the
// match to the beginning of the text.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ReportReader, RoundTripThroughWriter) {
    ReviewReport r;
    r.namespace_ = "vostrel";
    r.baseline = "b";
    r.candidate = "c";
    r.complete = true;
    SampleRecord s;
    s.content_hash = "h";
    s.relative_path = "train/cat/a.png";
    // The cast has to come before the shift, since shifting an int by 100 bits is undefined. The
    // value also proves that the size survives beyond 64 bits.
    s.size = static_cast<Int128>(1) << 100;
    s.mtime_ns = -5;
    s.width = 4;
    s.perceptual_hash = "00ff00ff00ff00ff";
    r.samples = {s};
    r.matches = {SampleMatch{"a", "a", "exact", 0, "path"}, SampleMatch{"b", "c", "probable", std::nullopt, "content"}};
    r.distributions = {DistributionDelta{3, 0.5, 2, 1.0, "label", "cat", -50.0},
                       DistributionDelta{1, 0.25, 0, 0.0, "label", "dog", std::nullopt}};
    Finding f = example_finding();
    f.evidence["neg"] = num("-0");
    r.findings = {f};
    r.metadata["layout"] = "imagefolder";
    r.policy.effective_policy["A"] = "warning";
    r.policy.effective_policy["t"] = 0.1;
    r.policy.status = ReviewStatus::Warn;
    r.policy.warnings = {"A"};

    std::string text = to_report_text(r);
    // The written form is indented by two spaces, starts with the baseline although the namespace
    // was set first, and ends without a newline.
    EXPECT_EQ(text.rfind("{\n  \"baseline\": \"b\",\n  \"candidate\"", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    auto back = ReviewReport::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().render();
    EXPECT_EQ(*back, r);
    // Reading keeps the number as written: -0 does not lose its sign, nor 1.50 its zero.
    // Normalizing belongs to the canonical text only.
    EXPECT_EQ(back->findings[0].evidence.at("neg").as_number_text(), "-0");
    EXPECT_EQ(back->findings[0].evidence.at("score").as_number_text(), "1.50");
}

TEST(ReportReader, DocumentRules) {
    EXPECT_EQ(read_error(report_json()), "accepted");
    std::string wrong_ns = report_json();
    wrong_ns.replace(wrong_ns.find("vostrel"), 7, "other");
    EXPECT_EQ(read_error(wrong_ns), "unsupported report namespace other");
    std::string v2 = report_json();
    v2.replace(v2.find("\"schema_version\":1"), 18, "\"schema_version\":2");
    EXPECT_EQ(read_error(v2), "unsupported report schema 2");
    // 2 fits the field type and is refused as an unsupported schema, whereas 256 does not fit
    // eight bits and is refused earlier, as an invalid value.
    v2.replace(v2.find("\"schema_version\":2"), 18, "\"schema_version\":256");
    EXPECT_TRUE(starts_with(read_error(v2), "invalid report JSON: invalid value: integer `256`, expected u8"));
    EXPECT_TRUE(starts_with(read_error(report_json("[]", "[]", "[]", "{}", R"(,"id":"x")")),
                            "invalid report JSON: unknown field `id`, expected one of `namespace`, `baseline`"));
    EXPECT_TRUE(starts_with(read_error(report_json("[]", "[]", "[]", "{}", R"(,"findings":[])")),
                            "invalid report JSON: duplicate field `findings`"));
    // A negative distance is valid JSON of the right type. It is refused by a rule on the report
    // itself, so the message has neither the JSON prefix nor a position, like those for namespace
    // and schema.
    EXPECT_EQ(
        read_error(report_json(
            "[]", "[]", R"([{"baseline_id":"a","candidate_id":"b","confidence":"x","distance":-1,"method":"m"}])")),
        "match.distance must be non-negative");
    // Leaving out the distance altogether is allowed, so a match without one must not be confused
    // with distance 0.
    EXPECT_EQ(read_error(
                  report_json("[]", "[]", R"([{"baseline_id":"a","candidate_id":"b","confidence":"x","method":"m"}])")),
              "accepted");
    EXPECT_TRUE(starts_with(
        read_error(report_json(
            "[]", "[]", R"([{"baseline_id":"a","candidate_id":"b","confidence":"x","distance":1.5,"method":"m"}])")),
        "invalid report JSON: invalid type: floating point `1.5`, expected i64"));
    EXPECT_TRUE(starts_with(read_error(report_json("[]", "[]", "[]", R"({"a":"x","a":"y"})")),
                            "invalid report JSON: duplicate map key \"a\""));
    // The text is nothing but blanks and would not parse either, so getting the size message shows
    // that the length is checked before parsing.
    EXPECT_EQ(read_error(std::string(kMaxReportBytes + 1, ' ')), "report is too large (max 268435456 bytes)");
    EXPECT_TRUE(starts_with(read_error(report_json() + "x"), "invalid report JSON: trailing characters"));
}

TEST(ReportReader, RecordForms) {
    // Optional fields may be null or absent. The refused channel count is 2 to the power of 63,
    // one above the largest signed 64-bit value.
    const std::pair<std::string, std::string> cases[] = {
        {sample_json(), "accepted"},
        {sample_json(R"(,"width":null,"channels":3)"), "accepted"},
        {sample_json(R"(,"channels":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {sample_json(R"(,"extra":1)"), "unknown field `extra`, expected one of `channels`, `content_hash`"},
    };
    for (const auto& [sample, expected] : cases) {
        std::string got = read_error(report_json("[]", "[" + sample + "]"));
        if (expected == "accepted")
            EXPECT_EQ(got, "accepted") << sample;
        else
            EXPECT_TRUE(starts_with(got, "invalid report JSON: " + expected)) << got;
    }
    std::string no_phash = sample_json();
    // Removes the 23 characters of the null entry together with its comma. A null hash is accepted
    // above, but the key itself is required, unlike width and channels.
    no_phash.replace(no_phash.find(R"("perceptual_hash":null,)"), 23, "");
    EXPECT_TRUE(starts_with(read_error(report_json("[]", "[" + no_phash + "]")),
                            "invalid report JSON: missing field `perceptual_hash`"));

    auto finding_case = [](const std::string& finding) { return read_error(report_json("[" + finding + "]")); };
    EXPECT_EQ(finding_case(R"({"code":"C","evidence":{},"message":"m","sample_ids":[],"severity":"info"})"),
              "accepted");
    // A severity may also be written as an object with the variant as its key and null as its
    // value, and a null id counts as no id.
    EXPECT_EQ(finding_case(
                  R"({"code":"C","evidence":{},"id":null,"message":"m","sample_ids":[],"severity":{"warning":null}})"),
              "accepted");
    EXPECT_TRUE(starts_with(finding_case(R"({"code":"C","message":"m","sample_ids":[],"severity":"info"})"),
                            "invalid report JSON: missing field `evidence`"));
    EXPECT_TRUE(
        starts_with(finding_case(R"({"code":"C","evidence":{},"message":"m","sample_ids":[],"severity":"Warning"})"),
                    "invalid report JSON: unknown variant `Warning`, expected one of `error`, `warning`, `info`"));
    // Evidence arrays hold scalars only. The first four elements are valid, so the refusal comes
    // from the inner array.
    EXPECT_TRUE(starts_with(
        finding_case(
            R"({"code":"C","evidence":{"a":[1,"x",null,true,[1]]},"message":"m","sample_ids":[],"severity":"info"})"),
        "invalid report JSON: nested evidence arrays are not supported"));
    EXPECT_TRUE(
        starts_with(finding_case(R"({"code":"C","evidence":{"a":{}},"message":"m","sample_ids":[],"severity":"info"})"),
                    "invalid report JSON: evidence objects are not supported"));
    // In array form the elements stand for code, evidence, id, message, sample ids and severity,
    // in that order. All six are needed, as the next check shows.
    EXPECT_EQ(finding_case(R"(["C",{"a":1.10},null,"m",["x"],"error"])"), "accepted");
    EXPECT_TRUE(starts_with(finding_case(R"(["C",{}])"),
                            "invalid report JSON: invalid length 2, expected struct Finding with 6 elements"));

    // The whole report is one object: its array form is refused, while a
    // nested record in array form (the policy here) is still read.
    std::string positional =
        R"(["vostrel","b","c",true,[],[],[],{},{"effective_policy":{},"failures":[],"status":"fail","warnings":[]},[],1])";
    EXPECT_EQ(read_error(positional),
              "invalid report JSON: invalid type: sequence, expected struct ReviewReport at line 1 column 0");
    std::string nested_positional = report_json();
    // Swaps the policy object for its array form and changes the status from pass to fail, so the
    // final check proves that the value came from the array.
    nested_positional.replace(
        nested_positional.find(R"({"effective_policy")"),
        std::string(R"({"effective_policy":{},"failures":[],"status":"pass","warnings":[]})").size(),
        R"([{},[],"fail",[]])");
    auto r = ReviewReport::from_json(nested_positional);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(r->policy.status, ReviewStatus::Fail);
}

// Refusals are positioned where serde_json positions them: a bound or a
// 128-bit refusal where its enclosing value ends, an overflowing literal
// right after it.
TEST(ReportReader, RefusalPositions) {
    // Takes the document by value and changes the first occurrence only. The text searched for
    // must be present, since find's result is used as the start position unchecked.
    auto replaced = [](std::string doc, const std::string& from, const std::string& to) {
        return doc.replace(doc.find(from), from.size(), to);
    };
    auto with_size = [&](const std::string& size) { return replaced(sample_json(), "18446744073709551616", size); };
    auto evidence = [](const std::string& map) {
        return "[{\"code\":\"C\",\"evidence\":" + map + ",\"message\":\"m\",\"sample_ids\":[],\"severity\":\"info\"}]";
    };
    // The entry limit is hit when one more element is found, before it is read. In the evidence
    // case the opening bracket is at column 131, and 250000 entries of two bytes lead to the
    // expected 500131.
    auto many = [](std::size_t n, const std::string& item) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    // The size value begins after 397 bytes, so "1.5 " ends at column 401, trailing blank
    // included, and the 39 digits of 2 to the power of 127 end at 436. Its negative is the
    // smallest 128-bit value and is accepted. The overlong evidence key is reported right after
    // its closing quote, at 1048704, but the overlong value only at the closing brace of its map,
    // at 2097285.
    const std::pair<std::string, std::string> cases[] = {
        {report_json("[]", "[" + with_size("1.5 ") + "]"),
         "invalid report JSON: invalid type: floating point `1.5`, expected i128 at line 1 column 401"},
        {report_json("[]", "[" + with_size("170141183460469231731687303715884105728") + "]"),
         "invalid report JSON: number out of range at line 1 column 436"},
        {report_json("[]", "[" + with_size("-170141183460469231731687303715884105728") + "]"), "accepted"},
        {report_json("[]", "[" + with_size("-170141183460469231731687303715884105729") + "]"),
         "invalid report JSON: number out of range at line 1 column 437"},
        {report_json("[]", "[" + with_size("1e999") + "]"),
         "invalid report JSON: number out of range at line 1 column 402"},
        {report_json("[]", "[" + with_size("\"1\"") + "]"),
         "invalid report JSON: invalid type: string \"1\", expected i128 at line 1 column 400"},
        {report_json("[]",
                     R"([[null,"h",null,null,"cat","cat/a.png",null,1,null,"train/cat/a.png",2.5, "s","train",null]])"),
         "invalid report JSON: invalid type: floating point `2.5`, expected i128 at line 1 column 291"},
        {report_json(R"([{"code":"C","evidence":{},"message":"m","sample_ids":[],"severity":1}])"),
         "invalid report JSON: invalid type: integer `1`, expected enum Severity at line 1 column 169"},
        {report_json(R"([["C",{},null,"m",[],"bogus"]])"),
         "invalid report JSON: unknown variant `bogus`, expected one of `error`, `warning`, `info` at line 1 column 128"},
        {replaced(report_json(), "\"pass\"", "[]"),
         "invalid report JSON: invalid type: sequence, expected enum ReviewStatus at line 1 column 185"},
        {report_json(evidence(R"({"a":1, "a" :2})")),
         "invalid report JSON: duplicate map key \"a\" at line 1 column 136"},
        {report_json(evidence("{\"" + std::string(kMaxReportString + 1, 'k') + "\":1}")),
         "invalid report JSON: report string exceeds 1048576 UTF-8 bytes at line 1 column 1048704"},
        {report_json(evidence("{\"" + std::string(kMaxReportString, 'k') + "\":\"" +
                              std::string(kMaxReportString + 1, 'v') + "\" }")),
         "invalid report JSON: evidence string exceeds 1048576 UTF-8 bytes at line 1 column 2097285"},
        {report_json(evidence("{\"a\": " + many(kMaxReportEntries + 1, "1") + " }")),
         "invalid report JSON: evidence array exceeds 250000 entries at line 1 column 500131"},
        {report_json(R"([{"code":"C","evidence":{},"message":"m","sample_ids":)" +
                     many(kMaxReportEntries + 1, "\"x\"") + R"(,"severity":"info"}])"),
         "invalid report JSON: report array exceeds 250000 entries at line 1 column 1000155"},
        {report_json(R"([{"code":"C","evidence":{},"message":"m","sample_ids":"x","severity":"info"}])"),
         "invalid report JSON: invalid type: string \"x\", expected a sequence at line 1 column 157"},
        {report_json(R"([{"code":"C","evidence":[],"message":"m","sample_ids":[],"severity":"info"}])"),
         "invalid report JSON: invalid type: sequence, expected a map at line 1 column 124"},
    };
    // Compares the entire message, so the column is checked along with the wording.
    for (const auto& [document, message] : cases) EXPECT_EQ(read_error(document), message);
}

TEST(ReportReader, Bounds) {
    // Has exactly the permitted 1048576 bytes, which is accepted. One more byte is refused, and
    // metadata values get the same message as evidence strings.
    std::string exact(kMaxReportString, 'a');
    EXPECT_EQ(read_error(report_json("[]", "[]", "[]", "{\"k\":\"" + exact + "\"}")), "accepted");
    EXPECT_TRUE(starts_with(read_error(report_json("[]", "[]", "[]", "{\"k\":\"" + exact + "a\"}")),
                            "invalid report JSON: evidence string exceeds 1048576 UTF-8 bytes"));
    std::string big = report_json();
    // Searches for the b with both its quotes, which matches the value and not the start of the
    // key "baseline".
    big.replace(big.find("\"b\""), 3, "\"" + exact + "a\"");
    EXPECT_TRUE(starts_with(read_error(big), "invalid report JSON: report string exceeds 1048576 UTF-8 bytes"));

    auto list = [](std::size_t n, const std::string& item) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    const std::string f = R"({"code":"C","evidence":{},"message":"m","sample_ids":[],"severity":"info"})";
    // Exactly 250000 findings are still accepted, so the limit is inclusive.
    EXPECT_EQ(read_error(report_json(list(kMaxReportEntries, f))), "accepted");
    EXPECT_TRUE(starts_with(read_error(report_json(list(kMaxReportEntries + 1, f))),
                            "invalid report JSON: report array exceeds 250000 entries"));
    // Arrays in the metadata obey the same entry limit, and give the same message, as those in the
    // evidence.
    EXPECT_TRUE(
        starts_with(read_error(report_json("[]", "[]", "[]", "{\"a\":" + list(kMaxReportEntries + 1, "1") + "}")),
                    "invalid report JSON: evidence array exceeds 250000 entries"));
}

}  // namespace
}  // namespace vostrel_core::review

#include <malloc.h>

namespace vostrel_core::review {
namespace {

// Long evidence arrays are held as their text: a report whose findings carry
// millions of scalars occupies about its own size once read, not a value
// object per scalar (which would be over ten times as much).
TEST(ReportReader, LongEvidenceArraysAreHeldCompactly) {
    std::string zeros = "[0";
    // Fills the array up to the permitted number of entries: 250000 zeros, or 500001 bytes of
    // text.
    for (std::size_t i = 1; i < kMaxReportEntries; ++i) zeros += ",0";
    zeros += "]";
    std::string findings = "[";
    const int count = 24;
    for (int i = 0; i < count; ++i) {
        if (i) findings += ",";
        findings += R"({"code":"C)" + std::to_string(i) + R"(","evidence":{"rows":)" + zeros +
                    R"(,"s":"q\"\u00e9"},"message":"m","sample_ids":[],"severity":"info"})";
    }
    findings += "]";
    const std::string text = report_json(findings);

    // The input text already exists at this point, so it does not enter the difference. Building
    // it after this reading would distort the bound.
    const std::size_t before = mallinfo2().uordblks;
    auto r = ReviewReport::from_json(text);
    const std::size_t held = mallinfo2().uordblks - before;
    ASSERT_TRUE(r.ok()) << r.error().render();
    if (before != 0) {  // zero under a sanitizer's allocator
        EXPECT_LT(held, text.size() * 3 / 2);
    }

    // Nothing is lost: elements, their count and the strings read back.
    const EvidenceValue& rows = r->findings[5].evidence.at("rows");
    ASSERT_TRUE(rows.is_array());
    EXPECT_EQ(rows.array_size(), kMaxReportEntries);
    std::size_t zeros_seen = 0;
    // Elements are visited through a callback, whose empty Status lets the walk go on. Counting
    // only exact "0" texts checks the content as well as the length.
    ASSERT_TRUE(rows.for_each_element([&](const EvidenceScalar& e) -> Status {
                        zeros_seen += e.is_number() && e.as_number_text() == "0";
                        return {};
                    })
                    .ok());
    EXPECT_EQ(zeros_seen, kMaxReportEntries);
    // The string was written with escapes and reads back decoded: a plain quote, and the accented
    // letter as its two UTF-8 bytes.
    EXPECT_EQ(r->findings[5].evidence_string("s"), "q\"\xc3\xa9");
    EXPECT_EQ(json::to_compact(to_value(r->findings[0].evidence)).size(),
              zeros.size() + std::string(R"({"rows":,"s":"q\"é"})").size());
}

}  // namespace
}  // namespace vostrel_core::review
