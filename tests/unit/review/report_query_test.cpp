/*
 * Exercises the queries that turn a ReviewReport into JSON documents: paged listing, lookup by id,
 * text shortening and a size-bounded summary. Most reports are assembled in memory by small
 * helpers, while the evidence tests parse JSON text first, because they compare what was written
 * with what a page returns. The listing, lookup and summary calls yield either a document or an
 * error, and the checks hold references into that document, so it must outlive them. Expected
 * positions follow the canonical order of findings, not the order of insertion.
 */
#include "review/report_query.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include "platform/json/reader.hpp"

namespace vostrel_core::review {
namespace {

using review::Finding;

// Leaves the evidence empty and sets no id, so findings built with equal arguments are
// indistinguishable except by their place in the report.
Finding sample_finding(std::string code, Severity severity, std::vector<std::string> ids = {},
                       std::string message = "m") {
    Finding f;
    f.code = std::move(code);
    f.severity = severity;
    f.sample_ids = std::move(ids);
    f.message = std::move(message);
    return f;
}

// The findings differ only in their sample id, 1000 + i, which therefore decides their order.
// Starting at 1000 keeps the ids at four digits, so that text order equals numeric order for the
// 120 entries used below.
ReviewReport numbered(int n) {
    ReviewReport r;
    r.namespace_ = "vostrel";
    for (int i = 0; i < n; ++i) r.findings.push_back(sample_finding("C", Severity::Info, {std::to_string(1000 + i)}));
    return r;
}

// Dereferences the lookup result without a check, so the key must exist. Where absence is the
// thing being tested, call find directly. The returned reference points into v.
const json::Value& at(const json::Value& v, std::string_view key) { return *v.find(key); }

// Both ends of the limit range are probed: 0 and 201 lie just outside, 200 is still accepted.
TEST(ListFindings, ArgumentBounds) {
    ReviewReport r = numbered(1);
    EXPECT_EQ(list_findings(r, {}, {}, -1, 0).error().render(), "offset must be non-negative");
    EXPECT_EQ(list_findings(r, {}, {}, 0, 201).error().render(), "limit must be between 1 and 200");
    EXPECT_EQ(list_findings(r, {}, {}, 0, 0).error().render(), "limit must be between 1 and 200");
    EXPECT_TRUE(list_findings(r, {}, {}, 0, 200).ok());
}

TEST(ListFindings, Pages) {
    ReviewReport r = numbered(120);
    struct Case {
        std::int64_t offset, limit;
        std::uint64_t returned;
        bool has_more;
        const char* first;
    };
    // Out of 120 findings, offset 100 leaves 20 for a limit of 50. Offset 70 ends exactly at 120,
    // so has_more must be false even though the page is full. Offset 500 lies past the end and
    // gives an empty page rather than an error, with the total still 120.
    for (auto c : {Case{100, 50, 20, false, "1100"}, Case{0, 50, 50, true, "1000"}, Case{70, 50, 50, false, "1070"},
                   Case{500, 10, 0, false, nullptr}}) {
        auto doc = list_findings(r, {}, {}, c.offset, c.limit).value();
        const auto& page = at(doc, "page");
        EXPECT_EQ(at(page, "returned").as_u64(), c.returned) << c.offset;
        EXPECT_EQ(at(page, "has_more").as_bool(), c.has_more) << c.offset;
        EXPECT_EQ(at(page, "offset").as_i64(), c.offset);
        EXPECT_EQ(at(page, "total").as_u64(), 120u);
        // The case past the end has no first finding, so indexing the empty array must be skipped.
        if (c.first) {
            EXPECT_EQ(at(at(doc, "findings").as_array()[0], "sample_ids").as_array()[0].as_string(), c.first);
        }
    }
}

TEST(ListFindings, FiltersAndEffectiveSeverity) {
    ReviewReport r;
    r.findings = {sample_finding("B", Severity::Warning), sample_finding("A", Severity::Warning),
                  sample_finding("C", Severity::Warning), sample_finding("A", Severity::Error),
                  sample_finding("A", Severity::Info)};
    r.policy.effective_policy["B"] = "error";
    // A policy entry that is a number names no severity, so C falls back to its own severity, as
    // the last check of this test confirms.
    r.policy.effective_policy["C"] = json::Value::number_text("1");
    // Repeated filter values are deliberate: the echoed filters come back sorted and without
    // duplicates, B, A, A becoming A, B.
    auto doc = list_findings(r, {Severity::Warning, Severity::Warning}, {"B", "A", "A"}, 0, 10).value();
    EXPECT_EQ(json::to_compact(at(doc, "filters"), json::KeyOrder::sorted),
              R"({"codes":["A","B"],"severities":["warning"]})");
    const auto& found = at(doc, "findings").as_array();
    // Of the five findings, C fails the code filter and two of the A findings fail the severity
    // filter. That leaves one A and one B, with A first although B was inserted earlier.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(at(found[0], "code").as_string(), "A");
    EXPECT_EQ(at(found[1], "code").as_string(), "B");
    EXPECT_EQ(at(found[1], "effective_severity").as_string(), "error");
    EXPECT_EQ(at(found[1], "severity").as_string(), "warning");

    // The filter uses the finding's own severity, never the effective one.
    auto errors = list_findings(r, {Severity::Error}, {}, 0, 10).value();
    // Only the A finding with severity error counts. B is raised to error by the policy but stays
    // a warning for the filter, otherwise the total would be 2.
    EXPECT_EQ(at(at(errors, "page"), "total").as_u64(), 1u);
    auto c_only = list_findings(r, {}, {"C"}, 0, 10).value();
    EXPECT_EQ(at(at(c_only, "findings").as_array()[0], "effective_severity").as_string(), "warning");
}

TEST(GetFinding, LookupAndNotFound) {
    ReviewReport r;
    Finding f = sample_finding("X", Severity::Info, {"b", "a"});
    f.evidence["n"] = json::Value::number_text("15e-1");
    f.evidence["arr"] = json::Value(json::Array{json::Value::number_text("1E3"), "x"});
    r.findings = {f};
    // Lookup ids are computed from the report's content, so the test asks the index for one
    // instead of writing it down.
    std::string id = r.indexed_findings().value()[0].id;
    auto doc = get_finding(r, id).value();
    // The returned finding is normalized: sample ids b, a come out sorted, 15e-1 is written as 1.5
    // and 1E3 as 1000.0.
    EXPECT_EQ(json::to_compact(at(doc, "finding"), json::KeyOrder::sorted),
              R"({"code":"X","effective_severity":"info","evidence":{"arr":[1000.0,"x"],"n":1.5},"id":")" + id +
                  R"(","message":"m","sample_ids":["a","b"],"severity":"info"})");

    std::string upper = id;
    // Starts at 4 to leave the "fnd_" prefix as it is, so that only the hexadecimal letters change
    // case.
    for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // If the digest part held digits only, upper would equal id and the lookup would rightly
    // succeed, so the case-sensitivity check needs at least one letter.
    ASSERT_NE(upper, id);
    for (const std::string& missing : {std::string("fnd_x"), upper}) {
        auto err = get_finding(r, missing);
        ASSERT_FALSE(err.ok());
        ASSERT_TRUE(err.error().is<FindingNotFoundError>());
        EXPECT_EQ(err.error().render(), "finding \"" + missing + "\" was not found");
    }
}

TEST(CompactText, CharactersNotBytes) {
    EXPECT_EQ(compact_text(std::string(240, 'a')), std::string(240, 'a'));
    // The ellipsis is one character but three bytes. 241 characters become 239 plus the ellipsis,
    // which is 240 characters again.
    EXPECT_EQ(compact_text(std::string(241, 'a')), std::string(239, 'a') + "\xE2\x80\xA6");
    std::string wide;
    // 240 euro signs take 720 bytes and must still pass unchanged, which a limit counted in bytes
    // would not allow.
    for (int i = 0; i < 240; ++i) wide += "\xE2\x82\xAC";
    EXPECT_EQ(compact_text(wide), wide);
}

TEST(CompactSummary, LimitsCountsAndTruncation) {
    ReviewReport r;
    Finding big = sample_finding("BIG", Severity::Warning, {"f", "e", "d", "c", "b", "a"}, std::string(241, 'm'));
    // Creates nine entries with keys a to i, one more than a summary keeps. The assignment to "a"
    // that follows replaces an entry, so the count stays nine.
    for (int i = 0; i < 9; ++i) big.evidence[std::string(1, static_cast<char>('a' + i))] = "v";
    big.evidence["a"] = json::Value(json::Array{1, 2, 3, 4, 5, 6, 7});
    r.findings = {big, sample_finding("W", Severity::Warning), sample_finding("W2", Severity::Warning)};

    EXPECT_EQ(compact_summary(r, 21).error().render(), "limit must be between 0 and 20");
    // Zero is a valid limit here, unlike in list_findings. Findings are left out because of the
    // limit and not the size budget, so only the general flag is set.
    auto none = compact_summary(r, 0).value();
    EXPECT_TRUE(at(none, "truncated").as_bool());
    EXPECT_FALSE(at(none, "budget_truncated").as_bool());
    EXPECT_TRUE(at(none, "findings").as_array().empty());

    auto all = compact_summary(r, 20).value();
    // The document flag concerns omitted findings. The first finding is shortened in several
    // places, yet that is reported by flags inside its own entry.
    EXPECT_FALSE(at(all, "truncated").as_bool());
    EXPECT_EQ(json::to_compact(at(at(all, "counts"), "by_severity"), json::KeyOrder::sorted),
              R"({"error":0,"info":0,"warning":3})");
    // All three findings are warnings, so their codes decide the order and BIG comes before W and
    // W2.
    const auto& p = at(all, "findings").as_array()[0];
    EXPECT_TRUE(at(p, "message_truncated").as_bool());
    EXPECT_EQ(at(p, "sample_ids").as_array().size(), 5u);
    EXPECT_EQ(at(p, "sample_ids_total").as_u64(), 6u);
    EXPECT_TRUE(at(p, "sample_ids_truncated").as_bool());
    EXPECT_EQ(at(p, "evidence").as_object().size(), 8u);
    EXPECT_EQ(at(p, "evidence_total").as_u64(), 9u);
    // Entries are kept in key order, so the ninth key, i, is the one dropped.
    EXPECT_FALSE(at(p, "evidence").find("i"));
    EXPECT_EQ(json::to_compact(at(at(p, "evidence"), "a"), json::KeyOrder::sorted),
              R"({"items":[1,2,3,4,5],"total":7,"truncated":true})");
}

TEST(CompactSummary, CodeCountsAndBudget) {
    ReviewReport r;
    for (int i = 0; i < 60; ++i) r.findings.push_back(sample_finding("C" + std::to_string(100 + i), Severity::Info));
    // Gives C159 a count of 2 while the 59 other codes have 1. It therefore ranks first among the
    // 50 kept codes, and the remaining 49 places go to C100 through C148, which is why C149 is the
    // first one missing.
    r.findings.push_back(sample_finding("C159", Severity::Info));
    auto doc = compact_summary(r, 0).value();
    const auto& by_code = at(at(doc, "counts"), "by_code").as_object();
    EXPECT_EQ(by_code.size(), 50u);
    EXPECT_TRUE(by_code.contains("C159"));
    EXPECT_TRUE(by_code.contains("C100"));
    EXPECT_FALSE(by_code.contains("C149"));
    EXPECT_EQ(at(doc, "code_kinds_total").as_u64(), 60u);
    EXPECT_TRUE(at(doc, "code_kinds_truncated").as_bool());

    // Two long codes sharing their first 239 characters share one entry.
    auto merged = compact_code_counts({{std::string(239, 'x') + "a" + std::string(60, 'a'), 1},
                                       {std::string(239, 'x') + "b" + std::string(60, 'b'), 2}});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged.begin()->second, 3u);

    // Twenty payloads of long texts exceed the budget; the tail is dropped.
    ReviewReport heavy;
    for (int i = 0; i < 20; ++i) {
        Finding f = sample_finding("H", Severity::Error, {}, std::string(240, static_cast<char>('a' + i)));
        // Each text has exactly 240 characters, so none is shortened. One finding carries 1 + 8 +
        // 5 such texts, or 3360 characters, and twenty carry 67200, well above the budget of 50000
        // bytes.
        for (int k = 0; k < 8; ++k) f.evidence["k" + std::to_string(k)] = std::string(240, 'v');
        for (int s = 0; s < 5; ++s) f.sample_ids.push_back(std::string(240, static_cast<char>('a' + s)));
        heavy.findings.push_back(f);
    }
    auto cut = compact_summary(heavy, 20).value();
    const auto& kept = at(cut, "findings").as_array();
    EXPECT_LT(kept.size(), 20u);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(at(cut, "budget_truncated").as_bool());
    EXPECT_TRUE(at(cut, "truncated").as_bool());
    EXPECT_LE(json::to_compact(cut, json::KeyOrder::sorted).size(), 50000u);
    // The messages run from a to t and are the only difference between the findings, so a
    // surviving first message of a's shows that the cut was made at the end.
    EXPECT_EQ(at(kept[0], "message").as_string(), std::string(240, 'a'));
}

// The argument is the text of a whole JSON array, brackets included, and is inserted unchecked.
std::string report_with(const std::string& findings) {
    return R"({"namespace":"vostrel","baseline":"b","candidate":"c","complete":true,"distributions":[],)"
           R"("findings":)" +
           findings +
           R"(,"matches":[],"metadata":{},)"
           R"("policy":{"effective_policy":{},"failures":[],"status":"pass","warnings":[]},"samples":[],)"
           R"("schema_version":1})";
}

// The written evidence of a generic tree, numbers in their lexeme.
json::Value lexeme_tree(const json::Value& v) {
    if (v.is_number()) return canonical_number_value(v.as_number_text()).value();
    // Objects are returned untouched, so a caller holding an object has to convert its members one
    // by one.
    if (!v.is_array()) return v;
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(lexeme_tree(e));
    return json::Value(std::move(out));
}

TEST(ListFindings, EvidenceTextMatchesTheWrittenTree) {
    // Mixes number spellings, escapes, a surrogate pair, an empty array and plain scalars, so that
    // array text kept as raw JSON is compared with an independently built tree.
    const std::string evidence =
        R"({"nums":[1E3,-0,0.00001,1.50,123456789012345678901234567890,2.5e-3,-1.5E-7,7],)"
        R"("texts":["q\"\\\/\u00e9\ud83d\ude00\u0001\t","\u2028","",">\u007f"],)"
        R"("flags":[null,true,false],"empty":[],"mixed":[0,"a",null,1e2],"one":1E3,"s":"\u00e9"})";
    const std::string text =
        report_with(R"([{"code":"C","evidence":)" + evidence + R"(,"message":"m","sample_ids":[],"severity":"info"}])");
    auto r = ReviewReport::from_json(text);
    ASSERT_TRUE(r.ok()) << r.error().render();
    auto doc = list_findings(*r, {}, {}, 0, 10).value();
    const json::Value& page_evidence = at(at(doc, "findings").as_array()[0], "evidence");

    json::Value tree = lexeme_tree(json::Reader(evidence).read_value().value());
    json::Object expected;
    // The parsed evidence is an object, which lexeme_tree passes through, so its members are
    // converted here.
    for (const auto& m : tree.as_object()) expected.push_back(m.key, lexeme_tree(m.value));
    EXPECT_EQ(json::to_compact(page_evidence), json::to_compact(json::Value(std::move(expected))));
    // Arrays, even the empty one, are held as raw text, while the two scalar members, one and s,
    // are ordinary values.
    for (const auto& m : page_evidence.as_object())
        EXPECT_EQ(m.value.is_raw(), m.key != "one" && m.key != "s") << m.key;
}

TEST(ListFindings, PageHoldsLongEvidenceAsText) {
    std::string zeros = "[0";
    // Yields 100000 zeros in 200001 bytes of text.
    for (int i = 1; i < 100000; ++i) zeros += ",0";
    zeros += "]";
    std::string findings = "[";
    const int count = 20;
    for (int i = 0; i < count; ++i) {
        if (i) findings += ",";
        findings += R"({"code":"C)" + std::to_string(i) + R"(","evidence":{"rows":)" + zeros +
                    R"(},"message":"m","sample_ids":[],"severity":"info"})";
    }
    findings += "]";
    auto r = ReviewReport::from_json(report_with(findings));
    ASSERT_TRUE(r.ok()) << r.error().render();

    // Taken after the report has been read, so the report's own storage does not enter the
    // difference. mallinfo2 is specific to glibc.
    const std::size_t before = mallinfo2().uordblks;
    auto doc = list_findings(*r, {}, {}, 0, 200);
    const std::size_t held = mallinfo2().uordblks - before;
    ASSERT_TRUE(doc.ok());
    const auto& page = at(*doc, "findings").as_array();
    ASSERT_EQ(page.size(), static_cast<std::size_t>(count));
    const json::Value& rows = at(at(page[7], "evidence"), "rows");
    ASSERT_TRUE(rows.is_raw());
    EXPECT_EQ(rows.as_raw_text(), zeros);
    if (before != 0) {  // zero under a sanitizer's allocator
        // Twenty arrays of 200001 bytes make 4000020 bytes of text, so the bound is 6000030. A
        // separate value object for each of the two million zeros would not fit within it.
        EXPECT_LT(held, zeros.size() * count * 3 / 2);
    }
}

}  // namespace
}  // namespace vostrel_core::review
