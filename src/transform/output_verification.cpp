/*
 * Turns a JSONL candidate into canonical form, checking each row against a declared schema, row
 * and byte limits and ID uniqueness, and hashes the canonical bytes. A parallel pass with a strict
 * fast path goes first and gives either a complete result or none. On none, the same file is read
 * again serially with exact checks, which produce the error message. A followed verification runs
 * the parallel pass on a thread while the candidate is still growing; taking its result means
 * joining the thread and hashing the finished file again. Publishing comes last and needs the
 * canonical descriptor kept by a writing run.
 */
#include "transform/output_verification.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "records/digest_set.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {

namespace stdfs = std::filesystem;

namespace {

// Bytes gathered before a write to the canonical file; a longer piece bypasses the buffer.
constexpr std::size_t kBuffer = 8192;

using Kind = TransformOutputErrorKind;

Error output_error(Kind kind, std::string message) {
    return Error::marker(TransformOutputError(kind, std::move(message)));
}

// Callers set lower_bound when they stop at the first excess, so the real figure may be higher:
// with a limit of 10 rows, reading ends at row 11 and 11 is reported. The schema's field count is
// known in full and is passed as exact.
Error limit_error(std::string message, std::string metric, std::uint64_t observed, bool lower_bound,
                  std::uint64_t limit, std::string unit) {
    return Error::marker(TransformOutputError(
        Kind::OutputLimit, std::move(message),
        core::TransformLimitDetails{std::move(metric), observed, lower_bound, limit, std::move(unit)}));
}

enum class ValueType { boolean, integer, unsigned_integer, double_, string };

struct SchemaField {
    std::string name;
    bool nullable = false;
    ValueType type = ValueType::string;
};

// Spelling must match exactly; none makes check_schema report an unsupported type.
std::optional<ValueType> value_type_of(std::string_view text) {
    if (text == "boolean") return ValueType::boolean;
    if (text == "integer") return ValueType::integer;
    if (text == "unsigned_integer") return ValueType::unsigned_integer;
    if (text == "double") return ValueType::double_;
    if (text == "string") return ValueType::string;
    return std::nullopt;
}

// Needs valid UTF-8, so check_schema tests that first. decode_at moves pos forward itself, which
// is what ends the loop. The ranges refused are U+0000 to U+001F and U+007F to U+009F; an empty
// name gives false.
bool has_control_character(std::string_view name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp = utf8::decode_at(name, pos);
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    }
    return false;
}

// The later passes rely on what this establishes: at least one field, unique names and an ID field
// that is among them. The field limit is tested before the loop, so an oversized schema costs no
// per-field work.
Result<std::vector<SchemaField>> check_schema(const std::vector<TransformField>& schema, const std::string& id_field,
                                              const TransformLimits& limits) {
    if (schema.empty()) return output_error(Kind::Schema, "transform output schema is empty");
    if (schema.size() > limits.output_fields)
        return limit_error("transform output schema has " + std::to_string(schema.size()) + " fields > limit " +
                               std::to_string(limits.output_fields) + " fields",
                           "output_fields", schema.size(), false, limits.output_fields, "fields");
    std::vector<SchemaField> out;
    // Views into the caller's schema strings, which outlive this set, so no name is copied for the
    // uniqueness test.
    std::unordered_set<std::string_view> names;
    for (const auto& field : schema) {
        // The order of the tests matters: validity comes before decoding, and the insert comes
        // last because it both records the name and detects a repeat.
        if (field.name.empty() || field.name.size() > 1024 || !utf8::is_valid(field.name) ||
            has_control_character(field.name) || !names.insert(field.name).second)
            return output_error(Kind::Schema, "transform output field names must be safe and unique");
        auto type = value_type_of(field.value_type);
        if (!type)
            return output_error(Kind::UnsupportedType, "transform output field " + utf8::quote(field.name) +
                                                           " has unsupported type " + utf8::quote(field.value_type));
        out.push_back(SchemaField{field.name, field.nullable, *type});
    }
    if (id_field.empty() || !names.contains(id_field))
        return output_error(Kind::IdIntegrity, "transform output schema is missing the configured ID field");
    return out;
}

// Buffered writes to the canonical file; in verify mode nothing is written.
class CanonicalWriter {
public:
    // A null fd selects verify mode. The descriptor is borrowed and must outlive the writer.
    explicit CanonicalWriter(const fs::Fd* fd) : fd_(fd) {}
    Status write(std::string_view bytes) {
        if (!fd_) return {};
        // Older bytes leave first, which keeps the file in order. With 8000 bytes buffered and 300
        // arriving, 8300 exceeds 8192, so the 8000 are written and the 300 start a new buffer.
        if (buffer_.size() + bytes.size() > kBuffer) TRY(flush());
        // A piece this long has forced the flush above, so the buffer is empty here and a direct
        // write cannot overtake earlier bytes.
        if (bytes.size() > kBuffer) return fs::write_all(*fd_, bytes);
        buffer_.append(bytes);
        return {};
    }
    // Must be called after the last write: there is no destructor to do it, and the tail of the
    // file would be lost. The buffer is cleared only once its write has succeeded.
    Status flush() {
        if (!fd_ || buffer_.empty()) return {};
        TRY(fs::write_all(*fd_, buffer_));
        buffer_.clear();
        return {};
    }

private:
    const fs::Fd* fd_;
    std::string buffer_;
};

// Removes the canonical file unless kept.
struct CanonicalGuard {
    // Stays empty until the file has been created, so a failure before or during creation unlinks
    // nothing.
    stdfs::path path;
    bool kept = false;
    ~CanonicalGuard() {
        if (!kept && !path.empty()) (void)fs::unlink(path);
    }
};

Error field_error(Kind kind, const SchemaField& field, std::string_view what) {
    return output_error(kind, "transform output field " + utf8::quote(field.name) + std::string(what));
}

// Holds each member to its declared type, replacing doubles by their
// shortest text.
Status normalize_row(json::Object& row, const std::vector<SchemaField>& schema) {
    const auto mismatch = [] {
        return output_error(Kind::MalformedRow, "transform output row does not match the observed schema");
    };
    // Equal counts plus a successful lookup of every schema name rule out extra members. This
    // holds because schema names are unique and repeated members were refused before parsing.
    if (row.size() != schema.size()) return mismatch();
    for (const auto& field : schema) {
        json::Value* value = row.find(field.name);
        if (!value) return mismatch();
        // Null is judged by nullability alone, before the type, and is left as it is.
        if (value->is_null()) {
            if (!field.nullable) return field_error(Kind::MalformedRow, field, " is unexpectedly null");
            continue;
        }
        const auto wrong_type = [&] {
            return field_error(Kind::MalformedRow, field, " does not match its declared type");
        };
        switch (field.type) {
            case ValueType::boolean:
                if (!value->is_bool()) return wrong_type();
                break;
            case ValueType::string:
                if (!value->is_string()) return wrong_type();
                break;
            case ValueType::integer:
                // Integers are only tested for conversion to 64 bits; their text stays as the
                // provider wrote it.
                if (!value->is_number() || !json::number_as_i64(value->as_number_text())) return wrong_type();
                break;
            // The sign is tested on the text, so "-0" is refused even though its value is zero.
            case ValueType::unsigned_integer:
                if (!value->is_number() || value->as_number_text().starts_with('-') ||
                    !json::number_as_u64(value->as_number_text()))
                    return wrong_type();
                break;
            case ValueType::double_: {
                if (!value->is_number()) return field_error(Kind::MalformedRow, field, " is not numeric");
                auto d = json::number_as_double(value->as_number_text());
                // A number too large for a double, such as 1e999, ends here with its own error
                // kind instead of the malformed row kind.
                if (!d) return field_error(Kind::NonFinite, field, " is not a finite double");
                // Negative zero compares equal to 0, so "-0.0", "0.0" and "0" all become "0". The
                // dereference relies on d being finite, which was settled just above.
                std::string text = *d == 0 ? std::string("0") : *json::format_double(*d, json::ExponentSign::always);
                *value = json::Value::number_text(std::move(text));
                break;
            }
        }
    }
    return {};
}

// The most rows a candidate of `bytes` can hold: each row has every field's
// quoted name, a colon and a value of one byte at least.
std::uint64_t max_rows(std::uint64_t bytes, const std::vector<SchemaField>& schema) {
    std::uint64_t row = 1 + schema.size();  // the braces and the commas between members
    for (const auto& field : schema) row += field.name.size() + 4;
    // Each row also takes a line feed, hence row + 1. For a single field "id" the smallest row is
    // {"id":1}, and row = 2 + 6 = 8; a file of 17 bytes gives (17 + 1) / 9 = 2 rows, the second
    // without its line feed.
    return (bytes + 1) / (row + 1);  // the last line feed may be missing
}

// Every check in order, so a faulty row gets its exact message.
Status render_exactly(std::string_view row, const std::string& output_id_field, const std::vector<SchemaField>& fields,
                      records::DigestSet& ids, std::string& rendered) {
    if (!utf8::is_valid(row)) return output_error(Kind::MalformedRow, "transform output is not valid UTF-8");
    // Repeated names are looked for in the raw text, since normalize_row's count and its lookup by
    // name both assume that each name occurs once.
    if (!json::reject_duplicate_json_members(row).ok())
        return output_error(Kind::MalformedRow, "transform output row is not strict JSON");
    auto parsed = json::parse_data(row);
    if (!parsed.ok()) return output_error(Kind::MalformedRow, "transform output row is not a JSON object");
    if (!parsed->is_object()) return output_error(Kind::MalformedRow, "transform output row must be a JSON object");
    json::Object& object = parsed->as_object();
    const json::Value* id = object.find(output_id_field);
    if (!id) return output_error(Kind::IdIntegrity, "transform output row is missing its ID field");
    auto digest = records::jsonl_record_id_digest(*id);
    if (!digest) return output_error(Kind::IdIntegrity, "transform output ID must be a nonempty string or number");
    // The row is held to the schema before its ID is recorded, so a row that is both malformed and
    // a duplicate is reported as malformed.
    TRY(normalize_row(object, fields));
    if (!ids.insert(*digest))
        return output_error(Kind::IdIntegrity, "transform output contains a duplicate normalized ID");

    // Appends without a line feed; the caller clears the string first and adds the feed. Sorting
    // the keys makes the bytes independent of the member order in the candidate. They have to
    // agree with what RowFastPath::render writes, because rows from either route go into the same
    // content hash.
    json::StringSink sink(rendered);
    json::Writer(sink, json::Layout::compact).value(*parsed, json::KeyOrder::sorted);
    return {};
}

// The common row in one pass: a flat object naming every schema field once,
// each value of its declared type, rendered straight into canonical form.
// Anything else is left to the exact checks below, which give the message.
class RowFastPath {
public:
    // Keeps a reference to the schema, which must outlive this object. An ID name not found would
    // leave id_index_ at 0, so the schema must have passed check_schema.
    RowFastPath(const std::vector<SchemaField>& schema, const std::string& id_field) : schema_(schema) {
        for (std::size_t i = 0; i < schema.size(); ++i) {
            sorted_.push_back(i);
            if (schema[i].name == id_field) id_index_ = i;
        }
        // Positions are sorted, not the fields, so slots_ and scratch_ can keep using schema
        // order. Fields name, age, id give sorted_ = 1, 2, 0.
        std::sort(sorted_.begin(), sorted_.end(),
                  [&](std::size_t a, std::size_t b) { return schema[a].name < schema[b].name; });
        slots_.resize(schema.size());
        scratch_.resize(schema.size());
    }

    // Appends the canonical row to rendered and gives the ID digest; none
    // when the row needs the exact checks.
    std::optional<records::Digest> render(std::string_view row, std::string& rendered) {
        json::Reader r(row);
        if (r.peek_nonspace() != '{') return std::nullopt;
        r.eat();
        if (!r.enter().ok()) return std::nullopt;
        // Only the seen marks need resetting: a row is written only after every slot has been
        // filled anew, so no value from the previous row can get through.
        for (auto& slot : slots_) slot.seen = false;
        bool first = true;
        std::size_t seen = 0;
        for (;;) {
            std::string_view key;
            auto more = r.next_key(first, key_scratch_, key);
            if (!more.ok()) return std::nullopt;
            if (!*more) break;
            std::size_t index = find(key);
            // An unknown name comes back from find as schema_.size(), and a repeated one has its
            // slot marked already; both go to the exact checks.
            if (index == schema_.size() || slots_[index].seen) return std::nullopt;
            if (!r.object_colon().ok() || !read_value(r, index)) return std::nullopt;
            slots_[index].seen = true;
            ++seen;
        }
        if (!r.end_object().ok()) return std::nullopt;
        r.leave();
        // With repeats and unknown names refused above, a full count means each field occurred
        // exactly once. A row with two of three fields stops here with seen = 2.
        if (!r.end().ok() || seen != schema_.size()) return std::nullopt;

        const Slot& id = slots_[id_index_];
        // The id's digest straight from its text, without building a value.
        const json::Type id_type = id.kind == Slot::number   ? json::Type::number
                                   : id.kind == Slot::string ? json::Type::string
                                                             : json::Type::null;
        std::optional<records::Digest> digest = records::record_id_digest(id_type, id.text);
        if (!digest) return std::nullopt;

        json::StringSink sink(rendered);
        json::Writer writer(sink, json::Layout::compact);
        writer.begin_object();
        // Member order comes from sorted_, whatever order the row had.
        for (std::size_t index : sorted_) {
            const Slot& slot = slots_[index];
            writer.key(schema_[index].name);
            switch (slot.kind) {
                case Slot::null:
                    writer.null();
                    break;
                case Slot::boolean:
                    writer.boolean(slot.flag);
                    break;
                case Slot::number:
                    writer.number_text(slot.text);
                    break;
                case Slot::string:
                    writer.string(slot.text);
                    break;
            }
        }
        writer.end_object();
        return digest;
    }

private:
    // The text is a view, into the row, the field's scratch string or owned, so a slot means
    // something only during the render call that filled it.
    struct Slot {
        enum Kind { null, boolean, number, string } kind = null;
        bool seen = false;
        bool flag = false;
        std::string_view text;  // number text (canonical for doubles) or string
        std::string owned;
    };

    // A linear search that returns the field count for an unknown name, an index no slot has.
    std::size_t find(std::string_view key) const {
        for (std::size_t i = 0; i < schema_.size(); ++i)
            if (schema_[i].name == key) return i;
        return schema_.size();
    }

    // Picks the kind of value from its first byte and fills the slot. False does not prove the row
    // faulty; it only sends it to the exact checks, so any doubt may end in false.
    bool read_value(json::Reader& r, std::size_t index) {
        const SchemaField& field = schema_[index];
        Slot& slot = slots_[index];
        auto p = r.peek_nonspace();
        if (!p) return false;
        switch (*p) {
            case 'n':
                r.eat();
                slot.kind = Slot::null;
                // The first letter has been consumed already, so only the rest of the word is
                // matched.
                return field.nullable && r.parse_ident("ull").ok();
            case 't':
            case 'f':
                r.eat();
                slot.kind = Slot::boolean;
                slot.flag = *p == 't';
                return field.type == ValueType::boolean && r.parse_ident(*p == 't' ? "rue" : "alse").ok();
            case '"': {
                if (field.type != ValueType::string) return false;
                r.eat();
                // Each field decodes into its own scratch string, as all the views must last until
                // the complete row is written.
                auto text = r.parse_string(scratch_[index]);
                if (!text.ok()) return false;
                slot.kind = Slot::string;
                slot.text = *text;
                return true;
            }
            default:
                break;
        }
        // A JSON number can start only with a minus sign or a digit; an array, an object or a
        // stray byte leaves here.
        if (*p != '-' && (*p < '0' || *p > '9')) return false;
        auto text = r.parse_number_text();
        if (!text.ok()) return false;
        slot.kind = Slot::number;
        slot.text = *text;
        switch (field.type) {
            case ValueType::integer:
                // Integer fields keep the text read from the row; only doubles are rewritten.
                return json::number_as_i64(*text).has_value();
            case ValueType::unsigned_integer:
                return !text->starts_with('-') && json::number_as_u64(*text).has_value();
            case ValueType::double_: {
                auto d = json::number_as_double(*text);
                if (!d) return false;
                // The same rule as in normalize_row, and the two must change together, or a row's
                // canonical bytes would depend on which route it took.
                slot.owned = *d == 0 ? std::string("0") : *json::format_double(*d, json::ExponentSign::always);
                // Set after owned has its final content, because assigning to the string can move
                // its characters.
                slot.text = slot.owned;
                return true;
            }
            // A number in a boolean or string field.
            default:
                return false;
        }
    }

    const std::vector<SchemaField>& schema_;
    std::vector<std::size_t> sorted_;
    std::size_t id_index_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::string> scratch_;
    // One string is enough for keys, as each key is looked up before the next is read.
    std::string key_scratch_;
};

}  // namespace

// What a pass over the candidate's rows found, its canonical form written.
// Outside the anonymous namespace: the followed verification's state holds one.
struct RowPass {
    explicit RowPass(std::size_t row_bound) : hasher(core::kPreparedJsonlV1) {
        // Sized once for as many rows as the file can hold, as growing by
        // rehashing would cost a sixth of the pass.
        ids.reserve(row_bound);
    }
    core::ContentIdHasher hasher;
    records::DigestSet ids;
    // Here size counts canonical bytes including line feeds, not bytes of the candidate.
    std::uint64_t rows = 0, size = 0;
};

namespace {

// Every row in order through the exact checks, so a faulty row gets its
// exact message.
Result<RowPass> render_rows_exactly(const fs::Fd& candidate, const fs::Fd* write_handle,
                                    const std::vector<SchemaField>& fields, const std::string& output_id_field,
                                    const TransformLimits& limits, std::size_t row_bound) {
    RowPass pass(row_bound);
    CanonicalWriter writer(write_handle);
    records::JsonlLineReader reader(candidate, records::LineHashing::none, records::LineLimit::before_line_feed);
    RowFastPath fast(fields, output_id_field);
    records::DigestSet& ids = pass.ids;
    std::uint64_t& rows = pass.rows;
    std::uint64_t& size = pass.size;
    std::string rendered;
    for (;;) {
        auto next = reader.next();
        if (!next.ok()) {
            // Zero overlong bytes means the reader failed for some other reason, and that error is
            // passed on unchanged.
            if (reader.overlong_bytes() == 0) return std::move(next).error();
            return limit_error("transform output row exceeds the line byte limit", "output_row_bytes",
                               reader.overlong_bytes(), true, kOutputRowByteLimit, "bytes");
        }
        if (!*next) break;
        if (rows == UINT64_MAX) return make_error("transform row count overflow");
        ++rows;
        if (rows > limits.output_rows)
            return limit_error("transform output contains at least " + std::to_string(rows) + " rows > limit " +
                                   std::to_string(limits.output_rows) + (limits.output_rows == 1 ? " row" : " rows"),
                               "output_rows", rows, true, limits.output_rows, "rows");
        const std::string_view row = (*next)->text;
        // Two line feeds in a row are an error; blank rows are not skipped.
        if (row.empty()) return output_error(Kind::MalformedRow, "transform output contains a blank row");
        rendered.clear();
        auto fast_digest = fast.render(row, rendered);
        if (fast_digest) {
            if (!ids.insert(*fast_digest))
                return output_error(Kind::IdIntegrity, "transform output contains a duplicate normalized ID");
        } else {
            // render_exactly appends, so it has to start from an empty string.
            rendered.clear();
            TRY(render_exactly(row, output_id_field, fields, ids, rendered));
        }
        rendered.push_back('\n');
        // Compared by subtraction, since adding first could wrap around and slip under the limit.
        // The line feed is already counted.
        if (size > UINT64_MAX - rendered.size()) return make_error("transform output size overflow");
        size += rendered.size();
        if (size > limits.output_bytes)
            return limit_error("canonical transform output is " + std::to_string(size) + " bytes > limit " +
                                   std::to_string(limits.output_bytes) + " bytes",
                               "output_bytes", size, false, limits.output_bytes, "bytes");
        // Written only after the limit test, so the canonical file never grows past output_bytes.
        // The hash takes the same bytes as the file, and in verify mode it is the only one to
        // receive them.
        TRY(writer.write(rendered));
        pass.hasher.update(rendered);
    }
    TRY(writer.flush());
    return pass;
}

// The rows of one part of a batch, rendered on a worker.
struct RenderedPart {
    // Once set, the other members are incomplete and merge discards the part.
    bool irregular = false;  // a row the fast path does not take
    std::uint64_t rows = 0;
    std::string rendered;  // canonical rows, each with its line feed
    std::vector<records::Digest> ids;
};

// Runs on a worker and touches only its own part and its own fast path. Duplicate IDs and limits
// concern the whole file, so they are left to merge.
RenderedPart render_part(std::string_view lines, const std::vector<SchemaField>& fields,
                         const std::string& output_id_field) {
    RenderedPart part;
    RowFastPath fast(fields, output_id_field);
    // Leaves a quarter more room than the input, 5000 bytes for 4000, because canonical text can
    // be longer than the source and regrowing would copy it.
    part.rendered.reserve(lines.size() + lines.size() / 4);
    records::for_each_line(lines, 1, [&](const records::JsonlLine& line) {
        // The callback cannot end the iteration, so lines after an irregular one are passed over
        // cheaply.
        if (part.irregular) return;
        // Blank and overlong lines are errors whose messages only the exact pass gives.
        if (line.text.empty() || records::exceeds_line_limit(line, records::LineLimit::before_line_feed)) {
            part.irregular = true;
            return;
        }
        auto digest = fast.render(line.text, part.rendered);
        if (!digest) {
            part.irregular = true;
            return;
        }
        part.rendered.push_back('\n');
        part.ids.push_back(*digest);
        ++part.rows;
    });
    return part;
}

// A candidate read while the provider still writes it: every byte read is
// hashed, and the pass gives up once `abandoned` is set.
struct FollowedRead {
    records::GrowingFile file;
    // Borrowed from the followed verification's state, where the owner sets it from another
    // thread.
    const std::atomic<bool>* abandoned;
    blake3::Hasher raw;
    std::uint64_t raw_bytes = 0;
};

// The common candidate on every worker: each batch's parts rendered by the
// fast path, then checked against the limits in file order and their IDs,
// hash and writes settled while the next batch is rendered. None when any
// row, limit, ID or write needs the exact pass, which then reads the file
// again.
std::optional<RowPass> render_rows_in_parallel(const fs::Fd& candidate, const fs::Fd* write_handle,
                                               const std::vector<SchemaField>& fields,
                                               const std::string& output_id_field, const TransformLimits& limits,
                                               std::size_t row_bound, std::size_t workers,
                                               FollowedRead* followed = nullptr) {
    RowPass pass(row_bound);
    CanonicalWriter writer(write_handle);
    bool refused = false;
    // Hashes the raw batch, which take later compares with the finished file, so batches have to
    // arrive here in file order.
    auto whole = [&](std::string_view batch) {
        if (!followed) return;
        followed->raw.update(batch);
        followed->raw_bytes += batch.size();
        // While the provider still writes, the canonical form goes to storage
        // as it grows.
        if (write_handle) (void)fs::start_writeback(*write_handle);
    };
    // Settles one part, and has to see the parts in file order because the canonical file and its
    // hash are built here. Returning false means that this pass cannot vouch for the file.
    auto merge = [&](RenderedPart& part, std::uint64_t) {
        if (followed && followed->abandoned->load(std::memory_order_relaxed)) return false;
        // Neither subtraction can wrap, as the totals are raised only after passing this test.
        // With a limit of 100 rows and 90 settled, a part of 11 is refused because 11 > 10.
        if (refused || part.irregular || part.rows > limits.output_rows - pass.rows ||
            part.rendered.size() > limits.output_bytes - pass.size)
            return false;
        pass.rows += part.rows;
        pass.size += part.rendered.size();
        constexpr std::size_t kAhead = 16;
        const std::size_t count = part.ids.size();
        for (std::size_t i = 0; i < count && !refused; ++i) {
            // Brings the set's memory for a later ID into cache while nearer ones are inserted:
            // inserting ID 0 already fetches for ID 16. The last 16 IDs of a part have nothing
            // further to prefetch.
            if (i + kAhead < count) pass.ids.prefetch(part.ids[i + kAhead]);
            // A failed insert is a duplicate, within this part or against an earlier one, and ends
            // the loop.
            refused = !pass.ids.insert(part.ids[i]);
        }
        // The IDs are settled before the part is written. A failed write is treated like a refused
        // row, so the exact pass gets to report it.
        if (refused || !writer.write(part.rendered).ok()) {
            refused = true;
            return false;
        }
        pass.hasher.update(part.rendered);
        return true;
    };
    // Zero workers means one for each core.
    const bool read = records::scan_batches_in_parallel<RenderedPart>(
        candidate, workers > 0 ? workers : worker_pool::core_count(),
        [&](std::string_view part) { return render_part(part, fields, output_id_field); }, whole, merge, nullptr,
        followed ? &followed->file : nullptr);
    if (!read) return std::nullopt;
    // On none, the output file may already hold some rows; the caller must truncate it before
    // using it again.
    if (refused || !writer.flush().ok()) return std::nullopt;
    return pass;
}

}  // namespace

// Opening without blocking keeps a FIFO at this path from stalling the call. The type is then read
// from the open descriptor, so it describes the very file that will be read, even if the path has
// changed since.
Result<fs::Fd> open_regular_file_nofollow(const stdfs::path& path) {
    fs::Fd fd = TRY(fs::open_read(path, {.no_follow = true, .non_blocking = true}));
    struct stat st = TRY(fs::fstat(fd));
    if (!fs::is_regular(st)) return make_error("path is not a regular file");
    return fd;
}

// Both modes run the same checks and yield the same content ID. Only write_canonical creates a
// file, and an error at any later step removes it again through the guard.
Result<VerifiedTransformOutput> verify_transform_candidate_mode(
    const stdfs::path& candidate_path, const stdfs::path& canonical_path, const std::string& output_id_field,
    const std::vector<TransformField>& schema, const TransformLimits& limits, CandidateMode mode, std::size_t workers) {
    const std::vector<SchemaField> fields = TRY(check_schema(schema, output_id_field, limits));

    const auto size_refusal = [&](std::uint64_t size) {
        return limit_error("transform candidate is " + std::to_string(size) + " bytes > limit " +
                               std::to_string(limits.output_bytes) + " bytes",
                           "output_bytes", size, false, limits.output_bytes, "bytes");
    };
    // lstat does not follow a symlink, so a link fails the regular file test below with a clear
    // message.
    struct stat st = TRY_CTX(fs::lstat(candidate_path), "cannot inspect transform provider candidate");
    if (!fs::is_regular(st)) return output_error(Kind::MalformedRow, "transform candidate must be a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limits.output_bytes) return size_refusal(st.st_size);
    fs::Fd candidate = TRY_CTX(open_regular_file_nofollow(candidate_path),
                               "cannot open transform provider candidate without following symlinks");
    struct stat opened = TRY(fs::fstat(candidate));
    // Measured again on the open descriptor, as the path may have been replaced or the file may
    // have grown since lstat.
    if (static_cast<std::uint64_t>(opened.st_size) > limits.output_bytes) return size_refusal(opened.st_size);

    const bool writing = mode == CandidateMode::write_canonical;
    std::optional<fs::Fd> kept;
    std::optional<fs::Fd> write_handle;
    CanonicalGuard guard;
    if (writing) {
        fs::Fd created = TRY_CTX(fs::create_new(canonical_path, 0600), "cannot create canonical transform candidate");
        // Set as soon as the file exists, so each failure from here on unlinks it.
        guard.path = canonical_path;
        // The mode given at creation is reduced by the umask; this sets it exactly.
        TRY(fs::fchmod(created, 0600));
        // A second descriptor on the same file: rows go through this one, which closes on return,
        // while the first is synced and handed to the caller.
        write_handle = TRY(fs::open_read_write(canonical_path, {.no_follow = true}));
        kept = std::move(created);
    }
    // Used only to size the ID set. Taking the smaller bound keeps a generous row limit from
    // reserving memory for a tiny file: with a limit of a million and 17 bytes of {"id":1} rows,
    // it reserves for 2.
    const std::size_t row_bound = static_cast<std::size_t>(
        std::min<std::uint64_t>(limits.output_rows, max_rows(static_cast<std::uint64_t>(opened.st_size), fields)));
    std::optional<RowPass> pass = render_rows_in_parallel(candidate, write_handle ? &*write_handle : nullptr, fields,
                                                          output_id_field, limits, row_bound, workers);
    if (!pass) {
        // Something needs its exact message: the whole file again, in order.
        TRY(fs::rewind(candidate));
        // The parallel pass may have written rows before it gave up, and any left over would mix
        // with the new ones.
        if (write_handle) TRY(fs::truncate_to_start(*write_handle));
        pass = TRY(render_rows_exactly(candidate, write_handle ? &*write_handle : nullptr, fields, output_id_field,
                                       limits, row_bound));
    }
    // Synced while the guard is still armed, so a failure here also removes the file.
    if (kept) TRY(fs::fsync(*kept));

    VerifiedTransformOutput out;
    out.schema = schema;
    out.output_content_id = pass->hasher.content_id();
    out.path = canonical_path;
    out.rows = pass->rows;
    out.bytes = pass->size;
    out.unique_ids = pass->ids.size();
    // Empty in verify mode, and that is how publish_new tells the modes apart; path is set in
    // both.
    out.canonical = std::move(kept);
    // Disarmed last, once nothing can fail any more.
    guard.kept = true;
    return out;
}

// Shared by the owner and the following thread. The inputs are set before the thread starts and
// the results are read only after it is joined, so the two atomics are the only members both use
// at the same time.
struct FollowedVerification::State {
    stdfs::path candidate_path, directory;
    std::string output_id_field;
    std::vector<TransformField> schema;
    TransformLimits limits;
    std::uint64_t expected_rows = 0;
    // written says that the candidate will grow no further; abandoned says that nobody wants the
    // result.
    std::atomic<bool> written{false}, abandoned{false};
    // What the thread found: the pass, the bytes it read and their hash.
    std::optional<RowPass> pass;
    // Set whenever pass is set, as are the raw hash and byte count; take dereferences it on that
    // ground.
    std::optional<fs::Fd> canonical;
    blake3::Digest raw{};
    std::uint64_t raw_bytes = 0;
    std::thread thread;

    void follow();
};

// Reports no errors: each failure just leaves pass empty, which take turns into none.
void FollowedVerification::State::follow() {
    auto fields = check_schema(schema, output_id_field, limits);
    if (!fields.ok()) return;
    std::optional<fs::Fd> candidate;
    while (!candidate) {
        // Read before the attempt to open. Read afterwards, a candidate created between the failed
        // attempt and the flag would be missed; in this order, a failure with ended set means the
        // file was absent after writing had finished.
        const bool ended = written.load(std::memory_order_acquire);
        if (auto opened = open_regular_file_nofollow(candidate_path); opened.ok())
            candidate = std::move(opened).value();
        else if (ended || abandoned.load(std::memory_order_relaxed))
            return;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Having no name, the file needs no cleanup if the work is dropped; take links it to its path.
    auto file = fs::create_unnamed(directory, 0600);
    if (!file.ok() || !fs::fchmod(*file, 0600).ok()) return;
    FollowedRead followed{records::GrowingFile{&written}, &abandoned, {}, 0};
    // The final size is not known yet, so the caller's expected row count stands in for the bound
    // derived from the file size. It only sizes the ID set and limits nothing.
    const auto row_bound = static_cast<std::size_t>(std::min(limits.output_rows, expected_rows));
    pass = render_rows_in_parallel(*candidate, &*file, *fields, output_id_field, limits, row_bound, 0, &followed);
    if (!pass) return;
    canonical = std::move(file).value();
    raw = followed.raw.finalize();
    raw_bytes = followed.raw_bytes;
}

FollowedVerification::FollowedVerification(stdfs::path candidate_path, stdfs::path directory,
                                           std::string output_id_field, std::vector<TransformField> expected_schema,
                                           const TransformLimits& limits, std::uint64_t expected_rows)
    : state_(std::make_unique<State>()) {
    // The state lives on the heap, so the reference captured by the thread stays good even if the
    // owning pointer is moved.
    State& s = *state_;
    s.candidate_path = std::move(candidate_path);
    s.directory = std::move(directory);
    s.output_id_field = std::move(output_id_field);
    s.schema = std::move(expected_schema);
    s.limits = limits;
    s.expected_rows = expected_rows;
    try {
        s.thread = std::thread([&s] { s.follow(); });
    } catch (const std::system_error&) {
    }
}

FollowedVerification::~FollowedVerification() {
    // Stored before written, so a thread that sees written through its acquire load sees this as
    // well. Setting written too keeps the thread from waiting for more data, and the join must
    // finish before the state it uses is destroyed.
    state_->abandoned.store(true, std::memory_order_relaxed);
    state_->written.store(true, std::memory_order_release);
    if (state_->thread.joinable()) state_->thread.join();
}

// Call it once the provider has finished writing, since it tells the thread that the end of the
// file is final and waits for it to get there. None says only that this result cannot be used,
// without a reason. A successful call moves the canonical descriptor out, so it can be made only
// once.
std::optional<VerifiedTransformOutput> FollowedVerification::take(const std::vector<TransformField>& declared_schema,
                                                                  const stdfs::path& canonical_path) {
    State& s = *state_;
    s.written.store(true, std::memory_order_release);
    if (s.thread.joinable()) s.thread.join();
    // The rows were checked against the schema expected at the start; another declared schema,
    // even one with the fields in a different order, makes that work useless.
    if (!s.pass || declared_schema != s.schema) return std::nullopt;
    // The candidate as the provider left it must be the bytes followed.
    auto candidate = open_regular_file_nofollow(s.candidate_path);
    if (!candidate.ok()) return std::nullopt;
    auto st = fs::fstat(*candidate);
    // The size is compared first because it is cheap and spares hashing a file that clearly
    // differs.
    if (!st.ok() || static_cast<std::uint64_t>(st->st_size) != s.raw_bytes || s.raw_bytes > s.limits.output_bytes)
        return std::nullopt;
    // Bytes may have been rewritten after the thread read them without changing the size, so the
    // complete file is hashed again and both count and hash must agree.
    blake3::Hasher now;
    auto read = fs::copy_hashing(*candidate, nullptr, [&](std::string_view chunk) { now.update(chunk); });
    if (!read.ok() || read->bytes != s.raw_bytes || now.finalize() != s.raw) return std::nullopt;
    // The contents are synced before the file gets its name, so the path never refers to rows that
    // are not yet on storage.
    if (!fs::fsync(*s.canonical).ok() || !fs::link_unnamed(*s.canonical, canonical_path).ok()) return std::nullopt;

    VerifiedTransformOutput out;
    out.schema = declared_schema;
    out.output_content_id = s.pass->hasher.content_id();
    out.path = canonical_path;
    out.rows = s.pass->rows;
    out.bytes = s.pass->size;
    out.unique_ids = s.pass->ids.size();
    out.canonical = std::move(s.canonical);
    return out;
}

// Moves the canonical file to its final path without replacing an existing one. The descriptor
// held since verification is the reference: before and after the move, the path is reopened and
// must lead to that same file.
Status VerifiedTransformOutput::publish_new(const stdfs::path& output_path) {
    if (!canonical) return make_error("verified transform output is read-only");
    TRY(fs::fsync(*canonical));
    const auto same_file = [this](const fs::Fd& other) -> Status {
        const fs::FileFingerprint a = TRY(fs::FileFingerprint::of(*canonical));
        if (!a.same_file(TRY(fs::FileFingerprint::of(other)))) return make_error("file identity changed");
        return {};
    };
    fs::Fd reopened = TRY(open_regular_file_nofollow(path));
    TRY(same_file(reopened).context("canonical transform output changed after verification"));
    TRY(fs::publish_new_noreplace(path, output_path).context("cannot atomically publish transform output"));
    // The path could have changed between the check above and the move, so the result is checked
    // under its new name, and a file that does not match is removed.
    auto published = open_regular_file_nofollow(output_path);
    if (!published.ok() || !same_file(*published).ok()) {
        (void)fs::unlink(output_path);
        return make_error("published transform output changed after verification");
    }
    return {};
}

}  // namespace vostrel_core::transform
