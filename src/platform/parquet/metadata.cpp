/*
 * Turns the Thrift compact bytes of a Parquet footer or page header into plain structs, and
 * settles which annotation governs a schema element. Each level hands read_struct a callback that
 * picks fields by id; nested structs and lists are read through the same CompactReader, so
 * everything shares one read position. A callback returns true once it has consumed the field's
 * value and false to have the reader skip it, so a wrong answer would put the position out of
 * step. Errors travel up through TRY, and required fields are checked after the struct has ended,
 * because fields are matched by id and not by order.
 */
#include "platform/parquet/metadata.hpp"

namespace vostrel_core::parquet {

namespace {

using Kind = Annotation::Kind;

// Called before a value is decoded, because the number of bytes a value takes depends on its wire
// type. Decoding under the wrong type would leave the reader in the middle of some other value.
Status expect(const FieldHeader& h, WireType type) {
    if (h.type != type) return make_error("Thrift field " + std::to_string(h.id) + " has an unexpected type");
    return {};
}

// Calls read_one once per element, in file order, on the same reader that supplied the list
// header. The first failing element ends the read and the partial vector is dropped.
template <class T, class F>
Result<std::vector<T>> read_list(CompactReader& r, WireType element, F&& read_one) {
    ListHeader h = TRY(r.list());
    // The element type matters only when there are elements: an empty list passes whatever type
    // its header names.
    if (h.size > 0 && h.element != element) return make_error("Thrift list has an unexpected element type");
    std::vector<T> out;
    // The reservation is bounded by the input, since list() refuses a size larger than the number
    // of bytes left.
    out.reserve(h.size);
    for (std::uint32_t i = 0; i < h.size; ++i) out.push_back(TRY(read_one()));
    return out;
}

// An empty struct (the members of unions such as StringType).
Status read_empty(CompactReader& r) {
    // Declining each field makes the reader skip it, so a member that carries fields after all is
    // still read to its end instead of failing.
    return r.read_struct([](const FieldHeader&) -> Result<bool> { return false; });
}

// Which union member is present carries the unit; the member itself has no content of interest. An
// empty union or an unlisted member gives unknown and not an error.
Result<TimeUnit> read_time_unit(CompactReader& r) {
    TimeUnit unit = TimeUnit::unknown;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        if (h.type != WireType::structure) return false;
        if (h.id == 1)
            unit = TimeUnit::millis;
        else if (h.id == 2)
            unit = TimeUnit::micros;
        else if (h.id == 3)
            unit = TimeUnit::nanos;
        else
            return false;
        // The id alone decides the unit, but the member's body still has to be consumed before
        // returning true.
        TRY(read_empty(r));
        return true;
    }));
    return unit;
}

// TimeType and TimestampType share their layout.
Status read_time_type(CompactReader& r, Annotation& a) {
    bool have_unit = false;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        if (h.id == 1) {
            // A compact boolean field has its value in the type code of the header, so there is no
            // value byte to read here.
            a.adjusted_to_utc = TRY(CompactReader::field_bool(h.type));
            return true;
        }
        if (h.id == 2) {
            TRY(expect(h, WireType::structure));
            a.unit = TRY(read_time_unit(r));
            // Records that the field was there, not that it was understood: a unit of unknown
            // still passes the check below. A missing UTC flag is no error either and leaves
            // adjusted_to_utc at false.
            have_unit = true;
            return true;
        }
        return false;
    }));
    if (!have_unit) return make_error("time type has no unit");
    return {};
}

// The union member's id selects the kind. Members without parameters break out of the switch and
// share the read_empty call below it, while those with parameters read their own struct and return
// directly.
Result<Annotation> read_logical_type(CompactReader& r) {
    Annotation a;
    // Starting from other and not none keeps an empty or unknown union distinguishable from a
    // missing annotation; annotation_of relies on it to fall back to the converted type.
    a.kind = Kind::other;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        if (h.type != WireType::structure) return false;
        switch (h.id) {
            case 1:
                a.kind = Kind::string;
                break;
            case 2:
                a.kind = Kind::map;
                break;
            case 3:
                a.kind = Kind::list;
                break;
            case 4:
                a.kind = Kind::enumeration;
                break;
            case 6:
                a.kind = Kind::date;
                break;
            case 11:
                a.kind = Kind::null_type;
                break;
            case 12:
                a.kind = Kind::json;
                break;
            case 13:
                a.kind = Kind::bson;
                break;
            case 14:
                a.kind = Kind::uuid;
                break;
            case 15:
                a.kind = Kind::float16;
                break;
            case 5: {
                a.kind = Kind::decimal;
                // Zero is a valid scale, so presence is tracked apart from the values. The two
                // fields may come in either order.
                bool scale = false, precision = false;
                TRY(r.read_struct([&](const FieldHeader& d) -> Result<bool> {
                    if (d.id == 1 || d.id == 2) {
                        TRY(expect(d, WireType::i32));
                        (d.id == 1 ? a.scale : a.precision) = TRY(r.i32());
                        (d.id == 1 ? scale : precision) = true;
                        return true;
                    }
                    return false;
                }));
                if (!scale || !precision) return make_error("decimal type lacks scale or precision");
                // Returns instead of breaking, because the struct is already consumed and
                // read_empty would take the bytes after it for another one. The time and integer
                // cases do the same.
                return true;
            }
            case 7:
            case 8:
                a.kind = h.id == 7 ? Kind::time : Kind::timestamp;
                TRY(read_time_type(r, a));
                return true;
            case 10: {
                a.kind = Kind::integer;
                // Neither field is required: without them bit_width stays 0 and is_signed stays
                // true, the defaults of Annotation.
                TRY(r.read_struct([&](const FieldHeader& d) -> Result<bool> {
                    if (d.id == 1) {
                        TRY(expect(d, WireType::i8));
                        a.bit_width = TRY(r.i8());
                        return true;
                    }
                    if (d.id == 2) {
                        a.is_signed = TRY(CompactReader::field_bool(d.type));
                        return true;
                    }
                    return false;
                }));
                return true;
            }
            default:
                // Set again here so that an unknown member also overrides a kind left by an
                // earlier field. Returning false leaves its body to the reader.
                a.kind = Kind::other;
                return false;
        }
        TRY(read_empty(r));
        return true;
    }));
    return a;
}

// Keeps the enum-like numbers raw and leaves their interpretation to later code. Absent optional
// fields stay empty, so they can be told from a stored 0; only the name is required.
Result<SchemaElement> read_schema_element(CompactReader& r) {
    SchemaElement e;
    bool have_name = false;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::i32));
                e.type = TRY(r.i32());
                return true;
            case 2:
                TRY(expect(h, WireType::i32));
                e.type_length = TRY(r.i32());
                return true;
            case 3:
                TRY(expect(h, WireType::i32));
                e.repetition = TRY(r.i32());
                return true;
            case 4: {
                TRY(expect(h, WireType::binary));
                // binary() returns a view into the input, so the name is copied to outlive the
                // buffer it was parsed from.
                e.name = std::string(TRY(r.binary()));
                have_name = true;
                return true;
            }
            case 5:
                TRY(expect(h, WireType::i32));
                e.num_children = TRY(r.i32());
                return true;
            case 6:
                TRY(expect(h, WireType::i32));
                e.converted_type = TRY(r.i32());
                return true;
            case 7:
                TRY(expect(h, WireType::i32));
                e.scale = TRY(r.i32());
                return true;
            case 8:
                TRY(expect(h, WireType::i32));
                e.precision = TRY(r.i32());
                return true;
            case 10:
                TRY(expect(h, WireType::structure));
                e.logical = TRY(read_logical_type(r));
                return true;
            default:
                return false;
        }
    }));
    if (!have_name) return make_error("schema element has no name");
    return e;
}

// Numeric fields start at -1, which makes one test at the end cover both a missing field and a
// negative one: num_values of -5 is refused just like an absent num_values.
Result<ColumnMetaData> read_column_meta(CompactReader& r) {
    ColumnMetaData m;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::i32));
                m.type = TRY(r.i32());
                return true;
            case 4:
                TRY(expect(h, WireType::i32));
                m.codec = TRY(r.i32());
                return true;
            case 5:
                TRY(expect(h, WireType::i64));
                m.num_values = TRY(r.i64());
                return true;
            case 7:
                TRY(expect(h, WireType::i64));
                m.total_compressed_size = TRY(r.i64());
                return true;
            case 9:
                TRY(expect(h, WireType::i64));
                m.data_page_offset = TRY(r.i64());
                return true;
            case 11:
                TRY(expect(h, WireType::i64));
                m.dictionary_page_offset = TRY(r.i64());
                return true;
            default:
                return false;
        }
    }));
    // The dictionary offset is left out of this test because a chunk may have no dictionary page.
    if (m.type < 0 || m.codec < 0 || m.num_values < 0 || m.total_compressed_size < 0 || m.data_page_offset < 0)
        return make_error("column metadata lacks a required field");
    return m;
}

// Succeeds even when the chunk has no metadata; meta is then empty, so callers must test it before
// use.
Result<ColumnChunk> read_column_chunk(CompactReader& r) {
    ColumnChunk c;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::binary));
                // The path is read only to move past it. Its presence is what marks the chunk as
                // external.
                TRY(r.binary());
                c.external = true;
                return true;
            case 3:
                TRY(expect(h, WireType::structure));
                c.meta = TRY(read_column_meta(r));
                return true;
            case 8:
            case 9:
                // Either encryption field sets the flag, and false lets the reader skip the
                // contents. Parsing goes on, so refusing an encrypted chunk is up to the user of
                // the result.
                c.encrypted = true;
                return false;
            default:
                return false;
        }
    }));
    return c;
}

Result<RowGroup> read_row_group(CompactReader& r) {
    RowGroup g;
    // Zero is a legitimate size or row count and also the default, so presence needs its own flags
    // here instead of the -1 used for column metadata.
    bool have_columns = false, have_size = false, have_rows = false;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::list));
                g.columns = TRY(read_list<ColumnChunk>(r, WireType::structure, [&] { return read_column_chunk(r); }));
                have_columns = true;
                return true;
            case 2:
                TRY(expect(h, WireType::i64));
                g.total_byte_size = TRY(r.i64());
                have_size = true;
                return true;
            case 3:
                TRY(expect(h, WireType::i64));
                g.num_rows = TRY(r.i64());
                have_rows = true;
                return true;
            default:
                return false;
        }
    }));
    if (!have_columns || !have_size || !have_rows) return make_error("row group lacks a required field");
    return g;
}

}  // namespace

// Entry point for the footer. Schema, row count and row groups must be present, though the lists
// may be empty; a missing version stays 0. Consistency between them, such as columns against
// schema leaves, is not checked here.
Result<FileMetaData> parse_file_metadata(std::string_view bytes) {
    CompactReader r(bytes);
    FileMetaData f;
    bool have_schema = false, have_rows = false, have_groups = false;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::i32));
                f.version = TRY(r.i32());
                return true;
            case 2:
                TRY(expect(h, WireType::list));
                f.schema =
                    TRY(read_list<SchemaElement>(r, WireType::structure, [&] { return read_schema_element(r); }));
                have_schema = true;
                return true;
            case 3:
                TRY(expect(h, WireType::i64));
                f.num_rows = TRY(r.i64());
                have_rows = true;
                return true;
            case 4:
                TRY(expect(h, WireType::list));
                f.row_groups = TRY(read_list<RowGroup>(r, WireType::structure, [&] { return read_row_group(r); }));
                have_groups = true;
                return true;
            case 8:
                // Only the presence of the field is kept; its contents are skipped and the caller
                // decides what to do with the flag.
                f.encrypted = true;
                return false;
            default:
                return false;
        }
    }));
    if (!have_schema || !have_rows || !have_groups) return make_error("file metadata lacks a required field");
    return f;
}

// Takes the caller's reader instead of bytes, so afterwards the caller's reader stands past the
// header. The type and the two sizes are required, but whether the sub-header matching the type is
// present is not checked: test the optional before using it.
Result<PageHeader> parse_page_header(CompactReader& r) {
    PageHeader p;
    TRY(r.read_struct([&](const FieldHeader& h) -> Result<bool> {
        switch (h.id) {
            case 1:
                TRY(expect(h, WireType::i32));
                p.type = TRY(r.i32());
                return true;
            case 2:
                TRY(expect(h, WireType::i32));
                p.uncompressed_page_size = TRY(r.i32());
                return true;
            case 3:
                TRY(expect(h, WireType::i32));
                p.compressed_page_size = TRY(r.i32());
                return true;
            case 5: {
                TRY(expect(h, WireType::structure));
                DataPageHeader d;
                TRY(r.read_struct([&](const FieldHeader& f) -> Result<bool> {
                    // Filters ids before checking types, so that other fields, such as the
                    // statistics struct, are skipped and do not fail as a non-i32.
                    if (f.id < 1 || f.id > 3) return false;
                    TRY(expect(f, WireType::i32));
                    std::int32_t v = TRY(r.i32());
                    if (f.id == 1)
                        d.num_values = v;
                    else if (f.id == 2)
                        d.encoding = v;
                    else
                        d.definition_level_encoding = v;
                    return true;
                }));
                // Stored only after the nested struct was read in full. Its fields may still be -1
                // if they were absent, as no check is made for them here.
                p.data = d;
                return true;
            }
            case 7: {
                TRY(expect(h, WireType::structure));
                DictionaryPageHeader d;
                TRY(r.read_struct([&](const FieldHeader& f) -> Result<bool> {
                    if (f.id != 1 && f.id != 2) return false;
                    TRY(expect(f, WireType::i32));
                    (f.id == 1 ? d.num_values : d.encoding) = TRY(r.i32());
                    return true;
                }));
                p.dictionary = d;
                return true;
            }
            case 8: {
                TRY(expect(h, WireType::structure));
                DataPageHeaderV2 d;
                TRY(r.read_struct([&](const FieldHeader& f) -> Result<bool> {
                    // Handled ahead of the i32 fields because it is a boolean, whose value sits in
                    // the field header. When absent, is_compressed keeps its default of true.
                    if (f.id == 7) {
                        d.is_compressed = TRY(CompactReader::field_bool(f.type));
                        return true;
                    }
                    if (f.id < 1 || f.id > 6) return false;
                    TRY(expect(f, WireType::i32));
                    std::int32_t v = TRY(r.i32());
                    switch (f.id) {
                        case 1:
                            d.num_values = v;
                            break;
                        case 2:
                            d.num_nulls = v;
                            break;
                        case 3:
                            d.num_rows = v;
                            break;
                        case 4:
                            d.encoding = v;
                            break;
                        case 5:
                            d.definition_levels_byte_length = v;
                            break;
                        // Only id 6 can get here, since the range test above let through 1 to 6
                        // and the cases took 1 to 5.
                        default:
                            d.repetition_levels_byte_length = v;
                            break;
                    }
                    return true;
                }));
                p.data_v2 = d;
                return true;
            }
            default:
                return false;
        }
    }));
    if (p.type < 0 || p.uncompressed_page_size < 0 || p.compressed_page_size < 0)
        return make_error("page header lacks a required field");
    return p;
}

// An understood logical type wins outright; nothing is merged from the legacy fields. Otherwise
// the converted type is mapped, which can never give nanos, uuid, float16 or null_type.
Annotation annotation_of(const SchemaElement& e) {
    if (e.logical && e.logical->kind != Kind::other) return *e.logical;
    Annotation a;
    // The result here is kind none, even if a logical type was present but came out as other.
    if (!e.converted_type) return a;
    auto integer = [&](int width, bool is_signed) {
        a.kind = Kind::integer;
        a.bit_width = width;
        a.is_signed = is_signed;
    };
    switch (*e.converted_type) {
        case 0:
            a.kind = Kind::string;
            break;
        case 1:
        case 2:
            a.kind = Kind::map;
            break;
        case 3:
            a.kind = Kind::list;
            break;
        case 4:
            a.kind = Kind::enumeration;
            break;
        case 5:
            a.kind = Kind::decimal;
            // The legacy form keeps scale and precision beside the type in the schema element.
            // Missing ones become 0 here, whereas a logical decimal without them is an error.
            a.scale = e.scale.value_or(0);
            a.precision = e.precision.value_or(0);
            break;
        case 6:
            a.kind = Kind::date;
            break;
        case 7:
            a.kind = Kind::time;
            a.unit = TimeUnit::millis;
            // The legacy time and timestamp types have no flag of their own and are taken as
            // adjusted to UTC.
            a.adjusted_to_utc = true;
            break;
        case 8:
            a.kind = Kind::time;
            a.unit = TimeUnit::micros;
            a.adjusted_to_utc = true;
            break;
        case 9:
            a.kind = Kind::timestamp;
            a.unit = TimeUnit::millis;
            a.adjusted_to_utc = true;
            break;
        case 10:
            a.kind = Kind::timestamp;
            a.unit = TimeUnit::micros;
            a.adjusted_to_utc = true;
            break;
        case 11:
            // Codes 11 to 14 are unsigned and 15 to 18 signed, each in widths 8, 16, 32 and 64:
            // code 12 gives 16 bits unsigned, code 16 gives 16 bits signed.
            integer(8, false);
            break;
        case 12:
            integer(16, false);
            break;
        case 13:
            integer(32, false);
            break;
        case 14:
            integer(64, false);
            break;
        case 15:
            integer(8, true);
            break;
        case 16:
            integer(16, true);
            break;
        case 17:
            integer(32, true);
            break;
        case 18:
            integer(64, true);
            break;
        case 19:
            a.kind = Kind::json;
            break;
        case 20:
            a.kind = Kind::bson;
            break;
        case 21:
            // Reachable only through the converted type, as read_logical_type has no member for
            // it.
            a.kind = Kind::interval;
            break;
        default:
            // An unknown code gives other, so it stays distinct from an element with no
            // annotation.
            a.kind = Kind::other;
            break;
    }
    return a;
}

}  // namespace vostrel_core::parquet
