/*
 * Decodes Thrift compact protocol values from a byte buffer, moving one shared position forward as
 * it goes. Each read checks the bytes left first and reports a shortage through past_end. Integers
 * build on varint and zigzag, while field and list decode the headers that tell the caller what
 * comes next. Values nobody wants go through skip, which must consume exactly what a real read
 * would, or later fields would be misread.
 */
#include "platform/parquet/thrift.hpp"

#include <cstring>

namespace vostrel_core::parquet {

namespace {
// Bounds the recursion between skip and skip_element, which deeply nested containers could
// otherwise drive until the stack runs out.
constexpr int kMaxDepth = 32;
}

// Sets truncated_ as well as returning the error, which keeps running out of bytes apart from
// malformed data.
Error CompactReader::past_end() {
    truncated_ = true;
    return make_error("Thrift data ends early");
}

Status CompactReader::enter() {
    if (++depth_ > kMaxDepth) return make_error("Thrift structures nest too deeply");
    return {};
}

Result<std::uint64_t> CompactReader::varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (pos_ >= data_.size()) return past_end();
        auto byte = static_cast<std::uint8_t>(data_[pos_++]);
        // Nine bytes supply 63 bits, so the tenth may add only bit 63: 0x01 is accepted, 0x02
        // would need bit 64.
        if (shift == 63 && (byte & 0x7E)) return make_error("Thrift varint overflows 64 bits");
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
    return make_error("Thrift varint is too long");
}

Result<std::int64_t> CompactReader::zigzag() {
    std::uint64_t u = TRY(varint());
    // The low bit is the sign: it becomes a mask of all zeros or all ones. For u = 3, 1 ^ -1 gives
    // -2; for u = 4 the result is 2.
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Result<std::int8_t> CompactReader::i8() {
    if (pos_ >= data_.size()) return past_end();
    return static_cast<std::int8_t>(data_[pos_++]);
}

Result<std::int32_t> CompactReader::i32() {
    std::int64_t v = TRY(zigzag());
    if (v < INT32_MIN || v > INT32_MAX) return make_error("Thrift i32 out of range");
    return static_cast<std::int32_t>(v);
}

Result<double> CompactReader::dbl() {
    if (remaining() < 8) return past_end();
    double d;
    std::memcpy(&d, data_.data() + pos_, 8);
    pos_ += 8;
    return d;
}

Result<std::string_view> CompactReader::binary() {
    std::uint64_t n = TRY(varint());
    // Compared with the bytes left and not by adding to pos_, since a huge length could wrap the
    // sum.
    if (n > remaining()) return past_end();
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
}

Result<FieldHeader> CompactReader::field() {
    if (pos_ >= data_.size()) return past_end();
    auto b = static_cast<std::uint8_t>(data_[pos_++]);
    if (b == 0) return FieldHeader{};
    auto type = static_cast<WireType>(b & 0x0F);
    if ((b & 0x0F) > 13) return make_error("unknown Thrift type code");
    std::int32_t delta = b >> 4;
    std::int32_t id;
    if (delta != 0) {
        // The high nibble is the step from the previous id: after id 3, byte 0x15 means id 4 with
        // type 5.
        id = last_id_ + delta;
    } else {
        std::int64_t long_id = TRY(zigzag());
        // Out-of-range ids are unknown fields, skipped by the caller.
        id = (long_id < INT16_MIN || long_id > INT16_MAX) ? INT32_MIN : static_cast<std::int32_t>(long_id);
    }
    // An out-of-range id is stored too, so a short delta after it also gives a negative id that
    // matches no known field.
    last_id_ = id;
    return FieldHeader{type, id};
}

Result<ListHeader> CompactReader::list() {
    if (pos_ >= data_.size()) return past_end();
    auto h = static_cast<std::uint8_t>(data_[pos_++]);
    std::uint64_t size = h >> 4;
    // A nibble of 15 means the real size follows as a varint; 0x35 is simply three elements of
    // type 5.
    if (size == 15) size = TRY(varint());
    auto element = static_cast<WireType>(h & 0x0F);
    // Every element takes at least one byte.
    if (size > remaining()) return past_end();
    return ListHeader{element, static_cast<std::uint32_t>(size)};
}

Result<bool> CompactReader::field_bool(WireType type) {
    if (type == WireType::bool_true) return true;
    if (type == WireType::bool_false) return false;
    return make_error("Thrift field is not a boolean");
}

Status CompactReader::skip_element(WireType type) {
    // Booleans inside containers take one byte each.
    if (type == WireType::bool_true || type == WireType::bool_false) {
        if (pos_ >= data_.size()) return past_end();
        ++pos_;
        return {};
    }
    // Stop is no element type; refusing it here ends the loop at once.
    if (type == WireType::stop) return make_error("unknown Thrift type code");
    return skip(type);
}

Status CompactReader::skip(WireType type) {
    switch (type) {
        case WireType::bool_true:
        case WireType::bool_false:
            return {};  // a field's value is its type; list elements are skipped by the list
        case WireType::i8:
            if (pos_ >= data_.size()) return past_end();
            ++pos_;
            return {};
        case WireType::i16:
        case WireType::i32:
        case WireType::i64:
            // Zigzag and range checks are left out because the value is dropped; the length is the
            // same.
            TRY(varint());
            return {};
        case WireType::dbl:
            TRY(dbl());
            return {};
        case WireType::binary:
            TRY(binary());
            return {};
        case WireType::uuid:
            if (remaining() < 16) return past_end();
            pos_ += 16;
            return {};
        case WireType::list:
        case WireType::set: {
            TRY(enter());
            ListHeader h = TRY(list());
            for (std::uint32_t i = 0; i < h.size; ++i) TRY(skip_element(h.element));
            --depth_;
            return {};
        }
        case WireType::map: {
            TRY(enter());
            std::uint64_t size = TRY(varint());
            if (size > 0) {
                // An entry takes at least two bytes, so this bounds the loop and also ensures the
                // type byte read next exists.
                if (size > remaining() / 2) return past_end();
                auto kv = static_cast<std::uint8_t>(data_[pos_++]);
                auto key = static_cast<WireType>(kv >> 4), value = static_cast<WireType>(kv & 0x0F);
                for (std::uint64_t i = 0; i < size; ++i) {
                    TRY(skip_element(key));
                    TRY(skip_element(value));
                }
            }
            --depth_;
            return {};
        }
        case WireType::structure:
            return read_struct([](const FieldHeader&) -> Result<bool> { return false; });
        case WireType::stop:
            break;
    }
    return make_error("unknown Thrift type code");
}

}  // namespace vostrel_core::parquet
