// JPEG through libjpeg: errors and corrupt-data warnings jump back here
// instead of printing or exiting.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/image/codecs.hpp"
#include "platform/image/ops.hpp"

namespace vostrel_core::image::detail {

namespace {

// Each scan of a multi-scan file is a pass over every block it covers, and
// a scan that refines nothing costs a dozen bytes: the scan count, not the
// file size, has to bound the work. libjpeg's progressive scripts have 6 to
// 18 scans; hand-made ones stay far below this.
constexpr int kMaxScans = 100;

struct JpegErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer casts back to us
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool memory;
};

[[noreturn]] void fail_jump(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    int code = cinfo->err->msg_code;
    err->memory = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
    std::longjmp(err->jump, 1);
}

// libjpeg calls this before it reads on, so a scan past the limit is
// refused before its data is decoded.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxScans) return;
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", kMaxScans);
    err->memory = false;
    std::longjmp(err->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_jump(cinfo); }

// Level -1 is a warning. Those about damaged or missing image data
// (truncation among them) fail the decode; libjpeg would fill in grey.
// Odd metadata and stray bytes between markers leave the pixels intact.
void on_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level >= 0) return;
    switch (cinfo->err->msg_code) {
        case JWRN_ADOBE_XFORM:
        case JWRN_JFIF_MAJOR:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_BOGUS_ICC:
            return;
        default:
            fail_jump(cinfo);
    }
}

void on_output_message(j_common_ptr) {}

class JpegDecoder final : public Decoder {
public:
    explicit JpegDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = on_error_exit;
        err_.pub.emit_message = on_emit_message;
        err_.pub.output_message = on_output_message;
        progress_.progress_monitor = on_progress;
    }
    ~JpegDecoder() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    Status read_header() {
        if (!guarded_header()) return failure();
        switch (cinfo_.jpeg_color_space) {
            case JCS_GRAYSCALE:
                cinfo_.out_color_space = JCS_GRAYSCALE;
                info_.layout = Layout::Grey;
                break;
            case JCS_YCbCr:
            case JCS_RGB:
                cinfo_.out_color_space = JCS_RGB;
                info_.layout = Layout::Rgb;
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                cinfo_.out_color_space = JCS_CMYK;
                info_.layout = Layout::Rgb;
                cmyk_ = true;
                break;
            default:
                return Error::msg("unsupported JPEG color space");
        }
        info_.width = cinfo_.image_width;
        info_.height = cinfo_.image_height;
        info_.sample_bytes = 1;
        return {};
    }

    Result<Image> decode(std::uint64_t allocation_limit) override {
        TRY(start(allocation_limit));
        Image image{info_, std::vector<std::uint8_t>(info_.buffer_bytes())};
        std::vector<std::uint8_t> scratch(cmyk_ ? std::size_t{info_.width} * 4 : 0);
        const std::size_t stride = std::size_t{info_.width} * info_.channels();
        // Rows land in place, or in the scratch row and then in place as RGB.
        auto emit = [&](std::uint32_t y) {
            if (cmyk_) cmyk_row_to_rgb(scratch.data(), image.pixels.data() + y * stride);
        };
        if (!guarded_rows(cmyk_ ? scratch.data() : image.pixels.data(), cmyk_ ? 0 : stride, emit)) return failure();
        return image;
    }

    Result<GreyImage> decode_grey(std::uint64_t allocation_limit) override {
        // The limit is what may be held beside a full pixel buffer; the grey
        // image takes that buffer's place, and the rest of it is libjpeg's.
        const std::uint64_t grey_bytes = std::uint64_t{info_.width} * info_.height;
        std::uint64_t limit = 0;
        if (__builtin_add_overflow(allocation_limit, info_.buffer_bytes() - grey_bytes, &limit)) limit = UINT64_MAX;
        TRY(start(limit));
        GreyImage grey{info_.width, info_.height, std::vector<std::uint8_t>(std::size_t{info_.width} * info_.height)};
        std::vector<std::uint8_t> row(std::size_t{info_.width} * (cmyk_ ? 4 : info_.channels()));
        std::vector<std::uint8_t> rgb(cmyk_ ? std::size_t{info_.width} * 3 : 0);
        auto emit = [&](std::uint32_t y) {
            std::uint8_t* out = grey.pixels.data() + std::size_t{y} * info_.width;
            const std::uint8_t* samples = row.data();
            if (cmyk_) {
                cmyk_row_to_rgb(row.data(), rgb.data());
                samples = rgb.data();
            }
            grey_row(samples, info_.width, info_.layout, 1, SampleOrder::Native, out);
        };
        if (!guarded_rows(row.data(), 0, emit)) return failure();
        return grey;
    }

private:
    Status start(std::uint64_t allocation_limit) {
        limit_ = allocation_limit;
        const std::uint64_t coefficients = coefficient_bytes();
        if (coefficients > allocation_limit)
            return Error::marker(MemoryLimitError{})
                .context("JPEG needs " + std::to_string(coefficients) +
                         " bytes for its DCT coefficients, above the allocation limit of " +
                         std::to_string(allocation_limit) + " bytes");
        // libjpeg reads 0 as "unlimited".
        auto limit = std::max<std::uint64_t>(1, std::min<std::uint64_t>(allocation_limit, LONG_MAX));
        cinfo_.mem->max_memory_to_use = static_cast<long>(limit);
        if (!guarded_start()) return failure();
        if (cinfo_.output_width != info_.width || cinfo_.output_height != info_.height ||
            cinfo_.output_components != (cmyk_ ? 4 : info_.channels()))
            return Error::msg("JPEG decoder produced an unexpected layout");
        return {};
    }

    // A file of several scans, progressive or one component at a time, is
    // read into a buffer of every DCT coefficient before any row comes out:
    // 64 two-byte coefficients a block, whole sampling units per component.
    std::uint64_t coefficient_bytes() const {
        if (!cinfo_.progressive_mode && cinfo_.comps_in_scan >= cinfo_.num_components) return 0;
        std::uint64_t total = 0;
        for (int c = 0; c < cinfo_.num_components; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            auto round_up = [](std::uint64_t n, int unit) { return (n + unit - 1) / unit * unit; };
            total += round_up(comp.width_in_blocks, comp.h_samp_factor) *
                     round_up(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
        }
        return total;
    }

    bool guarded_header() {
        if (setjmp(err_.jump)) return false;
        created_ = true;  // destroying a half-created struct is safe
        jpeg_create_decompress(&cinfo_);
        cinfo_.progress = &progress_;
        jpeg_mem_src(&cinfo_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
        jpeg_read_header(&cinfo_, TRUE);
        return true;
    }

    bool guarded_start() {
        if (setjmp(err_.jump)) return false;
        jpeg_start_decompress(&cinfo_);
        return true;
    }

    // Row y goes to out + y * stride (stride 0: every row to out); emit(y)
    // follows each row.
    template <class Emit>
    bool guarded_rows(std::uint8_t* out, std::size_t stride, Emit& emit) {
        if (setjmp(err_.jump)) return false;
        while (cinfo_.output_scanline < cinfo_.output_height) {
            const std::uint32_t y = cinfo_.output_scanline;
            JSAMPROW row = out + std::size_t{y} * stride;
            if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
                err_.pub.msg_code = JWRN_JPEG_EOF;
                fail_jump(reinterpret_cast<j_common_ptr>(&cinfo_));
            }
            emit(y);
        }
        return true;
    }

    // Adobe writers store inverted CMYK; plain CMYK counts ink.
    void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out) const {
        bool inverted = cinfo_.saw_Adobe_marker;
        for (std::uint32_t x = 0; x < info_.width; ++x, in += 4, out += 3) {
            unsigned c = in[0], m = in[1], y = in[2], k = in[3];
            if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            out[0] = static_cast<std::uint8_t>(c * k / 255);
            out[1] = static_cast<std::uint8_t>(m * k / 255);
            out[2] = static_cast<std::uint8_t>(y * k / 255);
        }
    }

    Error failure() const {
        if (err_.memory)
            return Error::marker(MemoryLimitError{})
                .context(err_.message)
                .context("JPEG needs more working memory than the allocation limit of " + std::to_string(limit_) +
                         " bytes");
        return Error::msg(err_.message);
    }

    std::span<const std::uint8_t> bytes_;
    jpeg_decompress_struct cinfo_{};
    JpegErrorManager err_{};
    jpeg_progress_mgr progress_{};
    std::uint64_t limit_ = 0;
    bool created_ = false;
    bool cmyk_ = false;
};

}  // namespace

Result<std::unique_ptr<Decoder>> open_jpeg(std::span<const std::uint8_t> bytes) {
    auto decoder = std::make_unique<JpegDecoder>(bytes);
    TRY(decoder->read_header());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace vostrel_core::image::detail
