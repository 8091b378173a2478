/*
 * Inspects a JSONL file: counts lines, records and top-level fields, lists findings and derives a
 * content id. inspect_jsonl_with_limits checks the arguments, opens the source and takes its
 * fingerprint, then tries a parallel pass in which workers scan parts and a merge joins them in
 * file order. If that pass gives no result, the file is rewound and read line by line, which also
 * words the errors. Both passes compare the fingerprint again at the end. For a diff, records come
 * from the sorted list of the parallel pass or from a second read.
 */
#include "records/inspect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>

#include "core/errors.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "core/identity.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/worker_pool.hpp"
#include "records/canonical.hpp"
#include "records/digest_set.hpp"
#include "records/errors.hpp"
#include "records/lines.hpp"

namespace vostrel_core::records {
namespace {

Error concurrent(std::string message) { return core::raise(core::ConcurrentModificationError(std::move(message))); }

constexpr const char* kChangedAfterInspection = "JSONL changed after inspection";

Error record_cap_exceeded(std::uint64_t cap) {
    return invalid_argument("record diff exceeds " + std::to_string(cap) + " records per input");
}

// The extension of the file name as given, before links are resolved.
bool has_jsonl_extension(const fs::Path& path) {
    // Only the text after the last dot counts: a.b.JSONL passes, while a.jsonl.gz and a name
    // without a dot do not.
    std::string name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    if (ext.size() != 5) return false;
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "jsonl";
}

// Type names in ascending byte order, and the mask bit of each JSON type.
constexpr std::string_view kTypeNames[] = {"array", "boolean", "null", "number", "object", "string"};
// Bit n stands for kTypeNames[n], and summarize_fields turns bits back into names by that index,
// so both orders must change together. A field seen as null and as string holds 4 | 32 = 36 and is
// listed as null, string.
constexpr std::uint8_t type_bit(json::Type t) {
    switch (t) {
        case json::Type::array:
            return 1 << 0;
        case json::Type::boolean:
            return 1 << 1;
        case json::Type::null:
            return 1 << 2;
        case json::Type::number:
            return 1 << 3;
        case json::Type::object:
            return 1 << 4;
        case json::Type::string:
            return 1 << 5;
        case json::Type::raw:
            break;  // the scanner reads text, never written values
    }
    return 0;
}

// Totals for one top-level field name: the records that have it, those where its value is null,
// and the union of type_bit masks. A record adds at most one to present, because distinct_members
// drops repeated names first.
struct FieldCounter {
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::uint8_t types = 0;
};

// Transparent, like std::equal_to<>, so that FieldTable::find takes a string_view and looking up a
// known name builds no std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using FieldTable = std::unordered_map<std::string, FieldCounter, TextHash, std::equal_to<>>;

// Walks one line's value and keeps what inspection needs of it: the type of
// the value, each top-level member's name and type, and the id member's
// value text. Builds no values.
class TopLevelScanner {
public:
    // One slot per top-level key; scalar() fills in the type when the value after the key arrives.
    struct Member {
        std::string name;
        json::Type type = json::Type::null;
    };

    // Keeps only a view of the field name, so the text behind it must outlive the scanner.
    explicit TopLevelScanner(std::string_view id_field) : id_field_(id_field) {}

    // Sets count_ to zero but leaves members_ as it is, so the name strings are reused on the next
    // line. id_type_ and id_text_ keep their old values, which is why id_present() has to be asked
    // first.
    void reset() {
        depth_ = 0;
        count_ = 0;
        top_ = json::Type::null;
        capturing_ = false;
        id_present_ = false;
    }

    json::Refusal on_null() { return scalar(json::Type::null, {}); }
    json::Refusal on_bool(bool) { return scalar(json::Type::boolean, {}); }
    json::Refusal on_number(std::string_view text) { return scalar(json::Type::number, text); }
    json::Refusal on_string(std::string_view text) { return scalar(json::Type::string, text); }
    // Only the id member's text is kept: any other string is checked and
    // counted by its type, not decoded.
    bool wants_string() const { return depth_ == 1 && capturing_; }
    // The type still has to be recorded, as the string may be the value of a top-level member.
    json::Refusal on_skipped_string() { return scalar(json::Type::string, {}); }
    json::Refusal begin_array() { return open(json::Type::array); }
    json::Refusal end_array() { return close(); }
    json::Refusal begin_object() { return open(json::Type::object); }
    json::Refusal end_object() { return close(); }
    json::Refusal on_key(std::string_view key) {
        if (depth_ != 1) return {};  // only objects have keys, so top_ is an object
        // Grows only when a line has more top-level keys than any line before it. A repeated name
        // gets a slot each time.
        if (count_ == members_.size()) members_.emplace_back();
        members_[count_++].name.assign(key);
        // Set anew at each top-level key, so scalar() knows whether the next value belongs to the
        // ID member. Keys of nested objects return above and leave it alone.
        capturing_ = key == id_field_;
        return {};
    }

    json::Type top() const { return top_; }
    // The span points into members_ and holds for the current line only: the next scan overwrites
    // the slots and may move them.
    std::span<Member> members() { return {members_.data(), count_}; }
    bool id_present() const { return id_present_; }
    json::Type id_type() const { return id_type_; }
    const std::string& id_text() const { return id_text_; }

private:
    // Sorts a value by the depth it starts at: at 0 it is the whole line, at 1 inside an object it
    // belongs to the last key, and deeper it is ignored. In {"a":{"b":1}} the inner object sets
    // the type of a, and the 1 at depth 2 changes nothing.
    json::Refusal scalar(json::Type type, std::string_view text) {
        if (depth_ == 0) {
            top_ = type;
        } else if (depth_ == 1 && top_ == json::Type::object) {
            // The test for an object above protects this index: in a top-level array such as [1]
            // no key was read, and count_ - 1 would wrap around.
            members_[count_ - 1].type = type;
            if (capturing_) {
                // A repeated id member overwrites: the last one wins.
                id_present_ = true;
                id_type_ = type;
                id_text_.assign(text);
            }
        }
        return {};
    }
    json::Refusal open(json::Type type) {
        // Recorded before the depth rises, so that an array or object counts as a value of its
        // parent. Its text can stay empty, since an ID of these types is refused.
        scalar(type, {});
        ++depth_;
        return {};
    }
    json::Refusal close() {
        --depth_;
        return {};
    }

    std::string_view id_field_;
    int depth_ = 0;
    std::vector<Member> members_;
    std::size_t count_ = 0;
    json::Type top_ = json::Type::null;
    bool capturing_ = false;
    bool id_present_ = false;
    json::Type id_type_ = json::Type::null;
    std::string id_text_;
};

struct OpenSource {
    fs::Path canonical;
    std::string text;
    fs::Fd fd;
    struct stat st;
};

Result<OpenSource> open_source(const fs::Path& path) {
    OpenSource s;
    s.canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve JSONL source");
    s.text = s.canonical.native();
    // The path text becomes the source of the inspection result, so it is checked before the file
    // is opened.
    if (!utf8::is_valid(s.text)) return make_error("JSONL source path is not valid UTF-8");
    s.fd = TRY_CTX(fs::open_read(s.canonical), "cannot open JSONL source");
    // The status comes from the descriptor, not the path, so it describes the file being read even
    // if the path is pointed elsewhere in between.
    s.st = TRY_CTX(fs::fstat(s.fd), "cannot inspect JSONL source");
    return s;
}

// Whether the status is of a regular file with the fingerprint.
bool same_regular_file(const struct stat& st, const fs::FileFingerprint& expected) {
    return S_ISREG(st.st_mode) && fs::FileFingerprint::of(st) == expected;
}

// The fingerprints of the open file and of the path now.
bool unchanged_since(const fs::Fd& fd, const fs::Path& path, const fs::FileFingerprint& expected) {
    // The descriptor shows changes to the file being read, the path shows whether another file has
    // taken its name; one alone would miss the other case. A failed stat on either counts as
    // changed.
    auto open_status = fs::fstat(fd);
    auto path_status = fs::stat(path);
    return open_status && path_status && same_regular_file(*open_status, expected) &&
           same_regular_file(*path_status, expected);
}

// What one line is, as the counters and findings see it.
enum class LineKind { invalid_utf8, blank, invalid_json, non_object, record };

// The scanner and the canonical encoder fed by one parse of the line.
struct ScanAndEncode {
    // Both are borrowed and must outlive this object; scan_part reads them directly once the line
    // is parsed.
    TopLevelScanner& scanner;
    CanonicalEncoder& encoder;

    void reset() {
        scanner.reset();
        // The content digest hashes the tag and the encoding.
        encoder.reset(kRecordContentTag);
    }
    json::Refusal on_null() {
        // The scanner's result can be dropped here and below, as its methods only ever return an
        // empty Refusal; the encoder's goes back to the reader.
        scanner.on_null();
        return encoder.on_null();
    }
    json::Refusal on_bool(bool b) {
        scanner.on_bool(b);
        return encoder.on_bool(b);
    }
    json::Refusal on_number(std::string_view t) {
        scanner.on_number(t);
        return encoder.on_number(t);
    }
    // The encoder writes the text of every string, so this visitor has no wants_string shortcut as
    // the scanner does.
    json::Refusal on_string(std::string_view t) {
        scanner.on_string(t);
        return encoder.on_string(t);
    }
    json::Refusal begin_array() {
        scanner.begin_array();
        return encoder.begin_array();
    }
    json::Refusal end_array() {
        scanner.end_array();
        return encoder.end_array();
    }
    json::Refusal begin_object() {
        scanner.begin_object();
        return encoder.begin_object();
    }
    json::Refusal on_key(std::string_view k) {
        scanner.on_key(k);
        return encoder.on_key(k);
    }
    json::Refusal end_object() {
        scanner.end_object();
        return encoder.end_object();
    }
};

// The line is parsed first: the reader validates the UTF-8 of every string
// and admits no other byte above ASCII, so only a line that fails to parse
// can be invalid UTF-8 or blank, and the common line is read once.
template <class Visitor>
LineKind classify_line(Visitor& visitor, const TopLevelScanner& scanner, std::string_view text) {
    // Must come first: it clears the state of the last line, and in ScanAndEncode it also restarts
    // the encoder, whose buffer RecordLanes may have traded away.
    visitor.reset();
    json::Reader parser(text);
    if (parser.visit(visitor) && parser.end())
        return scanner.top() == json::Type::object ? LineKind::record : LineKind::non_object;
    // The order decides how a failed line is reported: UTF-8 first, then blank, and whatever is
    // left is invalid JSON.
    if (!utf8::is_valid(text)) return LineKind::invalid_utf8;
    if (is_blank_line(text)) return LineKind::blank;
    return LineKind::invalid_json;
}

// Holds views only, so its text must live as long as the program, as the literals below do.
struct LineFinding {
    std::string_view code;
    std::string_view message;
};

constexpr LineFinding kInvalidUtf8{"INVALID_UTF8", "line is not valid UTF-8"};
constexpr LineFinding kInvalidJson{"INVALID_JSON", "line is not valid JSON"};
constexpr LineFinding kNonObject{"NON_OBJECT_RECORD", "record must be a JSON object"};
constexpr LineFinding kMissingId{"MISSING_ID", "record is missing the configured ID field"};
constexpr LineFinding kNullId{"NULL_ID", "record ID is null"};
// Shares its code with kEmptyId and also its counter, invalid_ids; only the message tells the two
// apart.
constexpr LineFinding kInvalidIdType{"INVALID_ID", "record ID must be a string or number"};
constexpr LineFinding kEmptyId{"INVALID_ID", "record ID must not be an empty string"};
constexpr LineFinding kDuplicateId{"DUPLICATE_ID", "record ID duplicates an earlier record"};

// The members of the scanned record in name order, the last of a repeated
// name only.
void distinct_members(TopLevelScanner& scanner, std::vector<TopLevelScanner::Member*>& order) {
    order.clear();
    // Collects pointers to the scanner's slots, so the list must be used before the next line is
    // scanned.
    for (auto& m : scanner.members()) order.push_back(&m);
    // Has to be stable: equal names then stay in file order, and the loop below can take the last
    // of each group.
    std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::size_t kept = 0;
    // For the names a, a, b the first a is skipped because its successor has the same name,
    // leaving the second a and b. kept never runs ahead of k, so writing in place loses nothing
    // still to be read.
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k + 1 == order.size() || order[k + 1]->name != order[k]->name) order[kept++] = order[k];
    order.resize(kept);
}

void count_member(FieldCounter& counter, json::Type type) {
    ++counter.present;
    // A null is counted in present as well, so nulls never exceeds present.
    if (type == json::Type::null) ++counter.nulls;
    counter.types |= type_bit(type);
}

// The field count and the first fields by name.
void summarize_fields(JsonlInspection& out, const FieldTable& table) {
    // Points at the table's own entries, which avoids copying the names; the table must not change
    // while the list is in use.
    std::vector<const std::pair<const std::string, FieldCounter>*> names;
    names.reserve(table.size());
    for (const auto& entry : table) names.push_back(&entry);
    // The hash table has no stable order, so sorting makes the listed fields independent of
    // insertion order and worker count.
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // The full number of names, while the loop below stops at kListedFields; callers compare the
    // two to set fields_truncated.
    out.field_count = names.size();
    for (std::size_t k = 0; k < names.size() && k < kListedFields; ++k) {
        JsonlFieldSummary summary{names[k]->first, names[k]->second.present, names[k]->second.nulls, {}};
        for (std::size_t t = 0; t < std::size(kTypeNames); ++t)
            if (names[k]->second.types & (1 << t)) summary.types.emplace_back(kTypeNames[t]);
        out.fields.push_back(std::move(summary));
    }
}

// ---------------------------------------------------------------- parallel

// The most records a parallel inspection makes room for before it has seen them.
constexpr std::uint64_t kReservedRecords = 1 << 20;

// What one worker learned from its part of a batch. Lines are numbered from
// 1 within the part; the merge adds the lines before it.
struct PartScan {
    // A record whose ID has an identity. The digests hold no hash until RecordLanes::flush fills
    // them in, and content stays that way when contents are not asked for.
    struct Keyed {
        std::uint64_t line;
        Digest id;
        Digest content;
    };
    // records includes objects whose ID is missing or refused; invalid covers bad UTF-8, bad JSON
    // and values that are not objects.
    std::uint64_t lines = 0, records = 0, blank = 0, invalid = 0, missing = 0, nulls = 0, invalid_ids = 0;
    // Includes findings beyond the listed ones. Duplicate IDs are not among them, as only the
    // merge compares IDs across parts.
    std::uint64_t findings = 0;
    std::vector<std::pair<std::uint64_t, LineFinding>> listed;  // the first kListedFindings
    FieldTable fields;
    std::vector<Keyed> keyed;
    // Something only the exact reader words right: an overlong line or field
    // name, too many fields.
    bool irregular = false;

    void finding(std::uint64_t line, LineFinding f) {
        ++findings;
        if (listed.size() < kListedFindings) listed.emplace_back(line, f);
    }
};

// The identity and content digests of a part's records, hashed many at a
// time: each record's hashed bytes gather in a buffer of their own until a
// round fills, and the round shares the SIMD lanes.
class RecordLanes {
public:
    // Appends to the part's list through a reference, so that list must outlive the lanes.
    explicit RecordLanes(std::vector<PartScan::Keyed>& keyed) : keyed_(keyed) {}

    // Keeps the record of the line when its id member has an identity:
    // hashes that from the member's type and text, and the record's content
    // from the encoder's buffer (its tag and canonical value encoding) when
    // given, which the slot takes in trade for its own. False for an id
    // without an identity.
    bool add(std::uint64_t line, json::Type type, std::string_view id, CanonicalEncoder* content) {
        Slot& slot = slots_[pending_];
        // A refused ID leaves pending_ as it was, so the same slot serves the next record.
        if (!record_id_hash_input(type, id, slot.id)) return false;
        keyed_.push_back(PartScan::Keyed{line, {}, {}});
        // An index and not a pointer, since later push_back calls may move the elements before the
        // round is hashed.
        slot.index = keyed_.size() - 1;
        slot.with_content = content != nullptr;
        // The encoder is left with the slot's old buffer and must be reset before it writes again,
        // as classify_line does for each line.
        if (content) content->swap_buffer(slot.content);
        // Of 70 records, rounds are hashed after the 32nd and the 64th, and the last 6 wait for
        // the flush at the end of scan_part.
        if (++pending_ == kRound) flush();
        return true;
    }

    // Hashes the waiting slots in one call and writes the digests into their Keyed entries. The
    // spans point into the slots' strings, which must stay untouched until the hashing is done.
    void flush() {
        std::array<std::span<const std::uint8_t>, 2 * kRound> inputs;
        std::size_t n = 0;
        auto bytes = [](const std::string& s) {
            return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        };
        for (std::size_t i = 0; i < pending_; ++i) {
            // Inputs lie as id, content, id, content, or as ids alone when there are no contents.
            // The loop after the hashing takes the digests in that same order, so both loops must
            // advance n alike.
            inputs[n++] = bytes(slots_[i].id);
            if (slots_[i].with_content) inputs[n++] = bytes(slots_[i].content);
        }
        Digest digests[2 * kRound];
        blake3::hash_small_many(std::span(inputs.data(), n), digests);
        n = 0;
        for (std::size_t i = 0; i < pending_; ++i) {
            PartScan::Keyed& keyed = keyed_[slots_[i].index];
            keyed.id = digests[n++];
            if (slots_[i].with_content) keyed.content = digests[n++];
        }
        pending_ = 0;
    }

private:
    // Records per round; with contents that makes up to 64 inputs, which is why the arrays in
    // flush hold twice this number.
    static constexpr std::size_t kRound = 32;
    struct Slot {
        std::size_t index = 0;
        bool with_content = false;
        std::string id, content;
    };
    std::vector<PartScan::Keyed>& keyed_;
    std::array<Slot, kRound> slots_;
    std::size_t pending_ = 0;
};

// Writes only to its own PartScan, so parts can be scanned side by side without locks. Each line
// is classified, its fields are counted, then its ID is checked and passed to the lanes.
// Duplicates are left to the merge.
PartScan scan_part(std::string_view part, std::string_view id_field, bool with_contents) {
    PartScan out;
    RecordLanes lanes(out.keyed);
    TopLevelScanner scanner(id_field);
    CanonicalEncoder encoder;
    ScanAndEncode both{scanner, encoder};
    std::vector<TopLevelScanner::Member*> order;
    for_each_line(part, 1, [&](const JsonlLine& line) {
        // The merge rejects an irregular part as a whole, so its remaining lines need no work.
        if (out.irregular) return;
        // Ends as the number of lines in the part, from which the merge works out the line numbers
        // of the next part.
        out.lines = line.number;
        if (exceeds_line_limit(line, LineLimit::text)) {
            out.irregular = true;
            return;
        }
        auto refuse = [&](LineFinding f, std::uint64_t& counter) {
            out.finding(line.number, f);
            ++counter;
        };
        // Without contents the scanner visits the line alone, which saves the encoding and the
        // decoding of strings other than the ID.
        const LineKind kind =
            with_contents ? classify_line(both, scanner, line.text) : classify_line(scanner, scanner, line.text);
        switch (kind) {
            case LineKind::invalid_utf8:
                return refuse(kInvalidUtf8, out.invalid);
            case LineKind::blank:
                ++out.blank;
                return;
            case LineKind::invalid_json:
                return refuse(kInvalidJson, out.invalid);
            case LineKind::non_object:
                return refuse(kNonObject, out.invalid);
            case LineKind::record:
                break;
        }
        // Counted before the ID checks, so a record with a missing or refused ID still adds to
        // records and to the field totals.
        ++out.records;
        distinct_members(scanner, order);
        for (const auto* m : order) {
            if (m->name.size() > kMaxFieldNameBytes) {
                out.irregular = true;
                return;
            }
            auto it = out.fields.find(std::string_view(m->name));
            if (it == out.fields.end()) it = out.fields.emplace(m->name, FieldCounter{}).first;
            count_member(it->second, m->type);
        }
        // Checked after a line's names are all in, so the table may pass the limit by one line's
        // worth; the part is discarded then anyway. Names spread over several parts are checked
        // again in the merge.
        if (out.fields.size() > kMaxDistinctFields) {
            out.irregular = true;
            return;
        }
        if (!scanner.id_present()) return refuse(kMissingId, out.missing);
        switch (scanner.id_type()) {
            case json::Type::null:
                return refuse(kNullId, out.nulls);
            case json::Type::boolean:
            case json::Type::array:
            case json::Type::object:
                return refuse(kInvalidIdType, out.invalid_ids);
            // Strings and numbers go on to the lanes.
            default:
                break;
        }
        if (!lanes.add(line.number, scanner.id_type(), scanner.id_text(), with_contents ? &encoder : nullptr))
            return refuse(kEmptyId, out.invalid_ids);
    });
    // Hashes the partly filled last round; without it those records would reach the merge without
    // digests.
    lanes.flush();
    return out;
}

// Sorts by identity on up to `workers` threads: runs sorted side by side,
// then neighbouring runs merged side by side until one is left.
void sort_by_id(SortedRecords& records, std::size_t workers) {
    const auto less = [](const auto& a, const auto& b) { return DigestLess{}(a.first, b.first); };
    // A power of two lets the runs pair up evenly in each merge round, and small inputs get fewer
    // runs. With 8 workers and 20000 records, 20000 / 4096 + 1 is 5, rounded down to 4 runs.
    const std::size_t runs = std::bit_floor(std::min(std::max<std::size_t>(workers, 1), records.size() / 4096 + 1));
    if (runs < 2) {
        std::sort(records.begin(), records.end(), less);
        return;
    }
    std::vector<std::size_t> bounds(runs + 1);
    // Splits by count, from 0 up to the size: 20000 records in 4 runs give 0, 5000, 10000, 15000
    // and 20000.
    for (std::size_t r = 0; r <= runs; ++r) bounds[r] = records.size() * r / runs;
    const auto at = [&](std::size_t r) { return records.begin() + static_cast<std::ptrdiff_t>(bounds[r]); };
    try {
        worker_pool::run_indexed(workers, runs, [&](std::size_t r) { std::sort(at(r), at(r + 1), less); });
        // width is the number of original runs in each sorted stretch and doubles per round. With
        // 4 runs, the first round merges 0 with 1 and 2 with 3, the second joins the halves. Pairs
        // within a round do not overlap, so they can be merged side by side.
        for (std::size_t width = 1; width < runs; width *= 2)
            worker_pool::run_indexed(workers, runs / (2 * width), [&](std::size_t k) {
                std::inplace_merge(at(2 * width * k), at(2 * width * k + width), at(2 * width * (k + 1)), less);
            });
    } catch (const std::system_error&) {
        // No threads to be had: the whole sort on this one.
        std::sort(records.begin(), records.end(), less);
    }
}

// The inspection read on every worker, batch by batch, each batch's parts
// merged in file order; none when the file needs the exact reader, which
// then reads it again from the start.
std::optional<JsonlInspection> inspect_parallel(const OpenSource& src, std::string_view id_field,
                                                const InspectLimits& limits, const fs::FileFingerprint& opening) {
    const bool byte_limit = limits.byte_limit == SourceByteLimit::enforced;
    // A capped inspection is one a record map follows.
    const bool with_contents = limits.record_cap && *limits.record_cap <= kRecordCap;
    const std::size_t workers = limits.workers > 0 ? limits.workers : worker_pool::core_count();
    JsonlInspection out;
    out.source = src.text;
    out.id_field = std::string(id_field);
    out.fingerprint = opening;
    FieldTable table;
    DigestSet seen;
    SortedRecords keyed;  // in file order until the end
    blake3::Hasher hasher;
    // The tag goes in ahead of any file bytes and is part of what the content id covers.
    hasher.update(core::kJsonlRecordsetV1.tag);
    std::uint64_t bytes = 0;
    // Adds one part to the totals and must be called in file order. False gives up the parallel
    // pass, because the part is irregular or the bytes, records or distinct fields go over a
    // limit; the sequential pass then reads the file again and words the error.
    auto merge = [&](PartScan& part, std::uint64_t part_bytes) {
        if (part.irregular) return false;
        bytes += part_bytes;
        if (byte_limit && bytes > kSourceByteLimit) return false;
        const std::uint64_t base = out.physical_lines;
        out.physical_lines += part.lines;
        out.records += part.records;
        out.blank_lines += part.blank;
        out.invalid_records += part.invalid;
        out.missing_ids += part.missing;
        out.null_ids += part.nulls;
        out.invalid_ids += part.invalid_ids;
        if (limits.record_cap && out.records > *limits.record_cap) return false;
        for (auto& [name, counter] : part.fields) {
            auto it = table.find(std::string_view(name));
            if (it == table.end()) {
                table.emplace(name, counter);
                continue;
            }
            // Sums and a union of bits come out the same however the file was split into parts.
            it->second.present += counter.present;
            it->second.nulls += counter.nulls;
            it->second.types |= counter.types;
        }
        if (table.size() > kMaxDistinctFields) return false;
        if (seen.size() == 0 && !part.keyed.empty()) {
            // Room for the records of the whole file at the density of its
            // first records, within a bound a wrong guess cannot overspend.
            const std::uint64_t per_record = std::max<std::uint64_t>(part_bytes / part.keyed.size(), 1);
            const std::uint64_t estimate = std::min<std::uint64_t>(opening.size / per_record + 1, kReservedRecords);
            seen.reserve(estimate);
            if (with_contents) keyed.reserve(std::min<std::uint64_t>(estimate, *limits.record_cap));
        }
        // The part's findings and its duplicates, both ascending by line.
        auto listed = part.listed.begin();
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = 0; i < part.keyed.size(); ++i) {
            // Asks for the slot of the record 16 places on, so that it can be loaded by the time
            // the loop gets there.
            if (i + kAhead < part.keyed.size()) seen.prefetch(part.keyed[i + kAhead].id);
            const PartScan::Keyed& k = part.keyed[i];
            // The first record with an identity enters the set and the list; a later one becomes
            // only a finding. This relies on parts arriving in file order.
            if (seen.insert(k.id)) {
                if (with_contents) keyed.emplace_back(k.id, RecordEntry{k.content, base + k.line});
                continue;
            }
            // Findings on lines before the duplicate go out first, which keeps the list in line
            // order as in the sequential pass.
            for (; listed != part.listed.end() && listed->first < k.line; ++listed)
                out.push_finding(listed->second.code, base + listed->first, listed->second.message);
            out.push_finding(kDuplicateId.code, base + k.line, kDuplicateId.message);
            ++out.duplicate_ids;
        }
        for (; listed != part.listed.end(); ++listed)
            out.push_finding(listed->second.code, base + listed->first, listed->second.message);
        // push_finding has already counted the listed findings; this adds those the part counted
        // without listing.
        out.findings += part.findings - part.listed.size();
        return true;
    };
    // The copy starts its way to the disk batch by batch, so that the sync
    // of the finished copy finds little left to write.
    bool copy_ok = limits.copy_to != nullptr;
    std::uint64_t copy_offset = 0;
    const std::function<void(std::string_view)> copy = [&](std::string_view lines) {
        // After a failed write nothing more is written, but the inspection goes on and copied ends
        // up false.
        if (!copy_ok) return;
        copy_ok = fs::write_all(*limits.copy_to, lines).ok();
        if (copy_ok) (void)fs::start_writeback(*limits.copy_to, copy_offset, lines.size());
        copy_offset += lines.size();
    };
    const bool read = scan_batches_in_parallel<PartScan>(
        src.fd, workers, [&](std::string_view part) { return scan_part(part, id_field, with_contents); }, hasher, merge,
        limits.copy_to ? &copy : nullptr);
    // The partial totals are dropped whole, since the sequential pass starts again from the first
    // byte.
    if (!read) return std::nullopt;
    out.copied = copy_ok && copy_offset == opening.size;
    out.dataset_content_id = core::format_content_id(core::kJsonlRecordsetV1.prefix, hasher.finalize());
    // bytes is what the merged parts covered, so a file that grew or shrank while being read shows
    // up here. The sequential pass then decides what to report.
    if (!unchanged_since(src.fd, src.canonical, opening) || bytes != opening.size) return std::nullopt;
    summarize_fields(out, table);
    out.bytes = opening.size;
    out.fields_truncated = out.field_count > kListedFields;
    out.findings_truncated = out.findings > kListedFindings;
    // A refused or duplicate ID would leave the list incomplete, so sorted_records is set only
    // without findings. Users of the result test for it and otherwise read the file again.
    if (with_contents && out.findings == 0) {
        sort_by_id(keyed, workers);
        out.sorted_records = std::move(keyed);
    }
    return out;
}

}  // namespace

void JsonlInspection::push_finding(std::string_view code, std::uint64_t line, std::string_view message) {
    // Counts each finding but stores only the first kListedFindings, so findings can be larger
    // than the stored list.
    ++findings;
    if (finding_items.size() < kListedFindings)
        finding_items.push_back(JsonlFinding{std::string(code), line, std::string(message)});
}

namespace {
// Declared ahead because inspect_jsonl_with_limits calls it before its definition below.
Result<JsonlInspection> inspect_sequential(const OpenSource& src, std::string_view id_field,
                                           const InspectLimits& limits, const fs::FileFingerprint& opening);
}  // namespace

Result<JsonlInspection> inspect_jsonl(const fs::Path& path, std::string_view id_field) {
    return inspect_jsonl_with_limits(path, id_field, InspectLimits{});
}

Result<JsonlInspection> inspect_jsonl_with_limits(const fs::Path& path, std::string_view id_field,
                                                  const InspectLimits& limits) {
    if (id_field.empty() || id_field.size() > kMaxIdFieldBytes)
        return invalid_argument("id field must contain 1 to 4096 UTF-8 bytes");
    // Tests the name as passed in: a link named x.jsonl is accepted whatever its target is called.
    if (!has_jsonl_extension(path)) return invalid_argument("inspect currently requires a .jsonl file");

    OpenSource src = TRY(open_source(path));
    // Taken before the first read; both passes compare against it after the last one.
    const fs::FileFingerprint opening = fs::FileFingerprint::of(src.st);
    if (!S_ISREG(src.st.st_mode)) return invalid_argument("JSONL source is not a regular file");
    bool byte_limit = limits.byte_limit == SourceByteLimit::enforced;
    // Refuses by size before reading. Both passes count the bytes again, as the file may grow
    // meanwhile.
    if (byte_limit && opening.size > kSourceByteLimit) return invalid_argument("JSONL source exceeds its byte limit");

    if (auto fast = inspect_parallel(src, id_field, limits, opening)) return std::move(*fast);
    // The exact reader words every refusal and position as it always has.
    TRY_CTX(fs::rewind(src.fd), "cannot read JSONL source");
    return inspect_sequential(src, id_field, limits, opening);
}

namespace {

// Reads line by line on one thread and returns a worded error at the first limit passed. It keeps
// no record contents and does not write copy_to, so sorted_records stays unset and a diff has to
// go through index_jsonl_records.
Result<JsonlInspection> inspect_sequential(const OpenSource& src, std::string_view id_field,
                                           const InspectLimits& limits, const fs::FileFingerprint& opening) {
    const bool byte_limit = limits.byte_limit == SourceByteLimit::enforced;
    JsonlInspection out;
    out.source = src.text;
    out.id_field = std::string(id_field);
    out.fingerprint = opening;
    FieldTable table;
    DigestSet seen;
    TopLevelScanner scanner(id_field);
    std::vector<TopLevelScanner::Member*> order;
    JsonlLineReader reader(src.fd);

    for (;;) {
        auto next = reader.next();
        if (!next) {
            // Only errors from the system get this context; others pass on with their own wording.
            if (next.error().has_os_error()) return std::move(next).error().context("cannot read JSONL source");
            return std::move(next).error();
        }
        if (!*next) break;
        const JsonlLine& line = **next;
        out.physical_lines = line.number;
        // The size was within the limit at opening, so passing it here means that the file has
        // grown.
        if (byte_limit && reader.bytes() > kSourceByteLimit)
            return concurrent("JSONL source grew beyond its byte limit during inspection");

        auto note = [&](LineFinding f, std::uint64_t& counter) {
            out.push_finding(f.code, line.number, f.message);
            ++counter;
        };
        const LineKind kind = classify_line(scanner, scanner, line.text);
        if (kind == LineKind::blank) {
            ++out.blank_lines;
            continue;
        }
        if (kind != LineKind::record) {
            note(kind == LineKind::invalid_utf8   ? kInvalidUtf8
                 : kind == LineKind::invalid_json ? kInvalidJson
                                                  : kNonObject,
                 out.invalid_records);
            continue;
        }

        ++out.records;
        // Tested as soon as the record is counted, so the first one over the cap ends the read.
        if (limits.record_cap && out.records > *limits.record_cap) return record_cap_exceeded(*limits.record_cap);

        // Members in name order; of a repeated name the last one counts.
        distinct_members(scanner, order);
        for (const auto* member : order) {
            const auto& m = *member;
            if (m.name.size() > kMaxFieldNameBytes)
                return invalid_argument("JSONL field name exceeds " + std::to_string(kMaxFieldNameBytes) +
                                        " UTF-8 bytes");
            auto it = table.find(std::string_view(m.name));
            if (it == table.end()) {
                // Tested before a new name goes in: exactly kMaxDistinctFields names are allowed,
                // and known names still pass when the table is full.
                if (table.size() >= kMaxDistinctFields)
                    return invalid_argument("JSONL contains more than " + std::to_string(kMaxDistinctFields) +
                                            " unique top-level fields");
                it = table.emplace(m.name, FieldCounter{}).first;
            }
            count_member(it->second, m.type);
        }

        if (!scanner.id_present()) {
            note(kMissingId, out.missing_ids);
            continue;
        }
        const json::Type type = scanner.id_type();
        if (type == json::Type::null) {
            note(kNullId, out.null_ids);
            continue;
        }
        if (type == json::Type::boolean || type == json::Type::array || type == json::Type::object) {
            note(kInvalidIdType, out.invalid_ids);
            continue;
        }
        auto digest = record_id_digest(type, scanner.id_text());
        if (!digest) {
            note(kEmptyId, out.invalid_ids);
            continue;
        }
        if (!seen.insert(*digest)) note(kDuplicateId, out.duplicate_ids);
    }

    summarize_fields(out, table);

    // The reader has reached the end by now, so its byte count must equal the size at opening.
    if (!unchanged_since(src.fd, src.canonical, opening) || reader.bytes() != opening.size)
        return concurrent("JSONL source changed during inspection");
    out.dataset_content_id = reader.recordset_id();
    out.bytes = opening.size;
    out.fields_truncated = out.field_count > kListedFields;
    out.findings_truncated = out.findings > kListedFindings;
    return out;
}

}  // namespace

Result<json::Value> parse_jsonl_record(std::string_view text) { return json::parse_data(text); }

// Reads an inspected file again and maps each identity to its content digest and line. It expects
// an inspection without findings, so a line that would have been a finding is taken as a sign that
// the file changed. The fingerprint is compared before and after reading, the content id at the
// end.
Result<RecordMap> index_jsonl_records(std::string_view source, std::string_view id_field,
                                      std::string_view dataset_content_id, const fs::FileFingerprint& fingerprint) {
    auto opened = open_source(fs::Path(source));
    // The inspection could open this file, so a failure now is reported as a change, whatever its
    // cause.
    if (!opened) return concurrent(kChangedAfterInspection);
    OpenSource& src = *opened;
    if (!same_regular_file(src.st, fingerprint)) return concurrent(kChangedAfterInspection);

    RecordMap map;
    JsonlLineReader reader(src.fd);
    for (;;) {
        auto next = reader.next();
        if (!next) {
            if (next.error().has_os_error()) return Error::os(next.error().os_errno());
            return std::move(next).error();
        }
        if (!*next) break;
        const JsonlLine& line = **next;
        if (!utf8::is_valid(line.text)) return concurrent(kChangedAfterInspection);
        if (is_blank_line(line.text)) continue;
        auto record = parse_jsonl_record(line.text);
        if (!record || !record->is_object()) return concurrent(kChangedAfterInspection);
        // Tested before the insert, so a file with exactly kRecordCap records still fits.
        if (map.size() >= kRecordCap) return record_cap_exceeded(kRecordCap);
        const json::Value* id = record->find(id_field);
        std::optional<Digest> key = id ? jsonl_record_id_digest(*id) : std::nullopt;
        if (!key) return concurrent(kChangedAfterInspection);
        // emplace leaves an existing key alone and reports it; the inspected file had no
        // duplicates, so a repeat means other content.
        if (!map.emplace(*key, RecordEntry{canonical_record_digest(*record), line.number}).second)
            return concurrent(kChangedAfterInspection);
    }
    if (reader.recordset_id() != dataset_content_id || !unchanged_since(src.fd, src.canonical, fingerprint))
        return concurrent(kChangedAfterInspection);
    return map;
}

// Copies the sorted records when there are any, without touching the file. That path says nothing
// about the file's present state, so the diff calls validate_current_source afterwards.
Result<RecordMap> inspected_record_map(const JsonlInspection& inspection, std::string_view id_field) {
    if (inspection.sorted_records)
        return RecordMap(inspection.sorted_records->begin(), inspection.sorted_records->end());
    return index_jsonl_records(inspection.source, id_field, inspection.dataset_content_id, inspection.fingerprint);
}

// Looks the path up afresh and compares fingerprints without reading the content. A failed stat
// and a mismatch give the same error.
Status validate_current_source(const fs::Path& path, const fs::FileFingerprint& fingerprint) {
    auto status = fs::stat(path);
    if (!status) return concurrent("JSONL changed during record diff");
    if (!same_regular_file(*status, fingerprint)) return concurrent("JSONL changed during record diff");
    return {};
}

}  // namespace vostrel_core::records
