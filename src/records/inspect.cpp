#include "records/inspect.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>

#include "core/errors.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "records/digest_set.hpp"
#include "records/lines.hpp"

namespace vostrel_core::records {
namespace {

Error invalid_argument(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }
Error concurrent(std::string message) { return core::raise(core::ConcurrentModificationError(std::move(message))); }

constexpr const char* kChangedAfterInspection = "JSONL changed after inspection";

Error record_cap_exceeded(std::uint64_t cap) {
    return invalid_argument("record diff exceeds " + std::to_string(cap) + " records per input");
}

// The extension of the file name as given, before links are resolved.
bool has_jsonl_extension(const fs::Path& path) {
    std::string name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    if (ext.size() != 5) return false;
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "jsonl";
}

// Type names in ascending byte order, and the mask bit of each JSON type.
constexpr std::string_view kTypeNames[] = {"array", "boolean", "null", "number", "object", "string"};
constexpr std::uint8_t type_bit(json::Type t) {
    switch (t) {
        case json::Type::array: return 1 << 0;
        case json::Type::boolean: return 1 << 1;
        case json::Type::null: return 1 << 2;
        case json::Type::number: return 1 << 3;
        case json::Type::object: return 1 << 4;
        case json::Type::string: return 1 << 5;
        case json::Type::raw: break;  // the scanner reads text, never written values
    }
    return 0;
}

struct FieldCounter {
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::uint8_t types = 0;
};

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
    struct Member {
        std::string name;
        json::Type type = json::Type::null;
    };

    explicit TopLevelScanner(std::string_view id_field) : id_field_(id_field) {}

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
    json::Refusal begin_array() { return open(json::Type::array); }
    json::Refusal end_array() { return close(); }
    json::Refusal begin_object() { return open(json::Type::object); }
    json::Refusal end_object() { return close(); }
    json::Refusal on_key(std::string_view key) {
        if (depth_ != 1) return {};  // only objects have keys, so top_ is an object
        if (count_ == members_.size()) members_.emplace_back();
        members_[count_++].name.assign(key);
        capturing_ = key == id_field_;
        return {};
    }

    json::Type top() const { return top_; }
    std::span<Member> members() { return {members_.data(), count_}; }
    bool id_present() const { return id_present_; }
    json::Type id_type() const { return id_type_; }
    const std::string& id_text() const { return id_text_; }

private:
    json::Refusal scalar(json::Type type, std::string_view text) {
        if (depth_ == 0) {
            top_ = type;
        } else if (depth_ == 1 && top_ == json::Type::object) {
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

bool is_blank(std::string_view text) { return utf8::trim_white_space(text).empty(); }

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
    if (!utf8::is_valid(s.text)) return make_error("JSONL source path is not valid UTF-8");
    s.fd = TRY_CTX(fs::open_read(s.canonical), "cannot open JSONL source");
    s.st = TRY_CTX(fs::fstat(s.fd), "cannot inspect JSONL source");
    return s;
}

// The fingerprints of the open file and of the path now.
bool unchanged_since(const fs::Fd& fd, const fs::Path& path, const SourceFingerprint& expected) {
    auto open_status = fs::fstat(fd);
    auto path_status = fs::stat(path);
    if (!open_status || !path_status) return false;
    auto open_print = source_fingerprint(*open_status);
    auto path_print = source_fingerprint(*path_status);
    return open_print && path_print && *open_print == expected && *path_print == expected;
}

std::optional<Digest> id_digest(json::Type type, const std::string& text) {
    if (type == json::Type::number) return record_id_hash(RecordIdKind::number, canonical_number(text));
    if (type == json::Type::string && !is_blank(text)) return record_id_hash(RecordIdKind::string, text);
    return std::nullopt;
}

}  // namespace

Result<SourceFingerprint> source_fingerprint(const struct stat& st) {
    SourceFingerprint f;
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = st.st_mtim.tv_nsec;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.ctime_sec = st.st_ctim.tv_sec;
    f.ctime_nsec = st.st_ctim.tv_nsec;
    f.regular = S_ISREG(st.st_mode);
    return f;
}

void JsonlInspection::push_finding(std::string_view code, std::uint64_t line, std::string_view message) {
    ++findings;
    if (finding_items.size() < kListedFindings)
        finding_items.push_back(JsonlFinding{std::string(code), line, std::string(message)});
}

Result<JsonlInspection> inspect_jsonl(const fs::Path& path, std::string_view id_field) {
    return inspect_jsonl_with_limits(path, id_field, InspectLimits{});
}

Result<JsonlInspection> inspect_jsonl_with_limits(const fs::Path& path, std::string_view id_field,
                                                  const InspectLimits& limits) {
    if (id_field.empty() || id_field.size() > kMaxIdFieldBytes)
        return invalid_argument("id field must contain 1 to 4096 UTF-8 bytes");
    if (!has_jsonl_extension(path)) return invalid_argument("inspect currently requires a .jsonl file");

    OpenSource src = TRY(open_source(path));
    SourceFingerprint opening =
        TRY_CTX(source_fingerprint(src.st), "JSONL modification time is unavailable");
    if (!S_ISREG(src.st.st_mode)) return invalid_argument("JSONL source is not a regular file");
    bool byte_limit = limits.byte_limit == SourceByteLimit::enforced;
    if (byte_limit && opening.size > kSourceByteLimit) return invalid_argument("JSONL source exceeds its byte limit");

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
            if (next.error().has_os_error()) return std::move(next).error().context("cannot read JSONL source");
            return std::move(next).error();
        }
        if (!*next) break;
        const JsonlLine& line = **next;
        out.physical_lines = line.number;
        if (byte_limit && reader.bytes() > kSourceByteLimit)
            return concurrent("JSONL source grew beyond its byte limit during inspection");

        if (!utf8::is_valid(line.text)) {
            out.push_finding("INVALID_UTF8", line.number, "line is not valid UTF-8");
            ++out.invalid_records;
            continue;
        }
        if (is_blank(line.text)) {
            ++out.blank_lines;
            continue;
        }
        scanner.reset();
        json::Reader parser(line.text);
        if (!parser.visit(scanner) || !parser.end()) {
            out.push_finding("INVALID_JSON", line.number, "line is not valid JSON");
            ++out.invalid_records;
            continue;
        }
        if (scanner.top() != json::Type::object) {
            out.push_finding("NON_OBJECT_RECORD", line.number, "record must be a JSON object");
            ++out.invalid_records;
            continue;
        }

        ++out.records;
        if (limits.record_cap && out.records > *limits.record_cap) return record_cap_exceeded(*limits.record_cap);

        // Members in name order; of a repeated name the last one counts.
        order.clear();
        for (auto& m : scanner.members()) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k + 1 < order.size() && order[k + 1]->name == order[k]->name) continue;
            const auto& m = *order[k];
            if (m.name.size() > kMaxFieldNameBytes)
                return invalid_argument("JSONL field name exceeds " + std::to_string(kMaxFieldNameBytes) +
                                        " UTF-8 bytes");
            auto it = table.find(std::string_view(m.name));
            if (it == table.end()) {
                if (table.size() >= kMaxDistinctFields)
                    return invalid_argument("JSONL contains more than " + std::to_string(kMaxDistinctFields) +
                                            " unique top-level fields");
                it = table.emplace(m.name, FieldCounter{}).first;
            }
            ++it->second.present;
            if (m.type == json::Type::null) ++it->second.nulls;
            it->second.types |= type_bit(m.type);
        }

        if (!scanner.id_present()) {
            out.push_finding("MISSING_ID", line.number, "record is missing the configured ID field");
            ++out.missing_ids;
            continue;
        }
        switch (scanner.id_type()) {
            case json::Type::null:
                out.push_finding("NULL_ID", line.number, "record ID is null");
                ++out.null_ids;
                continue;
            case json::Type::boolean:
            case json::Type::array:
            case json::Type::object:
                out.push_finding("INVALID_ID", line.number, "record ID must be a string or number");
                ++out.invalid_ids;
                continue;
            default:
                break;
        }
        auto digest = id_digest(scanner.id_type(), scanner.id_text());
        if (!digest) {
            out.push_finding("INVALID_ID", line.number, "record ID must not be an empty string");
            ++out.invalid_ids;
            continue;
        }
        if (!seen.insert(*digest)) {
            out.push_finding("DUPLICATE_ID", line.number, "record ID duplicates an earlier record");
            ++out.duplicate_ids;
        }
    }

    std::vector<const std::pair<const std::string, FieldCounter>*> names;
    names.reserve(table.size());
    for (const auto& entry : table) names.push_back(&entry);
    std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.field_count = names.size();
    for (std::size_t k = 0; k < names.size() && k < kListedFields; ++k) {
        JsonlFieldSummary summary{names[k]->first, names[k]->second.present, names[k]->second.nulls, {}};
        for (std::size_t t = 0; t < std::size(kTypeNames); ++t)
            if (names[k]->second.types & (1 << t)) summary.types.emplace_back(kTypeNames[t]);
        out.fields.push_back(std::move(summary));
    }

    if (!unchanged_since(src.fd, src.canonical, opening) || reader.bytes() != opening.size)
        return concurrent("JSONL source changed during inspection");
    out.dataset_content_id = reader.recordset_id();
    out.bytes = opening.size;
    out.fields_truncated = out.field_count > kListedFields;
    out.findings_truncated = out.findings > kListedFindings;
    return out;
}

Result<json::Value> parse_jsonl_record(std::string_view text) { return json::parse_data(text); }

Result<RecordMap> index_jsonl_records(std::string_view source, std::string_view id_field,
                                      std::string_view dataset_content_id, const SourceFingerprint& fingerprint) {
    auto opened = open_source(fs::Path(source));
    if (!opened) return concurrent(kChangedAfterInspection);
    OpenSource& src = *opened;
    auto opening = source_fingerprint(src.st);
    if (!opening || *opening != fingerprint) return concurrent(kChangedAfterInspection);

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
        if (is_blank(line.text)) continue;
        auto record = parse_jsonl_record(line.text);
        if (!record || !record->is_object()) return concurrent(kChangedAfterInspection);
        if (map.size() >= kRecordCap) return record_cap_exceeded(kRecordCap);
        const json::Value* id = record->find(id_field);
        if (!id || !(id->is_number() || id->is_string())) return concurrent(kChangedAfterInspection);
        Digest key = id->is_number() ? record_id_hash(RecordIdKind::number, canonical_number(id->as_number_text()))
                                     : record_id_hash(RecordIdKind::string, id->as_string());
        if (!map.emplace(key, RecordEntry{canonical_record_digest(*record), line.number}).second)
            return concurrent(kChangedAfterInspection);
    }
    if (reader.recordset_id() != dataset_content_id || !unchanged_since(src.fd, src.canonical, fingerprint))
        return concurrent(kChangedAfterInspection);
    return map;
}

Status validate_current_source(const fs::Path& path, const SourceFingerprint& fingerprint) {
    auto status = fs::stat(path);
    if (!status) return concurrent("JSONL changed during record diff");
    auto now = source_fingerprint(*status);
    if (!now || *now != fingerprint) return concurrent("JSONL changed during record diff");
    return {};
}

}  // namespace vostrel_core::records
