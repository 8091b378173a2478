// PNG through libpng with counted allocations; errors jump back here instead
// of printing or aborting.
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "platform/image/codecs.hpp"

namespace vostrel_core::image::detail {

namespace {

// Room in front of each block for its size, keeping malloc's alignment.
constexpr std::size_t kBlockHeader = 16;
// The largest dimension the format allows; no tighter limit of our own.
constexpr png_uint_32 kMaxDimension = 0x7fffffff;

// One decode's shared state: libpng hands its address back to the error, memory and read callbacks
// below. It must therefore stay at one address for as long as the png struct exists.
struct PngState {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
    std::uint64_t live = 0;   // bytes libpng holds now
    std::uint64_t limit = 0;  // most bytes it may hold
    bool refused = false;     // an allocation hit the limit
    // Valid only while the guarded_ function that last called setjmp is still running, so libpng
    // calls that can raise an error belong inside those functions.
    std::jmp_buf jump;
    char message[256] = {};
};

PngState* state_of(png_const_structrp png) { return static_cast<PngState*>(png_get_error_ptr(png)); }

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
    auto* st = static_cast<PngState*>(png_get_mem_ptr(png));
    std::uint64_t total = std::uint64_t{size} + kBlockHeader;
    // The first test catches wrapping when the header is added; the second keeps the subtraction
    // from wrapping once decode() has set a limit below live. With limit 100 and live 60, a total
    // of 40 passes and 41 is refused.
    if (total < size || st->live > st->limit || total > st->limit - st->live) {
        st->refused = true;
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    // A plain malloc failure leaves refused unset, so failure() reports it as an ordinary error
    // and not as a memory limit.
    if (!block) return nullptr;
    std::memcpy(block, &total, sizeof total);
    // The header counts too: a request for 1000 bytes adds 1016, and counted_free subtracts the
    // same stored total.
    st->live += total;
    return block + kBlockHeader;
}

void counted_free(png_structp png, png_voidp ptr) {
    if (!ptr) return;
    auto* st = static_cast<PngState*>(png_get_mem_ptr(png));
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    std::uint64_t total;
    std::memcpy(&total, block, sizeof total);
    st->live -= total;
    std::free(block);
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    // The message is copied before the jump because libpng may have built it in a stack buffer
    // that the jump discards.
    auto* st = state_of(png);
    std::snprintf(st->message, sizeof st->message, "%s", message ? message : "PNG decoding failed");
    std::longjmp(st->jump, 1);
}

// Warnings are dropped and decoding goes on.
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, std::size_t length) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    // offset never passes the end, so the subtraction cannot wrap. A short read has to raise an
    // error, since libpng takes the whole length as delivered.
    if (st->bytes.size() - st->offset < length) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, st->bytes.data() + st->offset, length);
    st->offset += length;
}

class PngDecoder final : public Decoder {
public:
    PngDecoder(std::span<const std::uint8_t> bytes, std::uint64_t header_limit) {
        state_.bytes = bytes;
        state_.limit = header_limit;
        header_limit_ = header_limit;
    }
    ~PngDecoder() override {
        // Also cleans up after a header that failed halfway. libpng calls counted_free from here,
        // which still needs state_; members are destroyed only after this body.
        if (png_) png_destroy_read_struct(&png_, info_ptr_ ? &info_ptr_ : nullptr, nullptr);
    }

    Status read_header() {
        if (!guarded_header()) return failure();
        // Read after png_read_update_info, so this is the expanded colour type: a palette image
        // already shows up as RGB or RGBA.
        switch (png_get_color_type(png_, info_ptr_)) {
            case PNG_COLOR_TYPE_GRAY:
                info_.layout = Layout::Grey;
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                info_.layout = Layout::GreyAlpha;
                break;
            case PNG_COLOR_TYPE_RGB:
                info_.layout = Layout::Rgb;
                break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                info_.layout = Layout::Rgba;
                break;
            default:
                return Error::msg("PNG decoder produced an unexpected layout");
        }
        info_.width = png_get_image_width(png_, info_ptr_);
        info_.height = png_get_image_height(png_, info_ptr_);
        info_.sample_bytes = png_get_bit_depth(png_, info_ptr_) == 16 ? 2 : 1;
        // guarded_rows steps through the buffer by this same product, so a differing row size
        // would make libpng write outside its row.
        if (png_get_rowbytes(png_, info_ptr_) != std::uint64_t{info_.width} * info_.bytes_per_pixel())
            return Error::msg("PNG decoder produced an unexpected layout");
        return {};
    }

    Result<Image> decode(std::uint64_t allocation_limit) override {
        // live keeps what the header phase still holds, so those bytes count against the new limit
        // as well.
        state_.limit = allocation_limit;
        state_.refused = false;
        // Allocated outside guarded_rows, so that a longjmp never skips the vector's destructor.
        Image image{info_, std::vector<std::uint8_t>(info_.buffer_bytes())};
        if (!guarded_rows(image.pixels.data())) return failure();
        return image;
    }

    Result<GreyImage> decode_grey(std::uint64_t allocation_limit) override {
        // The direct path walks the file bytes itself and leaves libpng's read position alone, so
        // the fallback can still read the rows after a nullopt.
        if (auto grey = png_grey_direct(state_.bytes, info_, allocation_limit)) return std::move(*grey);
        return Decoder::decode_grey(allocation_limit);
    }

private:
    bool guarded_header() {
        if (setjmp(state_.jump)) return false;
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning, &state_, counted_malloc,
                                        counted_free);
        if (!png_) {
            // on_error need not have run when creation returns null, so the message is set by
            // hand.
            std::snprintf(state_.message, sizeof state_.message, "cannot create PNG decoder");
            return false;
        }
        info_ptr_ = png_create_info_struct(png_);
        if (!info_ptr_) png_error(png_, "cannot create PNG information");
        png_set_read_fn(png_, &state_, read_bytes);
        png_set_user_limits(png_, kMaxDimension, kMaxDimension);
        png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(header_limit_));
        // Only the pixels are used, so every ancillary chunk but tRNS (text,
        // ICC profiles, unknown ones) is passed over with its CRC checked,
        // never inflated or kept: the work stays bounded by the file size.
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        // Reads up to the first IDAT; the limits and chunk handling above must be in place before
        // this.
        png_read_info(png_, info_ptr_);
        // Palettes, transparency chunks and depths below 8 become full samples.
        png_set_expand(png_);
        // PNG stores 16-bit samples big-endian, while to_grey8 reads them in native order.
        if (png_get_bit_depth(png_, info_ptr_) == 16 && std::endian::native == std::endian::little) png_set_swap(png_);
        passes_ = png_set_interlace_handling(png_);
        // From here on the getters describe the transformed rows, which read_header relies on.
        png_read_update_info(png_, info_ptr_);
        return true;
    }

    bool guarded_rows(std::uint8_t* out) {
        if (setjmp(state_.jump)) return false;
        std::size_t stride = std::size_t{info_.width} * info_.bytes_per_pixel();
        // An interlaced image takes seven passes over the same buffer, each filling in more
        // pixels, so rows must keep their contents between passes.
        for (int pass = 0; pass < passes_; ++pass)
            for (std::uint32_t y = 0; y < info_.height; ++y) png_read_row(png_, out + y * stride, nullptr);
        // Reads on to IEND, so a file cut after its pixel data still fails.
        png_read_end(png_, nullptr);
        return true;
    }

    Error failure() const {
        // A refused allocation takes precedence over the message text, so callers can tell a
        // memory limit from a damaged file.
        if (state_.refused) return Error::marker(MemoryLimitError{}).context(state_.message);
        return Error::msg(state_.message);
    }

    PngState state_;
    std::uint64_t header_limit_ = 0;
    png_structp png_ = nullptr;
    png_infop info_ptr_ = nullptr;
    int passes_ = 1;
};

}  // namespace

Result<std::unique_ptr<Decoder>> open_png(std::span<const std::uint8_t> bytes, std::uint64_t header_limit) {
    auto decoder = std::make_unique<PngDecoder>(bytes, header_limit);
    // On failure the unique_ptr destroys the decoder, which releases whatever libpng had
    // allocated.
    TRY(decoder->read_header());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace vostrel_core::image::detail
