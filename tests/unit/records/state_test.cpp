/*
 * Builds record states from JSONL text and checks their identities, paging, stored JSON form,
 * comparison and storage. A dataset is inspected into a root state plus pages of facts sorted by
 * record ID; the root lists the page IDs, and both root and pages carry an ID computed from their
 * own content. Many tests therefore edit one part of a good object and expect one exact refusal,
 * which also pins the order in which the checks run. Where an edit would first trip the identity
 * check, the ID is computed again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "records/state.hpp"
#include "records/state_store.hpp"
#include "record_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

namespace stdfs = std::filesystem;
using testing::numbered;
using testing::TempDir;
using testing::write_file;

namespace {

// Every dataset goes to data.jsonl, so a second call with the same directory reuses that path;
// give a test another directory if it still needs the earlier file. A failed build is reported by
// the EXPECT, since ASSERT cannot be used in a function that returns a value.
BuiltJsonlRecordState build_state(const TempDir& dir, std::string_view bytes, std::string_view id_field = "id") {
    auto built = build_jsonl_record_state(write_file(dir, "data.jsonl", bytes), id_field);
    EXPECT_TRUE(built) << built.error().render();
    return std::move(built).value();
}

}  // namespace

TEST(RecordState, IdentitiesMatchAnIndependentComputation) {
    // Values printed by state_oracle.py for the same fixture.
    TempDir dir;
    // The input mixes a numeric and a text id, an id that is not the first member, a blank line
    // and a CRLF ending, so the fixed IDs below depend on how each of these is treated.
    auto built = build_state(dir, "{\"id\": 1, \"v\": \"a\"}\n\n{\"v\": [true, null], \"id\": \"b\"}\r\n");
    ASSERT_EQ(built.pages().size(), 1u);
    // A change to the hashing or to the hashed form of a page alters this text and the state ID
    // below, and with them the IDs of states already stored.
    EXPECT_EQ(built.pages()[0].page_id, "recordpage_89a58ad41e7c95c9ba35737dd013ea3ae9b8313bde81634506908dccccc34c8f");
    EXPECT_EQ(built.state().record_state_id,
              "recordstate_b77be21a50d926b77e5d6ee80f9755a2b2634d0aa0a2edb7e0f971f4ec8d5799");
    // Deterministic stored bytes that read back to the same records.
    auto text = built.state().to_json();
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        *build_state(dir, "{\"id\": 1, \"v\": \"a\"}\n\n{\"v\": [true, null], \"id\": \"b\"}\r\n").state().to_json());
    // The stored text ends at its closing brace, with no newline after it.
    EXPECT_EQ(text->back(), '}');
    EXPECT_EQ(JsonlRecordState::from_json(*text).value(), built.state());
    EXPECT_EQ(JsonlRecordPage::from_json(*built.pages()[0].to_json()).value(), built.pages()[0]);
}

TEST(RecordState, PagesOfFiftyThousandFacts) {
    TempDir dir;
    // One record more than a page holds, so the second page gets a single fact.
    auto one = build_state(dir, numbered(0, 50001));
    ASSERT_EQ(one.pages().size(), 2u);
    EXPECT_EQ(one.pages()[0].facts.size(), 50000u);
    EXPECT_EQ(one.pages()[1].facts.size(), 1u);
    EXPECT_EQ(one.pages()[1].page_index, 1u);
    // Facts are sorted by record ID across pages, not just within one, and not by their line in
    // the file.
    EXPECT_LT(one.pages()[0].facts.back().record_id, one.pages()[1].facts.front().record_id);
    EXPECT_EQ(one.state().indexed_records, 50001u);

    // An empty file is a valid state with no pages at all, rather than one with an empty page.
    auto empty = build_state(dir, "");
    EXPECT_TRUE(empty.pages().empty());
    EXPECT_EQ(empty.state().records, 0u);

    // A dataset with findings still builds a state and reads back from its stored form, but it
    // indexes nothing: the count is 0 and no page is listed, even for the line that was fine by
    // itself.
    auto invalid = build_state(dir, "{\"id\":1}\n{\"id\":1}\n");
    EXPECT_EQ(invalid.state().findings, 1u);
    EXPECT_EQ(invalid.state().indexed_records, 0u);
    EXPECT_TRUE(invalid.state().page_ids.empty());
    EXPECT_EQ(invalid.state().finding_items.at(0).code, "DUPLICATE_ID");
    EXPECT_TRUE(JsonlRecordState::from_json(*invalid.state().to_json()));
}

TEST(RecordState, SameStateAtEveryWorkerCount) {
    // Three pages of records whose hashed bytes span one block to beyond
    // the SIMD lanes' reach, with escapes and text outside ASCII. Built at
    // each worker count, and from the sequential re-read, whose digests are
    // hashed one record at a time from parsed values.
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 120001; ++i) {
        // The order of the conditions matters: 7 is also a multiple of 7 but takes the first
        // branch and gets 20000, while 14 gets 14 * 37 % 2500 = 518 and 15 gets 15 % 40 = 15.
        const std::size_t len = i % 5000 == 7 ? 20000 : i % 7 == 0 ? (i * 37) % 2500 : i % 40;
        // Whole pieces are appended until the length is reached, so a text may run past len, but
        // no escape or multi-byte character is cut in half.
        std::string text;
        while (text.size() < len) text += i % 3 == 0 ? R"(caf\u00e9 \\ \n)" : R"(café 日本 🚀 \"q\" )";
        // Odd records get a text id placed first, even ones a numeric id after another member, and
        // 1.50 carries a trailing zero. Both kinds of id and both member orders thus pass through
        // every way of building.
        bytes +=
            i % 2
                ? "{\"id\":\"k" + std::to_string(i) + "\",\"t\":\"" + text + "\",\"n\":" + std::to_string(i) + "}\n"
                : "{\"n\":[" + std::to_string(i) + ",1.50],\"id\":" + std::to_string(i) + ",\"t\":\"" + text + "\"}\n";
    }
    const auto path = write_file(dir, "data.jsonl", bytes);
    std::optional<std::string> state_text;
    std::vector<std::string> page_texts;
    // The first call, made with one worker, stores its texts as the reference and then compares
    // them with themselves; each later call is measured against that reference.
    auto same = [&](const BuiltJsonlRecordState& built, std::string_view how) {
        std::vector<std::string> pages;
        for (const auto& page : built.pages()) pages.push_back(*page.to_json());
        if (!state_text) {
            state_text = *built.state().to_json();
            page_texts = pages;
        }
        EXPECT_EQ(*built.state().to_json(), *state_text) << how;
        EXPECT_EQ(pages, page_texts) << how;
    };
    for (std::size_t workers : {1, 3, 8}) {
        auto inspection = inspect_jsonl_with_limits(path, "id", {kRecordCap, SourceByteLimit::none, workers});
        ASSERT_TRUE(inspection) << inspection.error().render();
        ASSERT_TRUE(inspection->sorted_records);
        auto built = build_jsonl_record_state_from_inspection(*inspection, "id", workers);
        ASSERT_TRUE(built) << built.error().render();
        same(*built, std::to_string(workers) + " workers");
        // Without its sorted records the inspection cannot supply the facts, so this build has to
        // read the file again. The reset must come after the build above, which relies on them.
        if (workers == 8) {
            inspection->sorted_records.reset();
            auto reread = build_jsonl_record_state_from_inspection(*inspection, "id", workers);
            ASSERT_TRUE(reread) << reread.error().render();
            same(*reread, "re-read");
        }
    }
    // 120001 records fill two pages of 50000 and leave 20001 for the third.
    EXPECT_EQ(page_texts.size(), 3u);
}

TEST(RecordState, StoredFormRefusals) {
    TempDir dir;
    auto built = build_state(dir, "{\"id\":1}\n{\"id\":2}\n");
    const JsonlRecordState& good = built.state();
    // With reidentify set, the ID is computed again after the edit, so a refusal comes from the
    // rule under test and not from a stale identity. The state is taken by value, which leaves the
    // caller's copy alone.
    auto reread = [](JsonlRecordState s, bool reidentify) {
        if (reidentify) s.record_state_id = s.compute_id();
        std::string text = json::encode_pretty(s);
        auto r = JsonlRecordState::from_json(text);
        return r ? std::string("ok") : r.error().render();
    };
    // Each edit breaks one rule of a state with two records on one page. Setting indexed_records
    // to 1 leaves a record out, while findings = 1 keeps an index that a state with findings may
    // not have. The altered content ID differs only in its capital R, so prefixes are matched by
    // case.
    struct Case {
        void (*edit)(JsonlRecordState&);
        std::string message;
    } cases[] = {
        {[](JsonlRecordState& s) { s.schema_version = 2; }, "unsupported JSONL record state identity or schema"},
        {[](JsonlRecordState& s) { s.id_field = std::string(4097, 'x'); }, "record state ID field is invalid"},
        {[](JsonlRecordState& s) { s.id_field.clear(); }, "record state ID field is invalid"},
        {[](JsonlRecordState& s) { s.page_size = 49999; }, "record state page descriptor is invalid"},
        {[](JsonlRecordState& s) {
             // Copied out first because assign must not be given a reference to an element of the
             // vector it overwrites.
             std::string first = s.page_ids[0];
             s.page_ids.assign(6, first);
         },
         "record state page descriptor is invalid"},
        {[](JsonlRecordState& s) { s.record_hash_algorithm = "x"; }, "record state hash algorithm is unsupported"},
        {[](JsonlRecordState& s) { s.indexed_records = 1; }, "valid record state must index every record"},
        {[](JsonlRecordState& s) { s.findings = 1; }, "invalid record state cannot expose a partial semantic index"},
        {[](JsonlRecordState& s) { s.dataset_content_id = "Records_" + s.dataset_content_id.substr(8); },
         "dataset content ID has an invalid prefix"},
        {[](JsonlRecordState& s) { s.page_ids[0].pop_back(); },
         "record page ID is invalid: expected 64 hex bytes, received 63"},
    };
    for (const auto& c : cases) {
        JsonlRecordState s = good;
        c.edit(s);
        EXPECT_EQ(reread(s, true), c.message);
    }
    // The same ID with its hex digits in upper case. The prefix, 12 characters long, is put back
    // in lower case so that only the digits differ; the refusal shows that the identity is
    // compared as text.
    JsonlRecordState upper = good;
    for (auto& ch : upper.record_state_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.record_state_id.replace(0, 12, "recordstate_");
    EXPECT_EQ(reread(upper, false), "record state identity does not match its content");

    std::string text = *good.to_json();
    auto refused = [](std::string_view t) {
        auto r = JsonlRecordState::from_json(t);
        return r ? std::string("ok") : r.error().render();
    };
    // Dropping the opening brace with substr(1) lets a new member be spliced in ahead of the
    // existing ones. The same trick below puts a second adapter member before the real one.
    EXPECT_NE(refused("{\"extra\": 1, " + text.substr(1)).find("invalid JSONL record state: unknown field `extra`"),
              std::string::npos);
    EXPECT_NE(refused("{\"adapter\": \"jsonl\", " + text.substr(1)).find("duplicate field `adapter`"),
              std::string::npos);
    std::string wide = text;
    // The searched text is 19 characters long, including the space after the colon, so it depends
    // on the spacing that to_json writes. 256 is one more than a u8 can hold.
    wide.replace(wide.find("\"schema_version\": 1"), 19, "\"schema_version\": 256");
    EXPECT_NE(refused(wide).find("invalid JSONL record state: invalid value: integer `256`, expected u8"),
              std::string::npos);
    // One byte over the limit. Blanks alone are not JSON either, so the message shows that the
    // size is checked before the text is parsed.
    EXPECT_EQ(refused(std::string(1048577, ' ')), "JSONL record state exceeds 1048576 bytes");
    // The positional form reads as well.
    json::Value positional = json::Value::array();
    // The array holds the member values without their names, in the order in which they are
    // written, so moving a member of the struct changes this form as well. One value fewer than
    // the 26 is refused instead of being filled with a default.
    json::Value members = json::to_value(good);
    for (const auto& m : members.as_object()) positional.as_array().push_back(m.value);
    EXPECT_EQ(refused(json::to_compact(positional)), "ok");
    positional.as_array().pop_back();
    EXPECT_NE(refused(json::to_compact(positional))
                  .find("invalid length 25, expected struct JsonlRecordState with 26 elements"),
              std::string::npos);
}

TEST(RecordPage, ValidationAndIdentity) {
    Digest rid_a, rid_b, content;
    rid_a.fill(0xaa);
    rid_b.fill(0xbb);
    content.fill(0);
    // Digests given as text are checked as a page is read (StoredTextAcceptedAndRefused).
    struct Case {
        // The 50001 facts are identical, so they would break the sort rule too; the count is
        // checked first. The last two cases show that strictly sorted excludes equal record IDs as
        // well as descending ones.
        std::vector<JsonlRecordPageFact> facts;
        std::string message;
    } cases[] = {
        {{}, "JSONL record page fact count is invalid"},
        {std::vector<JsonlRecordPageFact>(50001, {rid_a, content, 1}), "JSONL record page fact count is invalid"},
        {{{rid_a, content, 0}}, "record line must be positive"},
        {{{rid_b, content, 1}, {rid_a, content, 2}}, "record page facts must be strictly sorted by record ID"},
        {{{rid_a, content, 1}, {rid_a, content, 2}}, "record page facts must be strictly sorted by record ID"},
    };
    for (const auto& c : cases) {
        auto page = JsonlRecordPage::create(0, c.facts);
        EXPECT_EQ(page ? std::string("ok") : page.error().render(), c.message);
    }
    auto page = JsonlRecordPage::create(0, {{rid_a, content, 1}}).value();
    std::string text = *page.to_json();
    std::string flipped = text;
    // The prefix recordpage_ takes 11 characters, so an offset of 20 lands among the hex digits.
    // Swapping one digit for another keeps the ID well formed, and only the identity check can
    // object.
    auto at = flipped.find(page.page_id) + 20;
    flipped[at] = flipped[at] == '0' ? '1' : '0';
    EXPECT_EQ(JsonlRecordPage::from_json(flipped).error().render(), "record page identity does not match its content");
    Digest ones;
    ones.fill(0xFF);
    // Upper-case hex is accepted when parsed and gives the same bytes as lower case.
    EXPECT_EQ(parse_digest("rid_" + std::string(64, 'F'), "rid_", "record ID").value(), ones);
}

TEST(RecordStateBundle, InvariantsCompareAndLocate) {
    TempDir dir;
    auto base = build_state(dir, numbered(0, 50002));
    auto pages = base.pages();
    // Each page still carries a good ID, but the root lists them the other way round.
    std::swap(pages[0], pages[1]);
    EXPECT_EQ(JsonlRecordStateBundle::create(base.state(), pages).error().render(),
              "record state pages do not match the root object");
    pages = base.pages();
    // The page keeps its old page_id, so it still matches the root and the index check is the one
    // that fails. create() compares the IDs that the pages carry and does not hash their content
    // again.
    pages[1].page_index = 0;
    EXPECT_EQ(JsonlRecordStateBundle::create(base.state(), pages).error().render(),
              "record state page order is invalid");
    pages = base.pages();
    // The second page held two facts, so one remains and the page is not empty; the pages now add
    // up to 50001 against the 50002 in the root.
    pages[1].facts.pop_back();
    EXPECT_EQ(JsonlRecordStateBundle::create(base.state(), pages).error().render(),
              "record state indexed count does not match its pages");

    // A fact on the second page, so the lookup has to pick the right page before it searches
    // within it.
    const auto& second = base.pages()[1].facts[0];
    const std::string second_id = record_id_text(second.record_id);
    auto found = base.view().locate_record(second_id).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(json::to_compact(json::to_value(*found)),
              "{\"line\":" + std::to_string(second.line) + ",\"record_content_id\":\"" +
                  record_content_text(second.content_hash) + "\",\"record_id\":\"" + second_id + "\"}");
    std::string upper = second_id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper.replace(0, 4, "rid_");
    // Lookup goes by the text as written: the upper-case spelling is well formed but names no
    // record here. A missing record is an empty result, while a malformed ID, as in the 63-digit
    // case below, is an error.
    EXPECT_FALSE(base.view().locate_record(upper).value());
    EXPECT_FALSE(base.view().locate_record("rid_" + std::string(64, '0')).value());
    EXPECT_EQ(base.view().locate_record("rid_" + std::string(63, '0')).error().render(),
              "record ID is invalid: expected 64 hex bytes, received 63");

    // Candidate: record 0 moved (a blank line first), 1 changed, 2 removed, 50002 added.
    std::string lines = "\n{\"id\":0}\n{\"id\":1,\"x\":1}\n" + numbered(3, 50003);
    TempDir other;
    auto candidate = build_state(other, lines);
    auto diff = diff_jsonl_record_states(base.view(), candidate.view()).value();
    EXPECT_EQ(diff.summary.added, 1u);
    EXPECT_EQ(diff.summary.removed, 1u);
    EXPECT_EQ(diff.summary.modified, 1u);
    EXPECT_EQ(diff.summary.moved, 1u);  // 0 is a line lower; 3 onwards are back in place
    EXPECT_EQ(diff.summary.unchanged, 49999u);
    auto changed = changed_record_ids(base.view(), candidate.view()).value();
    // Holds the modified and the added record, but neither the moved 0 nor the removed 2. A
    // numeric id is hashed from its exponent spelling, so 1 becomes 1e0.
    ChangedRecordIds expect{record_id_hash(RecordIdKind::number, "1e0"),
                            record_id_hash(RecordIdKind::number, "50002e0")};
    EXPECT_EQ(changed, expect);
    EXPECT_TRUE(changed_record_ids(base.view(), base.view()).value().empty());

    // Writes over the candidate's file, which is no longer needed because its comparisons are
    // done.
    auto keyed_other = build_state(other, "{\"id\":1,\"k\":1}\n", "k");
    EXPECT_EQ(diff_jsonl_record_states(base.view(), keyed_other.view()).error().render(),
              "record states use different ID fields");
    // The second line has no id, which makes a finding. The check covers both sides, so a good
    // state as the other argument does not help.
    auto broken = build_state(other, "{\"id\":1}\n{}\n");
    auto refused = diff_jsonl_record_states(broken.view(), base.view());
    EXPECT_EQ(refused.error().render(), "record diff requires both states to pass inspection without findings");
    EXPECT_TRUE(refused.error().is<core::InvalidArgumentError>());
}

TEST(RecordStateStore, PublishesAndLoadsVerified) {
    TempDir dir;
    auto built = build_state(dir, numbered(0, 3));
    auto store = store::WorkspaceStore::open(dir.path()).value();
    auto id = publish_record_state(store, built.view());
    ASSERT_TRUE(id) << id.error().render();
    EXPECT_EQ(*id, built.state().record_state_id);
    // Publishing a state that is already stored succeeds, so a caller need not check for it
    // beforehand.
    EXPECT_TRUE(publish_record_state(store, built.view()));  // the same bytes again
    auto loaded = load_record_state(store, *id);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->state(), built.state());
    EXPECT_EQ(loaded->pages(), built.pages());
}

namespace {

// A stored page as compact text, facts given as JSON text, with the page id
// computed over the same bytes with an empty id (or given).
std::string page_text(const std::string& facts, std::optional<std::string> page_id = std::nullopt,
                      std::string_view schema = "1") {
    // The members ahead of the first fact take 84 characters, and the columns in the expected
    // parse errors count from there: for a record_id of 5, the brace, the quoted name and the
    // colon add 13, which puts the 5 at column 98. Changing this layout shifts those columns.
    auto body = [&](std::string_view id) {
        return "{\"namespace\":\"vostrel\",\"schema_version\":" + std::string(schema) +
               ",\"adapter\":\"jsonl\",\"page_index\":0,\"facts\":[" + facts + "],\"page_id\":\"" + std::string(id) +
               "\"}";
    };
    // The identity covers the text exactly as given here, including the case of the hex digits.
    // Passing an ID skips the hashing, which is how a case gets a wrong identity, or that of
    // another spelling of the same facts.
    if (!page_id) {
        core::ContentIdHasher hasher(core::kRecordPage);
        hasher.update(body(""));
        page_id = hasher.content_id();
    }
    return body(*page_id);
}

std::string page_id_of(const std::string& facts) {
    std::string text = page_text(facts);
    // The offset of 11 skips the quoted name, the colon and the opening quote; the 2 left off at
    // the end are the closing quote and brace.
    auto at = text.find("\"page_id\":\"") + 11;
    return text.substr(at, text.size() - at - 2);
}

// Nothing is validated: the hex parts may be too short, escaped or not hex at all, and the line is
// text so that a value such as -1 can be written.
std::string fact_text(std::string_view rid_hex, std::string_view content_hex, std::string_view line = "1") {
    return "{\"record_id\":\"rid_" + std::string(rid_hex) + "\",\"content_hash\":\"record_" + std::string(content_hex) +
           "\",\"line\":" + std::string(line) + "}";
}

}  // namespace

// What the page reader accepts and how it words a refusal, whatever the
// in-memory form of a fact.
TEST(RecordPage, StoredTextAcceptedAndRefused) {
    const std::string a(64, 'a'), b(64, 'b'), zeros(64, '0');
    const std::string mixed = "aB" + std::string(62, 'c');
    // The table pins which error wins. Parse errors come before the schema check, and the schema
    // check before the facts. Within a fact the record ID is judged first, then the content hash,
    // then the line. Two spellings of one digest, all A and all a, count as different IDs because
    // sorting goes by text. The case ending in a two-byte character still has 64 bytes, so it
    // passes the length check and fails on the byte 0xc3.
    struct Case {
        std::string text;
        std::string outcome;
        bool written_back = true;  // re-encoded to the same text
    } cases[] = {
        {page_text(fact_text(a, zeros)), "ok"},
        // Either case of hex, and escapes, as long as the identity covers the text as written.
        {page_text(fact_text(std::string(64, 'A'), zeros)), "ok"},
        {page_text(fact_text(mixed, zeros) + "," + fact_text(b, zeros, "2")), "ok"},
        {page_text(fact_text("\\u0061" + std::string(63, 'a'), zeros), page_id_of(fact_text(a, zeros))), "ok", false},
        {page_text(fact_text(std::string(64, 'A'), zeros) + "," + fact_text(a, zeros, "2")), "ok"},
        // Text order, not digest order: "B" sorts before "a".
        {page_text(fact_text(a, zeros) + "," + fact_text("B" + std::string(63, 'b'), zeros, "2")),
         "record page facts must be strictly sorted by record ID"},
        {page_text(fact_text(std::string(64, 'A'), zeros), "recordpage_" + zeros),
         "record page identity does not match its content"},
        {page_text("{\"record_id\":\"RID_" + a + "\",\"content_hash\":\"record_" + zeros + "\",\"line\":1}"),
         "record ID has an invalid prefix"},
        {page_text(fact_text(a.substr(1), zeros)), "record ID is invalid: expected 64 hex bytes, received 63"},
        {page_text(fact_text(a + "0", zeros)), "record ID is invalid: expected 64 hex bytes, received 65"},
        {page_text(fact_text(a.substr(1) + "g", zeros)), "record ID is invalid: invalid hex character: 'g'"},
        {page_text(fact_text(a, zeros.substr(2) + "\xC3\xA9")),
         "record content hash is invalid: invalid hex character: 0xc3"},
        {page_text(fact_text(a, "-" + zeros.substr(1))), "record content hash is invalid: invalid hex character: '-'"},
        // The checks run in order over the facts, after the whole document is read.
        {page_text(fact_text(a, zeros, "0") + "," + fact_text("g" + b.substr(1), zeros, "2")),
         "record line must be positive"},
        {page_text(fact_text(b, zeros) + "," + fact_text(a, zeros, "2") + "," + fact_text("x", zeros)),
         "record page facts must be strictly sorted by record ID"},
        {page_text(fact_text("g", "h", "0")), "record ID is invalid: expected 64 hex bytes, received 1"},
        {page_text(fact_text(a, "h", "0")), "record content hash is invalid: expected 64 hex bytes, received 1"},
        {page_text(fact_text("g", zeros), std::nullopt, "2"), "unsupported JSONL record page identity or schema"},
        {page_text(fact_text("g", zeros) + "," + fact_text(a, zeros, "-1")),
         "invalid JSONL record page: invalid value: integer `-1`, expected u64 at line 1 column 386"},
        {page_text("{\"record_id\":5,\"content_hash\":\"record_" + zeros + "\",\"line\":1}"),
         "invalid JSONL record page: invalid type: integer `5`, expected a string at line 1 column 98"},
        {page_text("{\"record_id\":\"rid_" + a + "\",\"line\":1}"),
         "invalid JSONL record page: missing field `content_hash` at line 1 column 177"},
        {page_text("[\"rid_" + a + "\",\"record_" + zeros + "\",1]", page_id_of(fact_text(a, zeros))), "ok", false},
        {page_text("[\"rid_" + a + "\",\"record_" + zeros + "\"]"),
         "invalid JSONL record page: invalid length 2, expected struct JsonlRecordPageFact with 3 elements at line 1 "
         "column 230"},
        {page_text("{\"record_id\":\"rid_" + a + "\",\"record_id\":\"rid_" + a + "\"}"),
         "invalid JSONL record page: duplicate field `record_id` at line 1 column 179"},
    };
    for (const auto& c : cases) {
        auto page = JsonlRecordPage::from_json(c.text);
        EXPECT_EQ(page ? std::string("ok") : page.error().render(), c.outcome) << c.text;
        // What is accepted is written back as it was read.
        if (page && c.written_back) {
            // Holds for upper and mixed case too, so a page has to remember how its hex was
            // spelled. The escaped and the positional facts are exempt, because they are written
            // back in the plain form that their identity was computed from.
            EXPECT_EQ(json::encode_compact(*page), c.text);
        }
    }
}

}  // namespace vostrel_core::records
