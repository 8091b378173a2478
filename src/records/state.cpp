/*
 * Builds, encodes, decodes and compares the record states of JSONL files. An inspection's records,
 * sorted by digest, are cut into pages, each page is named by a hash of its content, and a root
 * state lists the page names and is hashed in turn. A bundle joins the root to its pages, and the
 * diffs walk two bundles in digest order. Digests are held as bytes beside a bit mask of their
 * upper-case letters, so the original text can be written again exactly. Decoding repeats the
 * member checks and then the identity, in that order.
 */
#include "records/state.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/hex.hpp"
#include "platform/worker_pool.hpp"
#include "records/errors.hpp"

namespace vostrel_core::records {
namespace {

// Pages and states share these fixed values; a new schema number has to be admitted here before
// either can be read.
bool fixed_members_ok(const std::string& ns, std::uint8_t schema, const std::string& adapter) {
    return ns == "vostrel" && schema == 1 && adapter == "jsonl";
}

// The identity is the hash of the record with its own id member empty.
template <class T>
std::string encoded_identity(const T& record, const core::IdentityKind& kind) {
    // The hash is taken over the compact layout, while to_json stores the pretty one. Changing the
    // layout here would change every identity and make stored pages and states fail their check in
    // from_json.
    core::ContentIdHasher hasher(kind);
    json::UpdateSink<core::ContentIdHasher> sink(hasher);
    json::encode(sink, record, json::Layout::compact);
    return hasher.content_id();
}

// The id is moved out and back rather than the record copied: pages hold up
// to 50,000 facts.
template <class T>
std::string identity_with_blank_id(T& record, std::string T::* id_member, const core::IdentityKind& kind) {
    // The record must not be read by another thread meanwhile, since its id is empty until the
    // move back.
    std::string id = std::exchange(record.*id_member, std::string());
    std::string identity = encoded_identity(record, kind);
    record.*id_member = std::move(id);
    return identity;
}

// For const records. A copy is needed only when an id is already set; create and the state builder
// call this while the id is still empty and so hash in place.
template <class T>
std::string identity_of(const T& record, std::string T::* id_member, const core::IdentityKind& kind) {
    if ((record.*id_member).empty()) return encoded_identity(record, kind);
    T copy = record;
    return identity_with_blank_id(copy, id_member, kind);
}

// The limit applies to the pretty text in bytes, and a text of exactly the limit passes.
template <class T>
Result<std::string> stored_text(const T& record, std::uint64_t limit, std::string_view what) {
    std::string text = json::encode_pretty(record);
    if (text.size() > limit) return make_error(std::string(what) + " exceeds " + std::to_string(limit) + " bytes");
    return text;
}

// Whether the stored text of any valid page stays within kMaxPageBytes: a
// page's text grows by the same amount per fact, so two pages of the longest
// facts give the bound for a full one.
bool every_valid_page_fits() {
    // Worked out once, on the first call; initialization of a local static is thread-safe, which
    // matters because page workers reach this concurrently through JsonlRecordPage::create.
    static const bool fits = [] {
        Digest ones;
        ones.fill(0xFF);
        const JsonlRecordPageFact longest{ones, ones, UINT64_MAX};
        JsonlRecordPage page;
        page.page_index = UINT64_MAX;
        page.page_id = "recordpage_" + std::string(64, 'f');
        page.facts = {longest};
        const std::uint64_t one = json::encode_pretty(page).size();
        page.facts.push_back(longest);
        const std::uint64_t two = json::encode_pretty(page).size();
        // The difference covers one fact with its separator and indentation. A page of three facts
        // would thus take one + 2 * per_fact bytes. Upper-case digits take the same room, so
        // letter case does not affect the bound.
        const std::uint64_t per_fact = two - one;
        return one + (kPageSize - 1) * per_fact <= kMaxPageBytes;
    }();
    return fits;
}

// Identities drawn from different fields cannot be matched with each other. Findings are not
// looked at here; sorted_records refuses those states.
Status require_valid_for_diff(const JsonlRecordStateBundle& a, const JsonlRecordStateBundle& b) {
    if (a.state().id_field != b.state().id_field) return invalid_argument("record states use different ID fields");
    return {};
}

// Each digest byte takes two digits; HexCase holds one bit per digit, bit 0 for the first.
constexpr std::size_t kHexDigits = 2 * blake3::kDigestLen;

// Fills exactly kHexDigits characters at out and adds no terminator; the caller provides the room.
void write_hex(const Digest& digest, HexCase letter_case, char* out) {
    hex::write_lower(digest, out);
    // Each round handles the lowest set bit and then clears it: a mask of binary 101 raises digit
    // 0, then digit 2. The loop condition also keeps zero away from __builtin_ctzll, whose result
    // is undefined for it.
    for (; letter_case != 0; letter_case &= letter_case - 1) {
        char& digit = out[__builtin_ctzll(letter_case)];
        // Decimal digits lie below 'a' and stay as they are, even if their bit is set.
        if (digit >= 'a') digit = static_cast<char>(digit - ('a' - 'A'));
    }
}

// Whether a's record ID text sorts before b's. Lower-case hex sorts as the
// digest bytes do; other spellings are compared as text.
bool record_id_text_before(const JsonlRecordPageFact& a, const JsonlRecordPageFact& b) {
    // With both masks zero the text need not be written out. Otherwise ASCII order decides:
    // digits, then upper case, then lower case, so "B0" sorts before "a0" although its byte is
    // larger. Two spellings of one digest differ as text and may both stand in a page.
    if ((a.record_id_case | b.record_id_case) == 0) return DigestLess()(a.record_id, b.record_id);
    char x[kHexDigits], y[kHexDigits];
    write_hex(a.record_id, a.record_id_case, x);
    write_hex(b.record_id, b.record_id_case, y);
    return std::string_view(x, kHexDigits) < std::string_view(y, kHexDigits);
}

// The checks of a page in their order; check_fact(i) checks the i-th fact,
// its order after the one before included.
template <class Facts, class CheckFact>
Status validate_page(const std::string& ns, std::uint8_t schema, const std::string& adapter, const Facts& facts,
                     CheckFact&& check_fact) {
    // The first failure is returned, so this order decides which message a page with several
    // faults gets. Facts are visited by rising index, which lets check_fact compare with the fact
    // before.
    if (!fixed_members_ok(ns, schema, adapter)) return make_error("unsupported JSONL record page identity or schema");
    if (facts.empty() || facts.size() > kPageSize) return make_error("JSONL record page fact count is invalid");
    for (std::size_t i = 0; i < facts.size(); ++i) TRY(check_fact(i));
    return {};
}

// Line numbers count from 1, so zero can only be a missing or wrong value.
Status check_line(std::uint64_t line) {
    if (line == 0) return make_error("record line must be positive");
    return {};
}

// Callers pass a strict comparison, so a repeated record ID is refused just like one out of order.
Status check_order(bool sorted) {
    if (!sorted) return make_error("record page facts must be strictly sorted by record ID");
    return {};
}

// A page with its digests as text, as it is written: read only when the
// digest reader refuses a page, to word the refusal (or, in principle, to
// accept what that reader missed).
struct JsonlRecordPageFactText {
    std::string record_id;
    std::string content_hash;
    std::uint64_t line = 0;

    // Both readers carry the same type name, so a text is not described differently depending on
    // which of them read it.
    static constexpr std::string_view kJsonName = JsonlRecordPageFact::kJsonName;
    static constexpr auto json_fields() {
        using T = JsonlRecordPageFactText;
        return json::fields(json::field<&T::record_id>("record_id"), json::field<&T::content_hash>("content_hash"),
                            json::field<&T::line>("line"));
    }
};

// Mirrors the members of JsonlRecordPage, except that the facts keep their digests as strings;
// page_from_text converts it once its checks pass.
struct JsonlRecordPageText {
    std::string namespace_;
    std::uint8_t schema_version = 0;
    std::string adapter;
    std::uint64_t page_index = 0;
    std::vector<JsonlRecordPageFactText> facts;
    std::string page_id;

    static constexpr std::string_view kJsonName = JsonlRecordPage::kJsonName;
    static constexpr auto json_fields() {
        using T = JsonlRecordPageText;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
                            json::field<&T::adapter>("adapter"), json::field<&T::page_index>("page_index"),
                            json::field<&T::facts>("facts"), json::field<&T::page_id>("page_id"));
    }
};

// Applies the page rules to the text form and then converts. It does not check the identity;
// from_json does that for pages from either reader.
Result<JsonlRecordPage> page_from_text(std::string_view text) {
    JsonlRecordPageText read = TRY_CTX(json::decode<JsonlRecordPageText>(text), "invalid JSONL record page");
    const auto& facts = read.facts;
    TRY(validate_page(read.namespace_, read.schema_version, read.adapter, facts, [&](std::size_t i) -> Status {
        TRY(parse_digest(facts[i].record_id, kRecordIdPrefix, "record ID"));
        TRY(parse_digest(facts[i].content_hash, kContentHashPrefix, "record content hash"));
        TRY(check_line(facts[i].line));
        // All IDs have passed the prefix check by now, so comparing whole strings gives the order
        // of their digits, the same order record_id_text_before gives.
        return check_order(i == 0 || facts[i - 1].record_id < facts[i].record_id);
    }));
    JsonlRecordPage page;
    page.page_index = read.page_index;
    page.page_id = std::move(read.page_id);
    page.facts.reserve(facts.size());
    // The digests were parsed above only as a check, so parsing them again cannot fail here. The
    // case masks must be kept, because the identity is hashed over the spelling as it was given.
    for (const auto& f : facts)
        page.facts.push_back({TRY(parse_digest(f.record_id, kRecordIdPrefix, "record ID")),
                              TRY(parse_digest(f.content_hash, kContentHashPrefix, "record content hash")), f.line,
                              hex_case_of(f.record_id, kRecordIdPrefix),
                              hex_case_of(f.content_hash, kContentHashPrefix)});
    return page;
}

}  // namespace

// Reads a JSON string of prefix plus digits into bytes and a case mask. On failure out may be
// partly filled, while letter_case is set only on success.
Status read_hex_digest(json::Reader& r, std::string_view prefix, Digest& out, HexCase& letter_case) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '"') return r.invalid_type("a string");
    r.eat();
    // text is a view that may rest on this buffer, so the buffer has to live until the loop below
    // is done.
    std::string scratch;
    std::string_view text = TRY(r.parse_string(scratch));
    // The exact length is settled first, so the loop can index digit pairs without further bounds
    // checks.
    if (text.size() != prefix.size() + kHexDigits || !text.starts_with(prefix)) return r.custom("invalid digest");
    text.remove_prefix(prefix.size());
    HexCase upper = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const char hi = text[2 * k], lo = text[2 * k + 1];
        const int high = hex::value(hi), low = hex::value(lo);
        // A character that is not a hex digit gives a negative value, and OR keeps the sign bit,
        // so one test covers both digits.
        if ((high | low) < 0) return r.custom("invalid digest");
        // For the pair "A3" at k = 1, the high digit sets bit 2, the low digit leaves bit 3 clear,
        // and the byte becomes 0xA3.
        upper |= HexCase(hi >= 'A' && hi <= 'F') << (2 * k) | HexCase(lo >= 'A' && lo <= 'F') << (2 * k + 1);
        out[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    letter_case = upper;
    return {};
}

// The inverse of read_hex_digest: the same bytes and mask give back the same text.
void write_hex_digest(json::Writer& w, std::string_view prefix, const Digest& digest, HexCase letter_case) {
    // The prefix may have at most 16 characters, as the copy below does not check its length.
    char text[16 + kHexDigits];
    prefix.copy(text, prefix.size());
    write_hex(digest, letter_case, text + prefix.size());
    w.string(std::string_view(text, prefix.size() + kHexDigits));
}

// Reads only the letter case; the prefix and the digits are left for parse_digest to check. After
// the prefix, "aB3F" sets bits 1 and 3, which makes 10.
HexCase hex_case_of(std::string_view text, std::string_view prefix) {
    HexCase upper = 0;
    // remove_prefix must not go past the end, hence the min: a text shorter than the prefix
    // becomes empty and yields 0.
    text.remove_prefix(std::min(prefix.size(), text.size()));
    for (std::size_t k = 0; k < text.size() && k < kHexDigits; ++k)
        if (text[k] >= 'A' && text[k] <= 'F') upper |= HexCase(1) << k;
    return upper;
}

// Restores the spelling that hex_case_of recorded, with the prefix in front.
std::string hex_digest_text(std::string_view prefix, const Digest& digest, HexCase letter_case) {
    std::string out(prefix);
    out.resize(prefix.size() + kHexDigits);
    write_hex(digest, letter_case, out.data() + prefix.size());
    return out;
}

// Accepts digits of either case and does not report which was used; callers that need the spelling
// also call hex_case_of. The label only words the error.
Result<Digest> parse_digest(std::string_view text, std::string_view prefix, std::string_view label) {
    // substr clamps its length, so a text shorter than the prefix simply compares unequal, and the
    // next substr starts inside the text or at its end.
    if (text.substr(0, prefix.size()) != prefix) return make_error(std::string(label) + " has an invalid prefix");
    std::string_view rest = text.substr(prefix.size());
    auto invalid = [&] { return std::string(label) + " is invalid"; };
    if (rest.size() != 2 * blake3::kDigestLen)
        return make_error("expected 64 hex bytes, received " + std::to_string(rest.size())).context(invalid());
    Digest out;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const int high = hex::value(rest[2 * k]);
        const int low = hex::value(rest[2 * k + 1]);
        if ((high | low) < 0) {
            // When both digits of a pair are bad, the first is the one reported.
            auto byte = static_cast<unsigned char>(rest[high < 0 ? 2 * k : 2 * k + 1]);
            char shown[8];
            // A byte from 128 up may be just a piece of a multi-byte character, so it is shown as
            // a number instead of being put into the message raw.
            if (byte < 128)
                std::snprintf(shown, sizeof shown, "'%c'", byte);
            else
                std::snprintf(shown, sizeof shown, "0x%02x", byte);
            return make_error(std::string("invalid hex character: ") + shown).context(invalid());
        }
        out[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

// ---------------------------------------------------------------- pages

Result<JsonlRecordPage> JsonlRecordPage::create(std::uint64_t page_index, std::vector<JsonlRecordPageFact> facts) {
    // The facts must arrive sorted; they are checked, not sorted here. The id is computed last
    // because it covers all other members.
    JsonlRecordPage page;
    page.page_index = page_index;
    page.facts = std::move(facts);
    TRY(page.validate_fields());
    page.page_id = page.compute_id();
    // Encoding a page just to measure it is costly, so it is done only if the bound for a full
    // page exceeds the limit.
    if (!every_valid_page_fits()) TRY(page.to_json());
    return page;
}

// Prefixes and digits need no check in this form, since the facts already hold the digests as
// bytes. The page id is not examined either, so create can call this before there is one.
Status JsonlRecordPage::validate_fields() const {
    return validate_page(namespace_, schema_version, adapter, facts, [&](std::size_t i) -> Status {
        TRY(check_line(facts[i].line));
        return check_order(i == 0 || record_id_text_before(facts[i - 1], facts[i]));
    });
}

std::string JsonlRecordPage::compute_id() const {
    return identity_of(*this, &JsonlRecordPage::page_id, core::kRecordPage);
}

Result<std::string> JsonlRecordPage::to_json() const { return stored_text(*this, kMaxPageBytes, "JSONL record page"); }

Result<JsonlRecordPage> JsonlRecordPage::from_json(std::string_view text) {
    // The size is checked before decoding, so an oversized text costs no parsing.
    if (text.size() > kMaxPageBytes)
        return make_error("JSONL record page exceeds " + std::to_string(kMaxPageBytes) + " bytes");
    // The digest reader refuses any fact it cannot hold; the text reader then
    // reads the page again to give the refusal its words, in the order of
    // its checks.
    auto decoded = json::decode<JsonlRecordPage>(text);
    // If the text reader fails too, its error replaces the first one and is what the caller sees.
    if (!decoded) decoded = page_from_text(text);
    JsonlRecordPage page = TRY(std::move(decoded));
    TRY(page.validate_fields());
    // page_id is back in place when the call returns, and the comparison reads it by reference, so
    // the computed identity meets the stored one.
    if (identity_with_blank_id(page, &JsonlRecordPage::page_id, core::kRecordPage) != page.page_id)
        return make_error("record page identity does not match its content");
    return page;
}

// ---------------------------------------------------------------- states

Status JsonlRecordState::validate_fields() const {
    // Covers the members on their own. Whether page_ids and indexed_records agree with actual
    // pages is checked when the bundle is created.
    if (!fixed_members_ok(namespace_, schema_version, adapter))
        return make_error("unsupported JSONL record state identity or schema");
    if (id_field.empty() || id_field.size() > kMaxIdFieldBytes) return make_error("record state ID field is invalid");
    TRY(parse_digest(dataset_content_id, "records_", "dataset content ID"));
    if (page_size != kPageSize || page_ids.size() > kMaxPages)
        return make_error("record state page descriptor is invalid");
    // The parsed digests are dropped; only the form of the ids matters here.
    for (const auto& id : page_ids) TRY(parse_digest(id, "recordpage_", "record page ID"));
    if (typed_id_algorithm != kTypedIdAlgorithm || record_hash_algorithm != kRecordHashAlgorithm)
        return make_error("record state hash algorithm is unsupported");
    // The index is all or nothing: 120 records without findings need indexed_records of 120, and
    // with 3 findings it must be 0.
    if (findings == 0 && indexed_records != records) return make_error("valid record state must index every record");
    if (findings != 0 && indexed_records != 0)
        return make_error("invalid record state cannot expose a partial semantic index");
    return {};
}

std::string JsonlRecordState::compute_id() const {
    return identity_of(*this, &JsonlRecordState::record_state_id, core::kRecordState);
}

Result<std::string> JsonlRecordState::to_json() const {
    return stored_text(*this, kMaxStateBytes, "JSONL record state");
}

Result<JsonlRecordState> JsonlRecordState::from_json(std::string_view text) {
    if (text.size() > kMaxStateBytes)
        return make_error("JSONL record state exceeds " + std::to_string(kMaxStateBytes) + " bytes");
    JsonlRecordState state = TRY_CTX(json::decode<JsonlRecordState>(text), "invalid JSONL record state");
    TRY(state.validate_fields());
    // As for pages, the stored id is blanked for hashing and restored before it is compared.
    if (identity_with_blank_id(state, &JsonlRecordState::record_state_id, core::kRecordState) != state.record_state_id)
        return make_error("record state identity does not match its content");
    return state;
}

// ---------------------------------------------------------------- bundles

Result<JsonlRecordStateBundle> JsonlRecordStateBundle::create(JsonlRecordState state,
                                                              std::vector<JsonlRecordPage> pages) {
    // The page ids are compared as they stand and not hashed again, so pages should come from
    // create or from_json. Sorting is checked within each page only, which is why sorted_records
    // still looks at the order across pages.
    if (pages.size() != state.page_ids.size()) return make_error("record state pages do not match the root object");
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].page_id != state.page_ids[i]) return make_error("record state pages do not match the root object");
    std::uint64_t facts = 0;
    for (const auto& page : pages) facts += page.facts.size();
    if (facts != state.indexed_records) return make_error("record state indexed count does not match its pages");
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].page_index != i) return make_error("record state page order is invalid");
    // The one way out with a bundle: by now the ids, the fact total and the positions of the pages
    // agree with the root.
    return JsonlRecordStateBundle(std::move(state), std::move(pages));
}

Result<RecordMap> JsonlRecordStateBundle::record_map() const {
    if (state_.findings != 0)
        return invalid_argument("record diff requires both states to pass inspection without findings");
    // Keys are digest bytes without their case, so two spellings of one ID fall on one entry and
    // the later fact wins. The end position is only a hint; facts out of digest order still land
    // correctly, just more slowly.
    RecordMap map;
    for (const auto& page : pages_)
        for (const auto& fact : page.facts)
            // Facts come sorted, so the end is the place.
            map.insert_or_assign(map.end(), fact.record_id, RecordEntry{fact.content_hash, fact.line});
    return map;
}

// Scans the facts page by page. A malformed ID is an error, while a well-formed ID that is not in
// the state gives an empty optional.
Result<std::optional<JsonlRecordLocation>> JsonlRecordStateBundle::locate_record(std::string_view record_id) const {
    // The text as given: the same digest spelled in another case is another ID.
    const Digest wanted = TRY(parse_digest(record_id, kRecordIdPrefix, "record ID"));
    const HexCase wanted_case = hex_case_of(record_id, kRecordIdPrefix);
    for (const auto& page : pages_)
        for (const auto& fact : page.facts)
            if (fact.record_id == wanted && fact.record_id_case == wanted_case)
                return std::optional<JsonlRecordLocation>(JsonlRecordLocation{
                    fact.line, hex_digest_text(kRecordIdPrefix, fact.record_id, fact.record_id_case),
                    hex_digest_text(kContentHashPrefix, fact.content_hash, fact.content_hash_case)});
    return std::optional<JsonlRecordLocation>();
}

// ---------------------------------------------------------------- building

Result<BuiltJsonlRecordState> build_jsonl_record_state(const fs::Path& path, std::string_view id_field) {
    JsonlInspection inspection =
        TRY(inspect_jsonl_with_limits(path, id_field, InspectLimits{kRecordCap, SourceByteLimit::none}));
    return build_jsonl_record_state_from_inspection(inspection, id_field);
}

Result<BuiltJsonlRecordState> build_jsonl_record_state_from_inspection(const JsonlInspection& inspection,
                                                                       std::string_view id_field, std::size_t workers) {
    // The records the inspection kept are read in place.
    SortedRecords reread;
    // With findings this stays on the empty list, which leads to no pages and an indexed_records
    // of 0, as validate_fields demands.
    const SortedRecords* index = &reread;
    if (inspection.findings == 0) {
        if (inspection.sorted_records) {
            index = &*inspection.sorted_records;
        } else {
            RecordMap map = TRY(index_jsonl_records(inspection.source, id_field, inspection.dataset_content_id,
                                                    inspection.fingerprint));
            // The map is ordered by digest, so the copy is already sorted as the pages require.
            reread.assign(map.begin(), map.end());
        }
    }

    // Each page cut, checked and named on a core of its own.
    const std::size_t page_count = (index->size() + kPageSize - 1) / kPageSize;
    // The page count rounds up: with 50,000 facts to a page, 120,001 records make 3 pages, and an
    // empty index makes none. Results must come back in index order, since the bundle expects page
    // i at position i. The workers share the index and only read it; a workers value of 0 means
    // one per core.
    std::vector<JsonlRecordPage> pages = TRY(worker_pool::try_parallel_map<JsonlRecordPage>(
        workers > 0 ? workers : worker_pool::core_count(), page_count,
        [&](std::size_t i) {
            // The last page may be short: for i = 2 of those 120,001 records, the range runs from
            // 100,000 to 120,001 and holds 20,001 facts.
            const std::size_t end = std::min<std::size_t>(index->size(), (i + 1) * kPageSize);
            std::vector<JsonlRecordPageFact> facts;
            facts.reserve(end - i * kPageSize);
            for (std::size_t k = i * kPageSize; k < end; ++k)
                facts.push_back(
                    JsonlRecordPageFact{(*index)[k].first, (*index)[k].second.content, (*index)[k].second.line});
            return JsonlRecordPage::create(i, std::move(facts));
        },
        "cannot start record page workers"));

    // Members not assigned below, such as page_size and the algorithm names, keep their defaults,
    // which validate_fields then checks.
    JsonlRecordState state;
    state.id_field = std::string(id_field);
    state.dataset_content_id = inspection.dataset_content_id;
    state.bytes = inspection.bytes;
    state.physical_lines = inspection.physical_lines;
    state.records = inspection.records;
    state.blank_lines = inspection.blank_lines;
    state.invalid_records = inspection.invalid_records;
    state.missing_ids = inspection.missing_ids;
    state.null_ids = inspection.null_ids;
    state.invalid_ids = inspection.invalid_ids;
    state.duplicate_ids = inspection.duplicate_ids;
    state.field_count = inspection.field_count;
    for (const auto& f : inspection.fields) state.fields.push_back({f.name, f.present, f.nulls, f.types});
    state.fields_truncated = inspection.fields_truncated;
    state.findings = inspection.findings;
    for (const auto& f : inspection.finding_items) state.finding_items.push_back({f.code, f.line, f.message});
    state.findings_truncated = inspection.findings_truncated;
    // The names have to be collected before the pages are moved into the bundle.
    for (const auto& page : pages) state.page_ids.push_back(page.page_id);
    state.indexed_records = index->size();
    TRY(state.validate_fields());
    // Comes after all other members are set, because a later change to any of them would no longer
    // match the id.
    state.record_state_id = state.compute_id();
    // Called for its size check alone; the text is dropped. A state too large to be stored is thus
    // refused now and not when it is written.
    TRY(state.to_json());
    return BuiltJsonlRecordState(TRY(JsonlRecordStateBundle::create(std::move(state), std::move(pages))));
}

// ---------------------------------------------------------------- comparison

namespace {

// The records of a state as its record map holds them. Pages built here
// already are in digest order: they are read as they are, and only other
// spellings of the digests go through the map.
Result<SortedRecords> sorted_records(const JsonlRecordStateBundle& bundle) {
    // record_map refuses every state with findings, so the call returns at once with an error, and
    // both paths share its wording.
    if (bundle.state().findings != 0) {
        Result<RecordMap> refused = bundle.record_map();
        return std::move(refused).error();
    }
    SortedRecords out;
    out.reserve(bundle.state().indexed_records);
    for (const auto& page : bundle.pages())
        for (const auto& fact : page.facts) {
            // Pages are sorted by ID text and only within themselves, so a page may start below
            // the end of the one before, for instance at 03 after 05. The list built so far is
            // then dropped and the map sorts everything and merges equal digests.
            if ((fact.record_id_case | fact.content_hash_case) != 0 ||
                (!out.empty() && !DigestLess()(out.back().first, fact.record_id))) {
                RecordMap map = TRY(bundle.record_map());
                return SortedRecords(map.begin(), map.end());
            }
            out.emplace_back(fact.record_id, RecordEntry{fact.content_hash, fact.line});
        }
    return out;
}

}  // namespace

Result<JsonlRecordDiff> diff_jsonl_record_states(const JsonlRecordStateBundle& base,
                                                 const JsonlRecordStateBundle& candidate) {
    // Checked before any records are gathered, so states that cannot be compared cost no copying.
    TRY(require_valid_for_diff(base, candidate));
    SortedRecords before = TRY(sorted_records(base));
    SortedRecords after = TRY(sorted_records(candidate));
    return diff_sorted_records(base.state().dataset_content_id, candidate.state().dataset_content_id,
                               base.state().id_field, before, after);
}

// Gives the IDs of candidate records that are new or whose content hash differs from the base.
// Records found only in the base are not reported, and a record that merely moved to another line
// does not count as changed.
Result<ChangedRecordIds> changed_record_ids(const JsonlRecordStateBundle& base,
                                            const JsonlRecordStateBundle& candidate) {
    TRY(require_valid_for_diff(base, candidate));
    SortedRecords before = TRY(sorted_records(base));
    SortedRecords after = TRY(sorted_records(candidate));
    ChangedRecordIds changed;
    // One forward walk over both lists, which works because both are strictly ascending. With base
    // 1:a, 2:b, 4:d and candidate 2:b, 3:c, 4:e, it passes 1, finds 2 equal, 3 absent and 4
    // different, and returns 3 and 4.
    auto b = before.begin();
    for (const auto& [key, entry] : after) {
        while (b != before.end() && DigestLess()(b->first, key)) ++b;
        // The end test must come first, since the others read through b.
        if (b == before.end() || b->first != key || b->second.content != entry.content)
            changed.insert(changed.end(), key);
    }
    return changed;
}

}  // namespace vostrel_core::records
