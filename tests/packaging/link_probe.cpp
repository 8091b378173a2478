// Calls into every linked library so that the packaging test sees how each
// one is carried, before the code that needs it exists; libcurl as the HTTP
// client loads it. Prints "ok" and exits 0 when every call works.
#include <brotli/decode.h>
#include <gmp.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <png.h>
#include <re2/re2.h>
#include <snappy.h>
#include <unicode/ubrk.h>
#include <unicode/ucol.h>
#include <unicode/uchar.h>
#include <webp/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/http/curl_library.hpp"

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

namespace {

// Failures are counted instead of ending the run, so one run can name several broken libraries.
int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "link probe: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const std::string text(4096, 'v');

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // SHA-256 gives 256 bits, hence a length of 32 bytes.
    expect(EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) == 1 && digest_len == 32,
           "libcrypto sha256");

    jpeg_decompress_struct jpeg{};
    jpeg_error_mgr jpeg_err{};
    // The error manager must be set before the create call, which reports through it. There is no
    // expect here: the standard handler exits the process with a failure status on a fatal error.
    jpeg.err = jpeg_std_error(&jpeg_err);
    jpeg_create_decompress(&jpeg);
    jpeg_destroy_decompress(&jpeg);
    expect(png_access_version_number() > 0, "libpng");
    expect(WebPGetDecoderVersion() > 0, "libwebp");

    expect(RE2::FullMatch("vostrel-42", "[a-z]+-(\\d+)"), "re2");

    // Break rules and collation come from the ICU data library: these fail
    // when it is not carried.
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* words = ubrk_open(UBRK_WORD, "en", nullptr, 0, &status);
    expect(U_SUCCESS(status), "icu word break data");
    if (words) ubrk_close(words);
    // ICU functions return at once when the status already holds an error, so without this reset a
    // word break failure would also be reported as a collation failure.
    status = U_ZERO_ERROR;
    UCollator* collator = ucol_open("de", &status);
    expect(U_SUCCESS(status), "icu collation data");
    if (collator) ucol_close(collator);
    expect(u_isalpha(0x00e9), "icu character properties");

    mpz_t big;
    mpz_init_set_str(big, "123456789012345678901234567890", 10);
    mpz_mul(big, big, big);
    // The number is about 1.23e29 and its square about 1.52e58, which has 59 decimal digits.
    expect(mpz_sizeinbase(big, 10) == 59, "gmp");
    mpz_clear(big);

    auto curl = vostrel_core::http::load_curl();
    expect(curl.ok(), "libcurl load");
    // The library's functions are reached through the loaded object, which exists only if loading
    // worked.
    if (curl.ok()) {
        expect((*curl)->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "libcurl init");
        const curl_version_info_data* curl_info = (*curl)->version_info(CURLVERSION_NOW);
        expect(curl_info && curl_info->ssl_version && std::strlen(curl_info->ssl_version) > 0, "libcurl tls");
        CURL* easy = (*curl)->easy_init();
        expect(easy != nullptr, "libcurl handle");
        if (easy) (*curl)->easy_cleanup(easy);
    }

    std::string packed(compressBound(text.size()), '\0');
    // Holds the buffer's capacity on entry; compress replaces it with the compressed size.
    uLongf packed_len = packed.size();
    expect(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(text.data()),
                    text.size()) == Z_OK,
           "zlib");
    expect(BrotliDecoderVersion() > 0, "brotli");
    // Sized by the library's own worst-case bound, so a failure cannot come from too small a
    // buffer.
    std::string lz4_out(LZ4_compressBound(text.size()), '\0');
    expect(LZ4_compress_default(text.data(), lz4_out.data(), text.size(), lz4_out.size()) > 0, "lz4");
    std::string zstd_out(ZSTD_compressBound(text.size()), '\0');
    expect(!ZSTD_isError(ZSTD_compress(zstd_out.data(), zstd_out.size(), text.data(), text.size(), 1)), "zstd");
    std::string snappy_out;
    snappy::Compress(text.data(), text.size(), &snappy_out);
    std::string snappy_back;
    // Snappy is checked by a round trip; the text must come back unchanged.
    expect(snappy::Uncompress(snappy_out.data(), snappy_out.size(), &snappy_back) && snappy_back == text, "snappy");

    if (failures != 0) return 1;
    std::puts("ok");
    return 0;
}
