/*
 * Wraps libcurl's URL handle in a value type and builds the escaped text that goes into it.
 * Url::parse is the way in: it loads the libcurl table, and every later method fetches that same
 * table through loaded_curl(), which aborts if the load failed. Reads go through part(), which
 * copies curl's string and frees it, while the two append methods encode their input here and
 * write it back with url_set. A moved-from Url holds a null handle, which the destructor and the
 * assignments test for.
 */
#include "platform/http/url.hpp"

#include "platform/http/curl_library.hpp"

#include <cstddef>
#include <iterator>

namespace vostrel_core::http {

namespace {

CURLU* handle_of(void* h) { return static_cast<CURLU*>(h); }

// Spelled as ASCII ranges, so the result doesn't depend on the locale and bytes of 0x80 and above
// are always escaped.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The high four bits come first: '/' is 0x2F, so it becomes "%2F". The unsigned parameter keeps
// both table indexes within 0 to 15.
void append_percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

#if LIBCURL_VERSION_NUM >= 0x075000
const char* url_strerror(CURLUcode code) { return loaded_curl().url_strerror(code); }
#else
// libcurl before 7.80 (the oldest systems the wheel is for) has no
// curl_url_strerror: its texts for the codes those releases have.
const char* url_strerror(CURLUcode code) {
    // The position in the table is the numeric code, so the order must stay: code 3 gives
    // "Malformed input to a URL function". Codes past the end get the fallback text.
    static constexpr const char* kTexts[] = {
        "No error",
        "An invalid CURLU pointer was passed as argument",
        "An invalid 'part' argument was passed as argument",
        "Malformed input to a URL function",
        "Port number was not a decimal number between 0 and 65535",
        "Unsupported URL scheme",
        "URL decode error, most likely because of rubbish in the input",
        "A memory function failed",
        "Credentials was passed in the URL when prohibited",
        "An unknown part ID was passed to a URL API function",
        "No scheme part in the URL",
        "No user part in the URL",
        "No password part in the URL",
        "No options part in the URL",
        "No host part in the URL",
        "No port part in the URL",
        "No query part in the URL",
        "No fragment part in the URL",
    };
    auto index = static_cast<std::size_t>(code);
    return index < std::size(kTexts) ? kTexts[index] : "CURLUcode unknown";
}
#endif

Error url_error(CURLUcode code) { return make_error(url_strerror(code)); }

}  // namespace

std::string encode_path_segment(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (unsigned char c : piece) {
        if (is_unreserved(c))
            out += static_cast<char>(c);
        else
            append_percent(out, c);
    }
    return out;
}

// Differs from encode_path_segment in three characters: a space becomes '+', '*' stays and '~'
// becomes "%7E".
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == ' ')
            out += '+';
        else if (c != '~' && (is_unreserved(c) || c == '*'))
            out += static_cast<char>(c);
        else
            append_percent(out, c);
    }
    return out;
}

Result<Url> Url::parse(std::string_view text) {
    const CurlEntryPoints& curl = *TRY(load_curl());
    CURLU* h = curl.url();
    if (!h) return make_error("out of memory");
    // Takes ownership before anything else can fail, so each return below frees the handle.
    Url url(h);
    const std::string owned(text);
    if (owned.size() != text.size()) return make_error("URL contains a NUL byte");
    CURLUcode rc = curl.url_set(h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return url_error(rc);
    return url;
}

Url::Url(const Url& other) : handle_(other.handle_ ? loaded_curl().url_dup(handle_of(other.handle_)) : nullptr) {}

Url& Url::operator=(const Url& other) {
    // The temporary holds the duplicate, and the move assignment frees the old handle before
    // taking over the new one.
    if (this != &other) *this = Url(other);
    return *this;
}

Url& Url::operator=(Url&& other) noexcept {
    if (this != &other) {
        if (handle_) loaded_curl().url_cleanup(handle_of(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Url::~Url() {
    if (handle_) loaded_curl().url_cleanup(handle_of(handle_));
}

// A missing part and a failed read both come back as nullopt. The string belongs to curl's
// allocator, so it is copied and then released with curl's own free.
std::optional<std::string> Url::part(int which, unsigned flags) const {
    char* value = nullptr;
    if (loaded_curl().url_get(handle_of(handle_), static_cast<CURLUPart>(which), &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    loaded_curl().free(value);
    return out;
}

std::string Url::text() const { return part(CURLUPART_URL).value_or(""); }
std::string Url::scheme() const { return part(CURLUPART_SCHEME).value_or(""); }
std::optional<std::string> Url::host() const { return part(CURLUPART_HOST); }

std::optional<std::uint32_t> Url::port() const {
    auto text = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!text) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : *text) {
        // The bound is tested before the next digit is added, so the value can't pass 655359 and
        // the arithmetic never wraps.
        if (c < '0' || c > '9' || value > 65535) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

bool Url::has_user_info() const {
    return part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value() ||
           part(CURLUPART_OPTIONS).has_value();
}

bool Url::same_origin(const Url& other) const {
    return scheme() == other.scheme() && host() == other.host() && port() == other.port();
}

// With the path "/v1/" and the piece "a b", the slash is dropped and the result is "/v1/a%20b".
// The URL is written only after the loop, so a refused piece leaves it unchanged.
Status Url::append_path_segments(std::span<const std::string_view> pieces) {
    std::string path = part(CURLUPART_PATH).value_or("/");
    if (!path.empty() && path.back() == '/') path.pop_back();
    for (std::string_view piece : pieces) {
        if (piece == "." || piece == "..") return make_error("URL path segment must not be \".\" or \"..\"");
        path += '/';
        path += encode_path_segment(piece);
    }
    // Reached when the path was "/" and there are no pieces.
    if (path.empty()) path = "/";
    // Set as a reference against the URL itself: setting the path part
    // alone would rewrite the escapes in lower case.
    if (auto query = part(CURLUPART_QUERY)) path += "?" + *query;
    CURLUcode rc = loaded_curl().url_set(handle_of(handle_), CURLUPART_URL, path.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return url_error(rc);
    return {};
}

Status Url::append_query(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [name, value] : pairs) {
        std::string pair = form_encode(name) + "=" + form_encode(value);
        // curl puts in the '&' between pairs. The pair is already encoded, so curl isn't asked to
        // encode it again. A failure here leaves the earlier pairs in the URL.
        CURLUcode rc = loaded_curl().url_set(handle_of(handle_), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY);
        if (rc != CURLUE_OK) return url_error(rc);
    }
    return {};
}

}  // namespace vostrel_core::http
