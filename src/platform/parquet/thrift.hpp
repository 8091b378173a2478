// Bounded decoder of the Thrift compact protocol: every length is checked
// against the bytes that remain and nesting is capped.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::parquet {

enum class WireType : std::uint8_t {
    stop = 0,
    bool_true = 1,
    bool_false = 2,
    i8 = 3,
    i16 = 4,
    i32 = 5,
    i64 = 6,
    dbl = 7,
    binary = 8,
    list = 9,
    set = 10,
    map = 11,
    structure = 12,
    uuid = 13,
};

struct FieldHeader {
    WireType type = WireType::stop;
    std::int32_t id = 0;
};

struct ListHeader {
    WireType element = WireType::stop;
    std::uint32_t size = 0;
};

class CompactReader {
public:
    explicit CompactReader(std::string_view bytes) : data_(bytes) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    // Set once a read ran past the end of the bytes.
    bool truncated() const { return truncated_; }

    Result<std::uint64_t> varint();
    Result<std::int64_t> zigzag();
    Result<std::int8_t> i8();
    Result<std::int32_t> i32();
    Result<std::int64_t> i64() { return zigzag(); }
    Result<double> dbl();
    Result<std::string_view> binary();

    // The next field of the current struct, or a stop header.
    Result<FieldHeader> field();
    Result<ListHeader> list();
    // A boolean field's value is its wire type.
    static Result<bool> field_bool(WireType type);

    // Calls on_field(header) for every field up to the struct's stop; a
    // handler returning false leaves the field to be skipped.
    template <class F>
    Status read_struct(F&& on_field);

    Status skip(WireType type);

private:
    Status enter();
    Status skip_element(WireType type);
    Error past_end();

    std::string_view data_;
    std::size_t pos_ = 0;
    std::int32_t last_id_ = 0;
    int depth_ = 0;
    bool truncated_ = false;
};

template <class F>
Status CompactReader::read_struct(F&& on_field) {
    TRY(enter());
    std::int32_t saved = last_id_;
    last_id_ = 0;
    for (;;) {
        FieldHeader h = TRY(field());
        if (h.type == WireType::stop) break;
        std::int32_t id = last_id_;
        bool handled = TRY(on_field(h));
        if (!handled) TRY(skip(h.type));
        last_id_ = id;
    }
    last_id_ = saved;
    --depth_;
    return {};
}

}  // namespace vostrel_core::parquet
