// The Parquet reader of tabular_source.hpp and its value conversion.
#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/json/number.hpp"
#include "platform/utf8.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

namespace {

using parquet::Annotation;
using parquet::PhysicalType;
using parquet::TimeUnit;
using AK = Annotation::Kind;

// Streams a flat Parquet file as JSON objects, one per row. ParquetRows::open() checks row group
// sizes and field types, resolves each column to a ParquetKind and prepares a name-ordered member
// layout; next() then walks the row groups, takes one cell from each column reader and has
// convert_value() write it into its slot. Absent cells become null, integers and floats numbers,
// and dates, times, decimals and text strings. The readers draw on the budget of their group, so
// the two are replaced together.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

std::string row_text(std::uint64_t row) { return std::to_string(row); }

Error field_error(const parquet::Field& f, const char* what) {
    return invalid_data("Parquet field " + utf8::quote(f.name) + " " + what);
}

// Copying avoids misaligned access. The length is not checked here: `bytes` must hold at least
// sizeof(T) bytes, taken in the machine's byte order.
template <class T>
T load(std::string_view bytes) {
    T v;
    std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
}

// A pairing that no branch accepts, such as int32 with a time in microseconds, keeps the kind
// undecodable; convert_value() then fails at the first cell that is present.
ParquetColumn resolve(const parquet::Field& f) {
    ParquetColumn c;
    c.field = f;
    const Annotation& a = f.annotation;
    auto& k = c.kind;
    switch (f.type) {
        case PhysicalType::boolean:
            k = ParquetKind::boolean;
            break;
        case PhysicalType::int32:
            if (a.kind == AK::none || a.kind == AK::null_type)
                k = ParquetKind::int32;
            else if (a.kind == AK::integer && a.bit_width > 0 && a.bit_width <= 32) {
                // This is the one place that sets bit_width, so a uint32 column has a width of 1
                // to 32, which the mask in convert_value() relies on. A plain int32 keeps 0,
                // meaning no narrowing.
                k = a.is_signed ? ParquetKind::int32 : ParquetKind::uint32;
                c.bit_width = a.bit_width;
            } else if (a.kind == AK::date)
                k = ParquetKind::date;
            else if (a.kind == AK::time && a.unit == TimeUnit::millis)
                k = ParquetKind::time_millis;
            else if (a.kind == AK::decimal)
                k = ParquetKind::decimal_int32;
            break;
        case PhysicalType::int64:
            if (a.kind == AK::none || a.kind == AK::null_type)
                k = ParquetKind::int64;
            else if (a.kind == AK::integer && a.bit_width == 64)
                k = a.is_signed ? ParquetKind::int64 : ParquetKind::uint64;
            else if (a.kind == AK::time && a.unit == TimeUnit::micros)
                k = ParquetKind::time_micros;
            else if (a.kind == AK::timestamp && a.unit == TimeUnit::millis)
                k = ParquetKind::timestamp_millis;
            else if (a.kind == AK::timestamp && a.unit == TimeUnit::micros)
                k = ParquetKind::timestamp_micros;
            else if (a.kind == AK::decimal)
                k = ParquetKind::decimal_int64;
            break;
        case PhysicalType::int96:
            k = ParquetKind::int96;
            break;
        case PhysicalType::float32:
            k = ParquetKind::float32;
            break;
        case PhysicalType::float64:
            k = ParquetKind::float64;
            break;
        case PhysicalType::byte_array:
            // Cells annotated as JSON are passed on as text and are not parsed.
            if (a.kind == AK::string || a.kind == AK::enumeration || a.kind == AK::json)
                k = ParquetKind::text;
            else if (a.kind == AK::decimal)
                k = ParquetKind::decimal_bytes;
            break;
        case PhysicalType::fixed_len_byte_array:
            if (a.kind == AK::decimal)
                k = ParquetKind::decimal_bytes;
            else if (a.kind == AK::float16 && f.type_length == 2)
                k = ParquetKind::float16;
            break;
    }
    if (a.kind == AK::decimal) c.scale = a.scale;
    return c;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin to 0000-03-01. With years starting in March, the leap day is the last day
    // of a year and needs no special case.
    z += 719468;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative days, so doe stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For day 0, doe is 135080 and yoe 369, which
    // with era 4 gives the March-based year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 is the length of five months from March on. For day 0,
    // doy is 306, so mp is 10 and the date January 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 1969 becomes
    // 1970.
    y += m <= 2;
}

// `v` must be below 100, or the first character is no longer a digit.
void two_digits(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Fills from the right and pads with zeros, so 7 with 3 digits gives "007". The buffer allows at
// most 8 digits; callers use 3, 4 and 6.
void fraction_digits(std::string& out, std::uint64_t fraction, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out.append(buf, static_cast<std::size_t>(digits));
}

// Appends the date form; false outside the supported years.
bool append_date(std::string& out, std::int64_t days) {
    // Far outside the range the arithmetic below could overflow.
    if (days < -100000000 || days > 100000000) return false;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < kMinYear || y > kMaxYear) return false;
    // Years of up to four digits are written without a sign. Others carry one so the longer form
    // can be told apart: 12345 gives "+12345" and -5 gives "-0005".
    if (y >= 0 && y <= 9999) {
        fraction_digits(out, static_cast<std::uint64_t>(y), 4);
    } else {
        out.push_back(y < 0 ? '-' : '+');
        std::string digits = std::to_string(y < 0 ? -y : y);
        if (digits.size() < 4) out.append(4 - digits.size(), '0');
        out += digits;
    }
    out.push_back('-');
    two_digits(out, m);
    out.push_back('-');
    two_digits(out, d);
    return true;
}

// Appends "HH:MM:SS.fff" for a count of `per_second` units since midnight.
void append_time(std::string& out, std::uint64_t t, std::uint64_t per_second, int digits) {
    // `per_second` must be 10 to the power of `digits`. With 1000 and 3, a count of 3723004 gives
    // "01:02:03.004". Hours are not wrapped, so `t` has to lie within one day.
    std::uint64_t seconds = t / per_second;
    two_digits(out, static_cast<unsigned>(seconds / 3600));
    out.push_back(':');
    two_digits(out, static_cast<unsigned>(seconds / 60 % 60));
    out.push_back(':');
    two_digits(out, static_cast<unsigned>(seconds % 60));
    out.push_back('.');
    fraction_digits(out, t % per_second, digits);
}

bool append_timestamp(std::string& out, std::int64_t value, std::int64_t per_second, int digits) {
    // Division rounds toward zero, so times before 1970 leave negative remainders, which the two
    // corrections below borrow back. A value of -1 ms becomes second -1 with fraction 999, then
    // day -1 with second 86399: 1969-12-31 23:59:59.999.
    std::int64_t seconds = value / per_second, fraction = value % per_second;
    if (fraction < 0) {
        fraction += per_second;
        seconds -= 1;
    }
    std::int64_t day = seconds / 86400, second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        day -= 1;
    }
    // append_date() refuses before it writes anything, so `out` is unchanged on failure.
    if (!append_date(out, day)) return false;
    out.push_back(' ');
    auto per = static_cast<std::uint64_t>(per_second);
    append_time(out, static_cast<std::uint64_t>(second_of_day) * per + static_cast<std::uint64_t>(fraction), per,
                digits);
    out += " +00:00";
    return true;
}

// Digits of a magnitude with the scale applied.
std::string decimal_text(bool negative, std::string digits, std::int32_t scale) {
    // The scale must not be negative, as the cast would turn it into a huge count; convert_value()
    // refuses such columns first.
    auto s = static_cast<std::size_t>(scale);
    if (s > 0) {
        // Pads so that at least one digit stands before the point: "5" with scale 2 becomes "005"
        // and then "0.05".
        if (digits.size() < s + 1) digits.insert(0, s + 1 - digits.size(), '0');
        digits.insert(digits.size() - s, 1, '.');
    }
    return negative ? "-" + digits : digits;
}

std::string magnitude_digits(std::int64_t v, bool& negative) {
    negative = v < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude
    // 9223372036854775808 does not fit the signed type.
    std::uint64_t u = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    return std::to_string(u);
}

Status text_value(std::string text, std::uint64_t row, json::Value& out) {
    // The limit is inclusive, and for decimals it counts the sign, the point and the padding
    // zeros.
    if (text.size() > kParquetTextLimit)
        return invalid_data("Parquet row " + row_text(row) + " cell exceeds " + std::to_string(kParquetTextLimit) +
                            " bytes");
    out = json::Value(std::move(text));
    return {};
}

Status float_value(double d, std::uint64_t row, json::Value& out) {
    auto text = json::format_double(d, json::ExponentSign::always);
    // The optional is tested before it is dereferenced below; a value without a text form gets the
    // same error as an infinity or NaN.
    if (!std::isfinite(d) || !text) return invalid_data(non_finite_parquet(row));
    out = json::Value::number_text(std::move(*text));
    return {};
}

// A big-endian two's complement integer of any length as a decimal text.
Status big_decimal(std::string_view bytes, std::int32_t scale, std::uint64_t row, json::Value& out) {
    // Empty input counts as non-negative and comes out as zero. The trimming below drops a leading
    // byte only if the next one shows the same sign: FF FE shrinks to FE, while FF 7F (-129) stays
    // whole.
    bool negative = !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80);
    // Sign-extension bytes carry no digits.
    const char fill = negative ? '\xFF' : '\0';
    while (bytes.size() > 1 && bytes[0] == fill && ((bytes[1] & 0x80) != 0) == negative) bytes.remove_prefix(1);
    // A magnitude of b bits has at least floor((b - 1) * log10(2)) + 1 digits.
    if (bytes.size() > 1 && static_cast<double>(bytes.size() - 1) * 8 * 0.30102999566 > kParquetTextLimit + 16.0)
        return invalid_data("Parquet row " + row_text(row) + " cell exceeds " + std::to_string(kParquetTextLimit) +
                            " bytes");
    // GMP memory is released by hand. The size check above returns before this point, so it leaves
    // nothing to clear.
    mpz_t v;
    mpz_init(v);
    // Most significant byte first, in words of one byte with no unused bits; the result is always
    // read as unsigned.
    mpz_import(v, bytes.size(), 1, 1, 1, 0, bytes.data());
    if (negative) {
        mpz_t base;
        mpz_init(base);
        // Sets the single bit that makes 2^(8n). For the byte FE this is 256, and 256 - 254 gives
        // the magnitude 2; the minus sign is added later as text.
        mpz_setbit(base, bytes.size() * 8);
        mpz_sub(v, base, v);  // magnitude = 2^(8n) - unsigned
        mpz_clear(base);
    }
    // mpz_sizeinbase can be one too high, and the extra two bytes leave room for a sign and the
    // terminator. The string is then cut to its real length, or stray NUL characters would end up
    // in the JSON.
    std::string digits(mpz_sizeinbase(v, 10) + 2, '\0');
    mpz_get_str(digits.data(), 10, v);
    digits.resize(std::strlen(digits.c_str()));
    mpz_clear(v);
    return text_value(decimal_text(negative, std::move(digits), scale), row, out);
}

// Lets a switch case store its value and report success in one statement.
Status put(json::Value& out, json::Value value) {
    out = std::move(value);
    return {};
}

double half_to_double(std::uint16_t h) {
    int exponent = (h >> 10) & 0x1F;
    int mantissa = h & 0x3FF;
    // Exponent 0 means a subnormal without the implied leading bit; other exponents add it as
    // 1024. 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1. Exponent 31 must be filtered out by
    // the caller, since it would come out as an ordinary number here.
    double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa + 1024, exponent - 25);
    return (h & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

std::string invalid_logical_value(std::uint64_t row) {
    return "Parquet row " + row_text(row) + " contains an invalid logical value";
}

std::string non_finite_parquet(std::uint64_t row) {
    return "Parquet row " + row_text(row) + " contains a non-finite floating-point value";
}

Status validate_parquet_field(const parquet::Field& f) {
    // With nested and repeated fields refused, each column has one cell per row, which next()
    // depends on.
    if (f.is_group || f.repetition == parquet::Repetition::repeated)
        return field_error(f, "uses an unsupported nested type");
    const Annotation& a = f.annotation;
    if ((a.kind == AK::time || a.kind == AK::timestamp) && a.unit == TimeUnit::nanos)
        return field_error(f, "uses unsupported nanosecond time precision");
    // Bytes need an annotation that says how to read them; without one they are refused and not
    // taken for text.
    if (f.type == PhysicalType::byte_array &&
        !(a.kind == AK::string || a.kind == AK::enumeration || a.kind == AK::decimal || a.kind == AK::json))
        return field_error(f, "uses unsupported binary data");
    if (f.type == PhysicalType::fixed_len_byte_array && !(a.kind == AK::decimal || a.kind == AK::float16))
        return field_error(f, "uses unsupported binary data");
    return {};
}

Status convert_value(const ParquetColumn& c, const parquet::Cell& cell, std::uint64_t row, json::Value& out) {
    // Tested before the kind, so an absent cell is null even in an undecodable column.
    if (!cell.present) {
        out = json::Value();
        return {};
    }
    std::string_view b = cell.bytes;
    switch (c.kind) {
        case ParquetKind::boolean:
            return put(out, json::Value(b[0] != 0));
        case ParquetKind::int32: {
            auto v = load<std::int32_t>(b);
            if (c.bit_width > 0 && c.bit_width < 32) {
                // Sign-extends from the declared width. At 8 bits, 0xFF moves up by 24 and back
                // down to give -1. The left shift is done unsigned so that it cannot overflow.
                int shift = 32 - c.bit_width;
                v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift) >> shift;
            }
            return put(out, json::Value(static_cast<std::int64_t>(v)));
        }
        case ParquetKind::uint32: {
            auto v = load<std::uint32_t>(b);
            // Clears the bits above the declared width: at 8 bits, 300 becomes 44. Width 32 is
            // left out because shifting a 32-bit value by 32 is undefined.
            if (c.bit_width < 32) v &= (std::uint32_t{1} << c.bit_width) - 1;
            return put(out, json::Value(static_cast<std::uint64_t>(v)));
        }
        case ParquetKind::int64:
            return put(out, json::Value(load<std::int64_t>(b)));
        case ParquetKind::uint64:
            return put(out, json::Value(load<std::uint64_t>(b)));
        case ParquetKind::float32:
            return float_value(static_cast<double>(load<float>(b)), row, out);
        case ParquetKind::float64:
            return float_value(load<double>(b), row, out);
        case ParquetKind::float16: {
            auto h = load<std::uint16_t>(b);
            // Infinities and NaN have to be caught on the raw bits, as half_to_double() would turn
            // them into finite numbers that float_value() accepts.
            if (((h >> 10) & 0x1F) == 0x1F) return invalid_data(non_finite_parquet(row));
            return float_value(half_to_double(h), row, out);
        }
        case ParquetKind::decimal_int32:
        case ParquetKind::decimal_int64:
        case ParquetKind::decimal_bytes: {
            if (c.scale < 0) return invalid_data(invalid_logical_value(row));
            if (c.kind == ParquetKind::decimal_bytes) return big_decimal(b, c.scale, row, out);
            std::int64_t v = c.kind == ParquetKind::decimal_int32 ? load<std::int32_t>(b) : load<std::int64_t>(b);
            bool negative = false;
            std::string digits = magnitude_digits(v, negative);
            return text_value(decimal_text(negative, std::move(digits), c.scale), row, out);
        }
        case ParquetKind::text:
            // Text that is not UTF-8 has no JSON string.
            if (!utf8::is_valid(b)) return invalid_data("invalid Parquet row " + row_text(row));
            return text_value(std::string(b), row, out);
        case ParquetKind::date: {
            std::string text;
            if (!append_date(text, load<std::int32_t>(b))) return invalid_data(invalid_logical_value(row));
            return put(out, json::Value(std::move(text)));
        }
        case ParquetKind::time_millis: {
            // Read as unsigned, a negative time becomes a very large one, so a single comparison
            // covers both ends. The last valid value is 23:59:59.999.
            auto t = load<std::uint32_t>(b);
            if (t > 86399999u) return invalid_data(invalid_logical_value(row));
            std::string text;
            append_time(text, t, 1000, 3);
            return put(out, json::Value(std::move(text)));
        }
        case ParquetKind::time_micros: {
            // The same unsigned check, with the last microsecond of the day as the bound.
            auto t = load<std::uint64_t>(b);
            if (t > 86399999999ull) return invalid_data(invalid_logical_value(row));
            std::string text;
            append_time(text, t, 1000000, 6);
            return put(out, json::Value(std::move(text)));
        }
        case ParquetKind::timestamp_millis:
        case ParquetKind::timestamp_micros:
        case ParquetKind::int96: {
            std::int64_t value;
            if (c.kind == ParquetKind::int96) {
                // An int96 value holds the nanoseconds of the day in its first 8 bytes and the
                // Julian day number in the last 4.
                auto nanos = load<std::int64_t>(b);
                auto julian = load<std::int32_t>(b.substr(8));
                // 2440588 is the Julian day of 1970-01-01. Day 2440589 with 1500000000 ns gives
                // 86401500 ms, or 1970-01-02 00:00:01.500; anything finer than a millisecond is
                // dropped.
                value = (static_cast<std::int64_t>(julian) - 2440588) * 86400000 + nanos / 1000000;
            } else {
                value = load<std::int64_t>(b);
            }
            bool micros = c.kind == ParquetKind::timestamp_micros;
            std::string text;
            // The longest form takes 36 characters, with a signed six-digit year and six fraction
            // digits, so the string does not grow while it is built.
            text.reserve(40);
            if (!append_timestamp(text, value, micros ? 1000000 : 1000, micros ? 6 : 3))
                return invalid_data(invalid_logical_value(row));
            return put(out, json::Value(std::move(text)));
        }
        case ParquetKind::undecodable:
            break;
    }
    return invalid_data("invalid Parquet row " + row_text(row));
}

Result<json::Value> parquet_value(const ParquetColumn& column, const parquet::Cell& cell, std::uint64_t row) {
    json::Value out;
    TRY(convert_value(column, cell, row, out));
    return out;
}

Result<ParquetRows> ParquetRows::open(const fs::Path& path) {
    auto fd = fs::open_read(path);
    if (!fd.ok()) return invalid_data("cannot open Parquet source");
    auto file = parquet::File::open(std::move(fd).value());
    if (!file.ok()) return invalid_data("cannot read Parquet source");
    ParquetRows rows;
    rows.file_ = std::make_unique<parquet::File>(std::move(file).value());
    const parquet::FileMetaData& meta = rows.file_->metadata();
    // The size is compared as unsigned, so a negative one in the metadata also exceeds the budget.
    // A group of exactly the budget is accepted.
    for (const parquet::RowGroup& g : meta.row_groups)
        if (static_cast<std::uint64_t>(g.total_byte_size) > kParquetRowGroupBudget)
            return invalid_data("Parquet row group exceeds the " + std::to_string(kParquetRowGroupBudget) +
                                "-byte decode budget");
    for (const parquet::Field& f : rows.file_->fields()) {
        TRY(validate_parquet_field(f));
        rows.columns_.push_back(resolve(f));
        rows.headers_.push_back(f.name);
    }
    rows.by_name_.resize(rows.columns_.size());
    for (std::size_t i = 0; i < rows.by_name_.size(); ++i) rows.by_name_[i] = i;
    // Sorts column indexes and leaves the columns in file order: headers c, a, b give by_name_ 1,
    // 2, 0. Being stable, it keeps columns of the same name in file order.
    std::stable_sort(rows.by_name_.begin(), rows.by_name_.end(),
                     [&](std::size_t a, std::size_t b) { return rows.headers_[a] < rows.headers_[b]; });
    // Equal names are neighbours after the sort. The lowest repeating column is kept: for a, b, b,
    // a the pairs give 3 and 2, so repeated_at_ is 2. A repeat is only noted here; next() reports
    // it, so a file without rows still opens.
    for (std::size_t k = 1; k < rows.by_name_.size(); ++k) {
        std::size_t a = rows.by_name_[k - 1], b = rows.by_name_[k];
        if (rows.headers_[a] == rows.headers_[b]) {
            std::size_t later = std::max(a, b);
            if (!rows.repeated_at_ || later < *rows.repeated_at_) rows.repeated_at_ = later;
        }
    }
    rows.slot_of_.resize(rows.columns_.size());
    for (std::size_t k = 0; k < rows.by_name_.size(); ++k) {
        // The inverse of by_name_: for c, a, b the slots are 2, 0, 1, which lets next() place a
        // cell without looking up its name.
        rows.slot_of_[rows.by_name_[k]] = k;
        rows.blank_members_.push_back(json::Member{rows.headers_[rows.by_name_[k]], json::Value()});
    }
    return rows;
}

Status ParquetRows::start_group(std::size_t group) {
    readers_.clear();  // before the budget they hold against goes
    // The budget lives on the heap, so the address given to the readers stays valid when the
    // ParquetRows object is moved.
    budget_ = std::make_unique<parquet::DecodeBudget>(kParquetRowGroupBudget);
    readers_.reserve(columns_.size());
    for (const ParquetColumn& c : columns_) {
        auto reader = file_->column(group, c.field, *budget_);
        if (!reader.ok()) return invalid_data("cannot decode Parquet rows");
        readers_.push_back(std::move(reader).value());
    }
    group_rows_left_ = file_->metadata().row_groups[group].num_rows;
    return {};
}

Status ParquetRows::start_iteration() {
    // Every chunk must be readable before any row is: a dry set-up per group.
    const auto& groups = file_->metadata().row_groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // A fresh budget for each group matches start_group(), so a group is tried under the same
        // allowance it will be read with.
        parquet::DecodeBudget budget(kParquetRowGroupBudget);
        for (const ParquetColumn& c : columns_)
            if (!file_->column(g, c.field, budget).ok()) return invalid_data("cannot decode Parquet rows");
    }
    return {};
}

Result<bool> ParquetRows::next(json::Value& row) {
    const auto& groups = file_->metadata().row_groups;
    if (!started_) TRY(start_iteration());
    // A loop, because a row group may have no rows. With groups of 0 and 3 rows, the first call
    // opens group 0, finds nothing left and moves on to group 1.
    while (group_rows_left_ <= 0) {
        // On the first pass started_ is still false, so group_ stays at 0 and the first group is
        // not skipped.
        if (started_) ++group_;
        started_ = true;
        if (group_ >= groups.size()) {
            readers_.clear();
            return false;
        }
        TRY(start_group(group_));
    }
    --group_rows_left_;
    // Counts from 1 across all row groups, so the row in an error message is its place in the
    // file.
    ++row_;
    // Members are laid out in name order first, then filled column by column.
    json::Object object;
    auto& members = object.members();
    // Copying the template resets every value to null and keeps the names sorted, as slot_of_
    // expects.
    members = blank_members_;
    parquet::Cell cell;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!readers_[i].next(cell).ok()) return invalid_data("invalid Parquet row " + row_text(row_));
        TRY(convert_value(columns_[i], cell, row_, members[slot_of_[i]].value));
        // Tested after the cell is converted, so a bad value in this column or an earlier one is
        // reported before the repeated name.
        if (repeated_at_ && i == *repeated_at_) return invalid_data("Parquet row contains duplicate fields");
    }
    row = json::Value(std::move(object));
    return true;
}

}  // namespace vostrel_core::prepare
