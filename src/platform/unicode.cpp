/*
 * Converts UTF-8 to ICU's UTF-16 strings, normalizes or case-folds there, and converts the result
 * back.
 */
#include "platform/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace vostrel_core::unicode {

namespace {

icu::UnicodeString from_utf8(std::string_view bytes) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string to_nfc(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without an instance there is nothing to normalize with, so the caller gets a copy of its
    // input.
    if (U_FAILURE(status)) return std::string(bytes);
    icu::UnicodeString text = from_utf8(bytes);
    icu::UnicodeString normalized = nfc->normalize(text, status);
    // The normalization data is built into the library; a failure leaves
    // the text as it is.
    return U_FAILURE(status) ? std::string(bytes) : to_utf8(normalized);
}

std::string fold_case_full(std::string_view bytes) {
    icu::UnicodeString text = from_utf8(bytes);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    return to_utf8(text);
}

}  // namespace vostrel_core::unicode
