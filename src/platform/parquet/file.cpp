/*
 * Reads flat columns out of a Parquet file, one data page at a time. Opening checks both ends of
 * the file, parses the footer and maps top-level schema fields to leaf column numbers; a field
 * then yields a reader confined to its chunk's byte range. The reader walks the page headers,
 * keeps the dictionary, decompresses page bodies, decodes definition levels to learn how many
 * values are present, and then decodes those. Results may point into the reader's own buffers, so
 * loading the next page can invalidate them. Page and value buffers are charged to a budget before
 * they are sized.
 */
#include "platform/parquet/file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/parquet/codec.hpp"
#include "platform/parquet/encoding.hpp"

namespace vostrel_core::parquet {

namespace {

// Caps the buffer that open allocates for a length read from the file.
constexpr std::uint64_t kFooterLimit = 268435456;
// Header reads grow eightfold from this size up to the limit: 1 KiB, 8 KiB, 64 KiB, 512 KiB, 4
// MiB, 16 MiB.
constexpr std::size_t kHeaderFirstRead = 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024 * 1024;

// The copy allows an unaligned p, and callers check first that four bytes are there. The result is
// right only on a little-endian host.
std::uint32_t le32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Zero stands for variable length, so code that divides by the width must rule out byte_array
// first, as load_dictionary and decode_values do.
std::size_t fixed_width(PhysicalType type, std::int32_t type_length) {
    switch (type) {
        case PhysicalType::boolean:
            return 1;
        case PhysicalType::int32:
        case PhysicalType::float32:
            return 4;
        case PhysicalType::int64:
        case PhysicalType::float64:
            return 8;
        case PhysicalType::int96:
            return 12;
        case PhysicalType::fixed_len_byte_array:
            return static_cast<std::size_t>(type_length);
        case PhysicalType::byte_array:
            return 0;
    }
    return 0;
}

// Top-level fields of the depth-first schema list.
Result<std::vector<Field>> top_level_fields(const std::vector<SchemaElement>& schema, std::size_t& leaves) {
    // Element 0 must be the root group; a group is recognised by having no physical type.
    if (schema.empty() || schema[0].type) return make_error("schema has no root group");
    std::int64_t children = schema[0].num_children.value_or(0);
    if (children < 0) return make_error("schema root has a negative child count");
    std::vector<Field> fields;
    // Cursor into the flat list, shared with skip_subtree. For a root holding an int a and a group
    // g of x and y, a gets column 0, g is marked as a group, and leaves ends at 3.
    std::size_t at = 1;
    leaves = 0;
    // Skips the subtree at `at`, counting its leaves.
    auto skip_subtree = [&](auto&& self, int depth) -> Status {
        // Bounds the recursion, whose depth is set by the file.
        if (depth > 64) return make_error("schema nests too deeply");
        if (at >= schema.size()) return make_error("schema ends early");
        const SchemaElement& e = schema[at++];
        if (e.type) {
            ++leaves;
            return {};
        }
        std::int64_t n = e.num_children.value_or(0);
        // Each child takes at least one element, so a count above the elements left is refused
        // before the loop starts.
        if (n < 0 || static_cast<std::uint64_t>(n) > schema.size() - at) return make_error("schema ends early");
        for (std::int64_t i = 0; i < n; ++i) TRY(self(self, depth + 1));
        return {};
    };
    for (std::int64_t i = 0; i < children; ++i) {
        if (at >= schema.size()) return make_error("schema ends early");
        // Only looks at the element; skip_subtree below moves past it together with its children.
        const SchemaElement& e = schema[at];
        Field f;
        f.name = e.name;
        std::int32_t rep = e.repetition.value_or(0);
        if (rep < 0 || rep > 2) return make_error("schema field has an unknown repetition");
        f.repetition = static_cast<Repetition>(rep);
        f.annotation = annotation_of(e);
        if (e.type) {
            if (*e.type < 0 || *e.type > 7) return make_error("schema field has an unknown physical type");
            f.type = static_cast<PhysicalType>(*e.type);
            f.type_length = e.type_length;
            if (f.type == PhysicalType::fixed_len_byte_array && e.type_length <= 0)
                return make_error("fixed-length field has no positive length");
            // The leaves counted so far are this leaf's index among the column chunks. It must be
            // taken before skip_subtree counts the leaf itself.
            f.column = leaves;
        } else {
            f.is_group = true;
        }
        TRY(skip_subtree(skip_subtree, 0));
        fields.push_back(std::move(f));
    }
    if (at != schema.size()) return make_error("schema holds elements outside its root");
    return fields;
}

}  // namespace

// Adds up over all pages charged, with nothing handed back here, so it limits total decoding work.
// Comparing with the remainder avoids overflow: with limit 100 and 70 declared, 40 fails against
// 30 and leaves the sum unchanged.
Status DecodeBudget::charge_declared(std::uint64_t bytes) {
    if (bytes > limit_ - declared_) return make_error("pages exceed the row group's decode budget");
    declared_ += bytes;
    return {};
}

// Counts bytes held at the same time, which release gives back. A refusal adds nothing, so the
// caller has nothing to release for it.
Status DecodeBudget::hold(std::uint64_t bytes) {
    if (bytes > limit_ - held_) return make_error("decoded pages exceed the row group's decode budget");
    held_ += bytes;
    return {};
}

Result<File> File::open(fs::Fd fd) {
    struct stat st = TRY(fs::fstat(fd));
    if (!fs::is_regular(st)) return make_error("not a regular file");
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Twelve bytes are the leading magic, the footer length and the trailing magic. The test also
    // keeps the subtractions from size below from wrapping.
    if (size < 12) return make_error("file is too small for Parquet");
    char tail[8], head[4];
    // The last eight bytes are the footer length followed by the magic, and the footer itself ends
    // right before them.
    TRY(fs::read_exact_at(fd.get(), size - 8, tail, 8));
    TRY(fs::read_exact_at(fd.get(), 0, head, 4));
    if (std::memcmp(tail + 4, "PARE", 4) == 0) return make_error("encrypted Parquet files are not supported");
    if (std::memcmp(tail + 4, "PAR1", 4) != 0 || std::memcmp(head, "PAR1", 4) != 0)
        return make_error("not a Parquet file");
    std::uint64_t footer = le32(tail);
    if (footer == 0 || footer > size - 12) return make_error("footer length is out of range");
    if (footer > kFooterLimit) return make_error("footer is too large");
    std::string bytes(footer, '\0');
    TRY(fs::read_exact_at(fd.get(), size - 8 - footer, bytes.data(), footer));
    File file;
    file.meta_ = TRY(parse_file_metadata(bytes).context("invalid file metadata"));
    // A file with the ordinary magic can still declare encryption in its metadata, so the check on
    // the tail is not enough.
    if (file.meta_.encrypted) return make_error("encrypted Parquet files are not supported");
    std::size_t leaves = 0;
    file.fields_ = TRY(top_level_fields(file.meta_.schema, leaves));
    // column() uses a field's leaf number as an index into these lists, so each row group needs
    // one chunk per schema leaf.
    for (const RowGroup& g : file.meta_.row_groups)
        if (g.columns.size() != leaves) return make_error("row group column count does not match the schema");
    // Column data has to end where the footer begins; column() checks chunk ranges against this.
    file.data_end_ = size - 8 - footer;
    // Moved only now because the reads above still use fd.
    file.fd_ = std::move(fd);
    return file;
}

// The reader returned borrows the descriptor and the budget, so both this File and the budget must
// outlive it.
Result<ColumnReader> File::column(std::size_t row_group, const Field& field, DecodeBudget& budget) const {
    if (field.is_group || field.repetition == Repetition::repeated) return make_error("column is not flat");
    const RowGroup& group = meta_.row_groups.at(row_group);
    const ColumnChunk& chunk = group.columns.at(field.column);
    if (chunk.external) return make_error("column data lives in another file");
    if (chunk.encrypted) return make_error("encrypted columns are not supported");
    if (!chunk.meta) return make_error("column chunk has no metadata");
    const ColumnMetaData& m = *chunk.meta;
    // The type is stored in the schema and again in the chunk. The value width comes from the
    // schema, so a mismatch would cut the values at the wrong places.
    if (m.type != static_cast<std::int32_t>(field.type)) return make_error("column type does not match the schema");
    if (!codec_supported(m.codec)) return make_error("unsupported compression codec");
    // A flat column has one entry per row, nulls included.
    if (group.num_rows < 0 || m.num_values != group.num_rows)
        return make_error("column value count does not match the row group");
    // Some writers leave the data page offset 0 when the chunk starts with
    // its dictionary page.
    std::int64_t start = m.data_page_offset;
    // The chunk starts at the earlier of its two offsets: data 900 with dictionary 100 starts at
    // 100, and data 0 with dictionary 4 starts at 4.
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && (start <= 0 || *m.dictionary_page_offset < start))
        start = *m.dictionary_page_offset;
    // A negative offset or length becomes a huge number in the cast and then fails the range test
    // below.
    auto ustart = static_cast<std::uint64_t>(start);
    auto length = static_cast<std::uint64_t>(m.total_compressed_size);
    // A chunk without values is never read; writers leave its offsets 0.
    if (m.num_values == 0) ustart = 4, length = 0;
    // Offsets 0 to 3 hold the leading magic. Comparing length with the remaining space avoids a
    // sum that could overflow.
    if (ustart < 4 || ustart > data_end_ || length > data_end_ - ustart)
        return make_error("column chunk lies outside the data area");
    ColumnReader r;
    r.fd_ = fd_.get();
    r.budget_ = &budget;
    r.codec_ = static_cast<Codec>(m.codec);
    r.type_ = field.type;
    r.optional_ = field.repetition == Repetition::optional;
    r.byte_array_ = field.type == PhysicalType::byte_array;
    r.width_ = fixed_width(field.type, field.type_length);
    r.offset_ = ustart;
    r.end_ = ustart + length;
    r.values_total_ = static_cast<std::uint64_t>(m.num_values);
    return r;
}

// Returns what the current page and the dictionary still hold, so that other users of the same
// budget can have it.
ColumnReader::~ColumnReader() {
    if (budget_) {
        budget_->release(page_held_.bytes);
        budget_->release(dict_held_.bytes);
    }
}

// Replaces the content of into, so views of its former bytes are dead afterwards. That applies to
// values of an uncompressed page, which point into body_.
Status ColumnReader::read_at(std::uint64_t offset, std::size_t size, std::string& into) {
    into.resize(size);
    return fs::read_exact_at(fd_, offset, into.data(), size);
}

// Sets the page's total instead of adding to it: to grow from 100 by 50, pass 150. The old amount
// is released first and its record zeroed, so if the new hold fails the destructor does not
// release it again.
Status ColumnReader::hold_page(std::uint64_t bytes) {
    budget_->release(page_held_.bytes);
    page_held_.bytes = 0;
    TRY(budget_->hold(bytes));
    page_held_.bytes = bytes;
    return {};
}

Status ColumnReader::load_dictionary(const PageHeader& header, std::string_view body) {
    // One dictionary serves the whole chunk and must come before the data pages. Replacing it
    // later would break the views that point into dict_page_.
    if (have_dictionary_ || data_seen_) return make_error("unexpected dictionary page");
    if (!header.dictionary) return make_error("dictionary page has no header");
    const DictionaryPageHeader& d = *header.dictionary;
    // 0 is PLAIN and 2 is PLAIN_DICTIONARY; for a dictionary page both are read as plain values.
    if (d.encoding != 0 && d.encoding != 2) return make_error("unsupported dictionary encoding");
    if (d.num_values < 0) return make_error("negative dictionary size");
    if (type_ == PhysicalType::boolean) return make_error("boolean columns have no dictionary");
    auto expected = static_cast<std::size_t>(header.uncompressed_page_size);
    TRY(budget_->hold(expected));
    // Recorded right after the hold, so the destructor gives the bytes back even if decompression
    // fails.
    dict_held_.bytes = expected;
    dict_page_.resize(expected);
    TRY(decompress(codec_, body, dict_page_.data(), expected));
    auto count = static_cast<std::uint64_t>(d.num_values);
    std::string_view data = dict_page_;
    if (byte_array_) {
        // Each entry has at least its four-byte length, which bounds the count before any memory
        // is reserved for it.
        if (count > data.size() / 4) return make_error("dictionary entries exceed the page");
        TRY(budget_->hold(count * sizeof(std::string_view)));
        dict_held_.bytes += count * sizeof(std::string_view);
        dict_views_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (data.size() < 4) return make_error("dictionary entries exceed the page");
            // An entry is a length and then its bytes: 03 00 00 00 and abc take seven. The views
            // point into dict_page_, which must keep its size from here on.
            std::uint32_t n = le32(data.data());
            data.remove_prefix(4);
            if (n > data.size()) return make_error("dictionary entries exceed the page");
            dict_views_.push_back(data.substr(0, n));
            data.remove_prefix(n);
        }
    } else if (count > data.size() / width_) {
        // Fixed-width entries need no views; decode_values finds entry i at i * width_ in
        // dict_page_.
        return make_error("dictionary entries exceed the page");
    }
    // Set only after every check has passed, so a rejected dictionary is not taken for a loaded
    // one.
    dict_count_ = count;
    have_dictionary_ = true;
    return {};
}

// Loops over pages until one with at least one level is decoded, taking in the dictionary on the
// way. Call it only while values remain, since a column already read to its end gives an error.
Status ColumnReader::load_page() {
    for (;;) {
        if (values_seen_ >= values_total_) return make_error("column holds fewer values than the row group");
        if (offset_ >= end_) return make_error("column chunk ends early");
        // The header's length is known only once parsed: read more until it is.
        std::uint64_t left = end_ - offset_;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kHeaderFirstRead));
        PageHeader header;
        std::size_t header_size = 0;
        for (;;) {
            TRY(read_at(offset_, want, header_buf_));
            CompactReader reader(header_buf_);
            auto parsed = parse_page_header(reader);
            if (parsed.ok()) {
                header = std::move(parsed).value();
                header_size = reader.position();
                break;
            }
            // Only a header cut short by the read is worth a larger one. It is final once the read
            // already covers the rest of the chunk or has reached the limit.
            if (!reader.truncated() || want == left || want >= kHeaderLimit)
                return std::move(parsed).error().context("invalid page header");
            want = static_cast<std::size_t>(
                std::min<std::uint64_t>({left, std::uint64_t{want} * 8, std::uint64_t{kHeaderLimit}}));
        }
        offset_ += header_size;
        // A negative size becomes huge in the cast and fails the test against the chunk's end.
        auto stored = static_cast<std::uint64_t>(header.compressed_page_size);
        auto declared = static_cast<std::uint64_t>(header.uncompressed_page_size);
        if (stored > end_ - offset_) return make_error("page extends past its column chunk");
        std::uint64_t body_at = offset_;
        // Moves past the body before the type is looked at, so each continue below arrives at the
        // next header.
        offset_ += stored;
        auto type = static_cast<PageType>(header.type);
        // Other page types, such as index pages, are skipped without reading or charging their
        // bodies.
        if (type != PageType::data && type != PageType::data_v2 && type != PageType::dictionary) continue;
        // Charged from the header alone, before the body is read or any output buffer is sized.
        TRY(budget_->charge_declared(declared));
        // The stored body counts too, while it is held.
        TRY(hold_page(stored));
        TRY(read_at(body_at, static_cast<std::size_t>(stored), body_));
        if (type == PageType::dictionary) {
            TRY(load_dictionary(header, body_));
            continue;
        }
        data_seen_ = true;
        std::string_view levels_bytes, values;
        std::uint64_t level_count = 0;
        std::int32_t encoding = 0;
        // Means that the page declares no null count, as with the older data page; the comparison
        // further down is then left out.
        std::uint64_t nulls_declared = UINT64_MAX;
        std::int32_t def_encoding = 3;
        if (type == PageType::data) {
            if (!header.data) return make_error("data page has no header");
            const DataPageHeader& d = *header.data;
            if (d.num_values < 0) return make_error("negative page value count");
            level_count = static_cast<std::uint64_t>(d.num_values);
            encoding = d.encoding;
            def_encoding = d.definition_level_encoding;
            // Here levels and values are compressed as one block, so the stored and the
            // decompressed bytes exist together and both are held.
            TRY(hold_page(stored + declared));
            page_.resize(static_cast<std::size_t>(declared));
            TRY(decompress(codec_, body_, page_.data(), page_.size()));
            std::string_view page = page_;
            // A required column has no definition levels in this page format, so the page holds
            // nothing but values.
            if (optional_) {
                if (def_encoding == static_cast<std::int32_t>(Encoding::rle)) {
                    if (page.size() < 4) return make_error("definition levels end early");
                    // Run-encoded levels start with their length in bytes, which also tells where
                    // the values begin.
                    std::uint32_t n = le32(page.data());
                    page.remove_prefix(4);
                    if (n > page.size()) return make_error("definition levels end early");
                    levels_bytes = page.substr(0, n);
                    page.remove_prefix(n);
                } else if (def_encoding == static_cast<std::int32_t>(Encoding::bit_packed)) {
                    // Bit-packed levels have no length in front; it follows from one bit per
                    // value, so ten values take two bytes.
                    std::uint64_t n = (level_count + 7) / 8;
                    if (n > page.size()) return make_error("definition levels end early");
                    levels_bytes = page.substr(0, n);
                    page.remove_prefix(n);
                } else {
                    return make_error("unsupported definition level encoding");
                }
            }
            values = page;
        } else {
            if (!header.data_v2) return make_error("data page has no header");
            const DataPageHeaderV2& d = *header.data_v2;
            if (d.num_values < 0 || d.num_nulls < 0 || d.num_nulls > d.num_values ||
                d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0)
                return make_error("invalid data page header");
            level_count = static_cast<std::uint64_t>(d.num_values);
            nulls_declared = static_cast<std::uint64_t>(d.num_nulls);
            encoding = d.encoding;
            // Both level sections are stored uncompressed, repetition first.
            auto rep_len = static_cast<std::uint64_t>(d.repetition_levels_byte_length);
            auto def_len = static_cast<std::uint64_t>(d.definition_levels_byte_length);
            std::uint64_t levels_len = rep_len + def_len;
            // Tested against both sizes because levels_len is subtracted from each below: it cuts
            // the levels off the stored body and off the declared size.
            if (levels_len > stored || levels_len > declared) return make_error("levels exceed the page");
            std::string_view body = body_;
            // Some writers store the levels of a maximum level 0 anyway, as
            // runs of zeros; anything else means the column is not flat.
            if (rep_len > 0)
                TRY(check_zero_levels(body.substr(0, rep_len), level_count)
                        .context("flat column has repetition levels"));
            if (!optional_ && def_len > 0)
                TRY(check_zero_levels(body.substr(rep_len, def_len), level_count)
                        .context("required column has definition levels"));
            levels_bytes = body.substr(rep_len, def_len);
            std::string_view stored_values = body.substr(levels_len);
            // Levels count in the declared size but are not compressed: 1000 declared with 20
            // bytes of levels leaves 980 bytes of values to produce.
            std::uint64_t expected = declared - levels_len;
            if (d.is_compressed && codec_ != Codec::uncompressed) {
                TRY(hold_page(stored + expected));
                page_.resize(static_cast<std::size_t>(expected));
                // A page of nulls only may have no value bytes, and then there is no stream to
                // decompress.
                if (expected > 0) TRY(decompress(codec_, stored_values, page_.data(), page_.size()));
                values = page_;
            } else {
                // Uncompressed values are used in place, so values points into body_ and nothing
                // is copied.
                if (stored_values.size() != expected) return make_error("page size does not match its header");
                values = stored_values;
            }
        }
        if (level_count > values_total_ - values_seen_) return make_error("pages hold more values than the column");
        // Nulls take no space among the values. Levels 1, 0, 1 mean three entries but only two
        // values to decode.
        std::uint64_t present = level_count;
        if (optional_) {
            // The levels count against the budget, a byte each, before they
            // are decoded: a run of a few bytes can declare billions.
            TRY(hold_page(page_held_.bytes + level_count));
            // The maximum level of a flat optional column is 1, so one bit is enough: 1 is a
            // value, 0 a null.
            if (type == PageType::data && def_encoding == static_cast<std::int32_t>(Encoding::bit_packed))
                TRY(decode_bit_packed_msb(levels_bytes, 1, level_count, 1, levels_));
            else
                TRY(decode_hybrid(levels_bytes, 1, level_count, 1, levels_));
            present = 0;
            for (std::uint8_t l : levels_) present += l;
            if (nulls_declared != UINT64_MAX && level_count - present != nulls_declared)
                return make_error("page null count does not match its levels");
        }
        TRY(decode_values(encoding, values, static_cast<std::size_t>(present)));
        // Counted in levels, nulls included, so that the total matches the rows of the group. The
        // counters move only once the page has decoded.
        values_seen_ += level_count;
        level_count_ = static_cast<std::size_t>(level_count);
        level_pos_ = 0;
        value_pos_ = 0;
        // An empty page is legal but gives the caller nothing, so the loop goes on to the next
        // one.
        if (level_count_ > 0) return {};
    }
}

// Decodes count values that are present, without nulls. Byte arrays end up in views_ and
// everything else as packed fixed-width bytes in raw_. Either may point into section, owned_ or,
// for views, dict_page_, so those buffers must stay untouched while the page is in use.
Status ColumnReader::decode_values(std::int32_t encoding, std::string_view section, std::size_t count) {
    owned_.clear();
    views_.clear();
    const std::uint64_t view_bytes = byte_array_ ? count * sizeof(std::string_view) : 0;
    // Adds to what the page already holds, views included, and must come before the buffers it
    // pays for are sized.
    auto hold_decoded = [&](std::uint64_t extra) { return hold_page(page_held_.bytes + view_bytes + extra); };
    switch (static_cast<Encoding>(encoding)) {
        case Encoding::plain: {
            if (type_ == PhysicalType::boolean) {
                if ((static_cast<std::uint64_t>(count) + 7) / 8 > section.size()) return make_error("values end early");
                TRY(hold_decoded(count));
                owned_.resize(count);
                auto* p = reinterpret_cast<const unsigned char*>(section.data());
                // Booleans are packed low bit first and spread to a byte each: 0x05 gives 1, 0, 1.
                for (std::size_t i = 0; i < count; ++i) owned_[i] = static_cast<char>((p[i >> 3] >> (i & 7)) & 1);
                raw_ = owned_;
                return {};
            }
            if (!byte_array_) {
                if (count > section.size() / width_) return make_error("values end early");
                // Fixed-width values already have the wanted layout, so raw_ points into the page
                // without a copy.
                raw_ = section.substr(0, count * width_);
                return {};
            }
            // Each value needs at least a four-byte length, which bounds count before the views
            // are reserved.
            if (count > section.size() / 4) return make_error("values end early");
            TRY(hold_decoded(0));
            views_.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (section.size() < 4) return make_error("values end early");
                std::uint32_t n = le32(section.data());
                section.remove_prefix(4);
                if (n > section.size()) return make_error("values end early");
                views_.push_back(section.substr(0, n));
                section.remove_prefix(n);
            }
            return {};
        }
        case Encoding::rle: {
            if (type_ != PhysicalType::boolean) return make_error("RLE values on a non-boolean column");
            if (section.size() < 4) return make_error("values end early");
            std::uint32_t n = le32(section.data());
            if (n > section.size() - 4) return make_error("values end early");
            // Charged before decoding because a run of a few bytes can stand for a great many
            // values.
            TRY(hold_decoded(count + count * 4));
            TRY(decode_hybrid(section.substr(4, n), 1, count, 1, flags_));
            owned_.assign(flags_.begin(), flags_.end());
            raw_ = owned_;
            return {};
        }
        case Encoding::plain_dictionary:
        case Encoding::rle_dictionary: {
            if (!have_dictionary_) return make_error("dictionary-encoded page without a dictionary");
            // A page of nulls only may leave out even the index width byte, so this comes before
            // the test for an empty section.
            if (count == 0) return {};
            if (section.empty()) return make_error("values end early");
            int bit_width = static_cast<std::uint8_t>(section[0]);
            if (bit_width > 32) return make_error("invalid dictionary index width");
            // Also keeps dict_count_ - 1 below from wrapping.
            if (dict_count_ == 0) return make_error("dictionary index out of range");
            TRY(hold_decoded(count * 4 + (byte_array_ ? 0 : count * width_)));
            // decode_hybrid refuses indices above this, so the lookups below need no bounds checks
            // of their own.
            auto max_index = static_cast<std::uint32_t>(std::min<std::uint64_t>(dict_count_ - 1, UINT32_MAX));
            TRY(decode_hybrid(section.substr(1), bit_width, count, max_index, scratch_)
                    .context("invalid dictionary indices"));
            if (byte_array_) {
                views_.reserve(count);
                // Copies views, not strings: repeated indices share the same bytes in dict_page_.
                for (std::uint32_t i : scratch_) views_.push_back(dict_views_[i]);
            } else {
                owned_.resize(count * width_);
                const char* src = dict_page_.data();
                char* dst = owned_.data();
                auto gather = [&](auto width) {
                    for (std::uint32_t i : scratch_) {
                        // With width 8, index 3 copies bytes 24 to 31 of the dictionary.
                        std::memcpy(dst, src + static_cast<std::size_t>(i) * width, width);
                        dst += width;
                    }
                };
                // Constant widths let the copies inline.
                if (width_ == 4)
                    gather(std::integral_constant<std::size_t, 4>{});
                else if (width_ == 8)
                    gather(std::integral_constant<std::size_t, 8>{});
                else
                    gather(width_);
                raw_ = owned_;
            }
            return {};
        }
        case Encoding::delta_binary_packed: {
            if (type_ != PhysicalType::int32 && type_ != PhysicalType::int64)
                return make_error("delta encoding on a non-integer column");
            // For the two integer types admitted above width_ is 4 or 8, the widths
            // decode_delta_binary works with.
            TRY(hold_decoded(count * width_));
            TRY(decode_delta_binary(section, count, static_cast<int>(width_), owned_));
            raw_ = owned_;
            return {};
        }
        case Encoding::delta_length_byte_array: {
            if (!byte_array_) return make_error("delta length encoding on a fixed-width column");
            TRY(hold_decoded(count * 4));
            std::string lengths;
            // The lengths come first, then the bytes of all values end to end. Decoding moves
            // section to the first of them: lengths 2 and 3 split hibye into hi and bye.
            TRY(decode_delta_binary(section, count, 4, lengths));
            views_.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t n;
                std::memcpy(&n, lengths.data() + i * 4, 4);
                if (n < 0 || static_cast<std::size_t>(n) > section.size()) return make_error("values end early");
                views_.push_back(section.substr(0, static_cast<std::size_t>(n)));
                section.remove_prefix(static_cast<std::size_t>(n));
            }
            return {};
        }
        case Encoding::delta_byte_array: {
            // Each value is the start of the previous one plus a new suffix. For apple and apply
            // the prefixes are 0 and 4, the suffix lengths 5 and 1, and the bytes appley.
            if (!byte_array_ && type_ != PhysicalType::fixed_len_byte_array)
                return make_error("delta byte array encoding on a numeric column");
            std::string prefixes, suffixes;
            TRY(hold_decoded(count * 8));
            TRY(decode_delta_binary(section, count, 4, prefixes));
            TRY(decode_delta_binary(section, count, 4, suffixes));
            // Sizes first, so the values are built in one buffer of known size.
            std::uint64_t total = 0, previous = 0, suffix_bytes = 0;
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t p, s;
                std::memcpy(&p, prefixes.data() + i * 4, 4);
                std::memcpy(&s, suffixes.data() + i * 4, 4);
                // A prefix cannot be longer than the value before it. As previous starts at 0, the
                // first value must have none.
                if (p < 0 || s < 0 || static_cast<std::uint64_t>(p) > previous)
                    return make_error("invalid delta byte array prefix");
                // Keeps the running sum within section, so the second pass can copy suffixes
                // without checking again.
                suffix_bytes += static_cast<std::uint64_t>(s);
                if (suffix_bytes > section.size()) return make_error("values end early");
                previous = static_cast<std::uint64_t>(p) + static_cast<std::uint64_t>(s);
                if (!byte_array_ && previous != width_) return make_error("fixed-length value has the wrong length");
                total += previous;
                // Prefixes let the output outgrow the input by far. Each step adds less than 2^32,
                // so the sum meets this limit long before it could wrap.
                if (total > (std::uint64_t{1} << 40)) return make_error("values are too large");
            }
            TRY(hold_decoded(count * 8 + total));
            // The buffer gets its final size here; resizing it later could move it and break the
            // views and last.
            owned_.resize(static_cast<std::size_t>(total));
            char* out = owned_.data();
            const char* last = nullptr;
            if (byte_array_) views_.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::int32_t p, s;
                std::memcpy(&p, prefixes.data() + i * 4, 4);
                std::memcpy(&s, suffixes.data() + i * 4, 4);
                char* start = out;
                // The source is the value written just before this one. For the first value last
                // is null, but its prefix is 0 and the copy is skipped.
                if (p > 0) std::memmove(out, last, static_cast<std::size_t>(p));
                out += p;
                std::memcpy(out, section.data(), static_cast<std::size_t>(s));
                section.remove_prefix(static_cast<std::size_t>(s));
                out += s;
                last = start;
                if (byte_array_) views_.emplace_back(start, static_cast<std::size_t>(out - start));
            }
            if (!byte_array_) raw_ = owned_;
            return {};
        }
        case Encoding::byte_stream_split: {
            if (byte_array_ || type_ == PhysicalType::boolean || type_ == PhysicalType::int96)
                return make_error("byte stream split on an unsupported column type");
            // There is one stream per byte of the width, each with count bytes, and no padding, so
            // the size must match exactly.
            if (section.size() != static_cast<std::uint64_t>(count) * width_)
                return make_error("byte stream split size does not match the value count");
            TRY(hold_decoded(count * width_));
            owned_.resize(section.size());
            for (std::size_t j = 0; j < width_; ++j) {
                const char* stream = section.data() + j * count;
                // Stream j holds byte j of every value. With width 4 and two values, value 1 is
                // put together from bytes 1, 3, 5 and 7 of the section.
                for (std::size_t i = 0; i < count; ++i) owned_[i * width_ + j] = stream[i];
            }
            raw_ = owned_;
            return {};
        }
        default:
            return make_error("unsupported value encoding");
    }
}

}  // namespace vostrel_core::parquet
