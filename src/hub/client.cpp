/*
 * Talks to the Hugging Face Hub: it finds the endpoint and token in the environment, resolves a
 * revision to a commit, lists that commit's files page by page, and downloads a file into a
 * staging directory. The requests go through HfHubHttpClient::get, which attaches the token and
 * sanitizes failures. Bodies flow into a sink, either a bounded string that is then decoded as
 * JSON or a file that is hashed while it is written. Failure has two levels: get's own result
 * covers the request, and response.body covers the transfer, so callers must check both before
 * using what the sink holds.
 */
#include "hub/client.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "core/version.hpp"
#include "hub/redact.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/git_blob.hpp"
#include "platform/hash/sha256.hpp"
#include "platform/http/curl_library.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::hub {

namespace {

using Path = std::filesystem::path;

// The token file is the user's own; the bound only keeps memory in check.
constexpr std::uint64_t kMaxTokenFileBytes = 1 << 20;

// A value that is not valid UTF-8 counts as unset, so the caller moves on to its next choice. A
// variable set to nothing still comes back, as an empty string.
std::optional<std::string> unicode_variable(const Environment& env, const char* name) {
    auto value = env(name);
    if (value && !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

// Strips what editors and shells leave around a token: "abc\n" gives "abc", and text of white
// space alone gives no token.
std::optional<std::string> non_empty(std::string_view text) {
    std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The one candidate token file, named by the first variable that is set.
std::optional<Path> token_file(const Environment& env) {
    if (auto path = unicode_variable(env, "HF_TOKEN_PATH")) {
        // An empty HF_TOKEN_PATH ends the search with no file; the variables below are not tried.
        if (path->empty()) return std::nullopt;
        return Path(*path);
    }
    if (auto home = unicode_variable(env, "HF_HOME")) return Path(*home) / "token";
    if (auto cache = unicode_variable(env, "XDG_CACHE_HOME")) return Path(*cache) / "huggingface/token";
    // With HOME=/home/u the candidate is /home/u/.cache/huggingface/token.
    if (auto home = unicode_variable(env, "HOME")) return Path(*home) / ".cache/huggingface/token";
    return std::nullopt;
}

Result<std::optional<std::string>> discover_token(const Environment& env) {
    // HF_TOKEN decides alone once it is set: a blank value means no token, and the token file is
    // not read.
    if (auto token = unicode_variable(env, "HF_TOKEN")) return non_empty(*token);
    auto file = token_file(env);
    if (!file) return std::optional<std::string>();
    auto st = fs::stat(*file);
    // A missing file or one that is not regular just means no token. A regular file that cannot be
    // read is an error, so that a configured token is not silently ignored.
    if (!st.ok() || !fs::is_regular(*st)) return std::optional<std::string>();
    auto bytes = fs::load_bounded(*file, kMaxTokenFileBytes, {}, {});
    if (!bytes.ok()) {
        // Rebuilds the error from its errno or root message alone, leaving out the context added
        // on the way up.
        Error cause =
            bytes.error().os_errno() ? Error::os(bytes.error().os_errno()) : make_error(bytes.error().root_message());
        return std::move(cause).context("cannot read Hugging Face token file");
    }
    if (!utf8::is_valid(*bytes)) return Error::os(EILSEQ).context("cannot read Hugging Face token file");
    return non_empty(*bytes);
}

// Decides whether plain HTTP may be used for the endpoint. It compares text and does no name
// lookup.
bool is_loopback_host(std::string_view host) {
    // Nine is the length of "localhost", so other lengths skip the copy. The case is folded for
    // ASCII letters alone.
    if (host.size() == 9) {
        std::string lower(host);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "localhost") return true;
    }
    if (host == "[::1]") return true;
    // A dotted IPv4 address with first octet 127.
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3 && host.starts_with("127.");
}

Result<http::Url> parse_endpoint(std::string_view endpoint) {
    auto url = http::Url::parse(endpoint);
    if (!url.ok()) return make_error("HF_ENDPOINT must be a valid URL: " + url.error().render());
    return url;
}

// Splits owner/name at the first '/'.
Result<std::pair<std::string_view, std::string_view>> split_repo_id(std::string_view repo_id) {
    std::size_t slash = repo_id.find('/');
    if (slash == std::string_view::npos) return make_error("Hugging Face repository ID must be exactly owner/name");
    return std::pair{repo_id.substr(0, slash), repo_id.substr(slash + 1)};
}

// Reads members of one JSON object; `on_member` reads or skips each value.
template <class F>
Status read_members(json::Reader& r, std::string_view expected, F&& on_member) {
    // on_member is called after each key's colon and must consume that key's value. After the last
    // member it is called once more with an empty name, which is where required members are
    // checked.
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '{') return r.invalid_type(expected);
    TRY(r.enter());
    r.eat();
    // The lambda catches the early returns of TRY, so that leave() below still balances enter()
    // when a member fails.
    Status body = [&]() -> Status {
        bool first = true;
        std::string scratch;
        std::string_view key;
        while (TRY(r.next_key(first, scratch, key))) {
            std::string name(key);
            TRY(r.object_colon());
            TRY(on_member(name));
        }
        return on_member(std::string());  // the end: check required members
    }();
    r.leave();
    Status closing = r.end_object();
    // The member's error came first, so it is reported rather than the closing error it may have
    // caused.
    if (!body) return r.fix(std::move(body).error());
    return closing;
}

struct HubDatasetInfo {
    std::string sha;
};

// Reads the one needed member. Unknown members are skipped, so additions to the Hub's answer do no
// harm, while a repeated `sha` is refused because it would be unclear which value counts.
struct DatasetInfoCodec {
    static Status read(json::Reader& r, HubDatasetInfo& out) {
        bool seen = false;
        return read_members(r, "struct HubDatasetInfo", [&](const std::string& name) -> Status {
            if (name.empty()) return seen ? Status{} : Status(r.custom("missing field `sha`"));
            if (name != "sha") return r.skip_value();
            if (seen) return r.custom("duplicate field `sha`");
            seen = true;
            return json::Codec<std::string>::read(r, out.sha);
        });
    }
    static void write(json::Writer&, const HubDatasetInfo&) {}
};

struct HubTreeEntry {
    std::string oid;
    std::string path;
    // Optional because not every entry must carry a size; list_dataset_files insists on one for
    // entries of type "file".
    std::optional<std::uint64_t> size;
    std::string type;
};

struct TreeEntryCodec {
    static Status read(json::Reader& r, HubTreeEntry& out) {
        static constexpr std::string_view kNames[] = {"oid", "path", "size", "type"};
        bool seen[4] = {};
        return read_members(r, "struct HubTreeEntry", [&](const std::string& name) -> Status {
            if (name.empty()) {
                // These are positions in kNames: oid, path and type are required, and size, at
                // position 2, may be absent.
                for (std::size_t i : {0u, 1u, 3u})
                    if (!seen[i]) return r.custom("missing field `" + std::string(kNames[i]) + "`");
                return {};
            }
            // The position found in kNames also selects the slot in seen and the case in the
            // switch, so the three must change together. A position of 4 means an unknown name.
            std::size_t index = 0;
            while (index < 4 && kNames[index] != name) ++index;
            if (index == 4) return r.skip_value();
            if (seen[index]) return r.custom("duplicate field `" + name + "`");
            seen[index] = true;
            switch (index) {
                case 0:
                    return json::Codec<std::string>::read(r, out.oid);
                case 1:
                    return json::Codec<std::string>::read(r, out.path);
                case 2:
                    return json::Codec<std::optional<std::uint64_t>>::read(r, out.size);
                default:
                    return json::Codec<std::string>::read(r, out.type);
            }
        });
    }
    static void write(json::Writer&, const HubTreeEntry&) {}
};

using TreePageCodec = json::ListOf<TreeEntryCodec>;

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a file's bytes have the Hub object id they were planned with, known
// as they go by. A 64-digit id is the SHA-256 of the content. A 40-digit id
// is a Git blob id: of the content for a file kept in Git, or of the Git LFS
// pointer Git keeps in its place, which the content's SHA-256 and size fix.
class ObjectIdCheck {
public:
    // A Git blob hash begins with a header that states the length, so the planned size has to be
    // known before the first byte.
    ObjectIdCheck(std::string_view oid, std::uint64_t size) : oid_(oid), size_(size) {
        if (oid.size() != 64) blob_.emplace(size);
    }
    void update(std::string_view bytes) {
        sha256_.update(bytes);
        if (blob_) blob_->update(bytes);
    }
    // Finalizes the hashers, so it is to be called once, after the last byte. The size used is the
    // planned one, which the caller must already have compared with the bytes received.
    bool matches() {
        const std::string content_sha256 = sha256_.finalize_hex();
        if (!blob_) return content_sha256 == oid_;
        if (blob_->finalize_hex() == oid_) return true;
        // The pointer must match Git LFS byte for byte, final newline included, since one
        // differing byte changes its blob id. For 5 bytes of content the last line is "size 5".
        const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + content_sha256 +
                                    "\nsize " + std::to_string(size_) + "\n";
        // The blob header here states the length of the pointer text, not that of the content.
        git_blob::Hasher pointer_blob(pointer.size());
        pointer_blob.update(pointer);
        return pointer_blob.finalize_hex() == oid_;
    }

private:
    std::string oid_;
    std::uint64_t size_;
    sha256::Hasher sha256_;
    std::optional<git_blob::Hasher> blob_;
};

// Writes the body into a new file in the staging directory, at most
// `size` + 1 bytes, hashing what it keeps, and remembers which step failed.
class StagedFileSink final : public http::BodySink {
public:
    // The directory is held by reference, so the caller's handle must outlive the sink; the name
    // is copied.
    StagedFileSink(const fs::DirHandle& dir, std::string_view name, std::uint64_t size, std::string_view oid)
        : dir_(dir), name_(name), size_(size), object_id_(oid, size) {}

    // Called once the head is in, so an empty body still creates the file.
    Status begin(const http::ResponseHead&) override {
        // The file must be new, so a name already present in staging fails instead of being
        // overwritten.
        auto fd = dir_.create_new(name_, 0666);
        if (!fd.ok())
            return raise("cannot create staged Hugging Face file: " + os_error_description(fd.error().os_errno()));
        fd_ = std::move(fd).value();
        // write() computes size_ + 1, which would wrap to 0 for this one value.
        if (size_ == UINT64_MAX) return raise("planned Hugging Face file size overflow");
        return {};
    }
    Result<bool> write(std::string_view bytes) override {
        // Keeping one byte beyond the plan is enough to prove that the body is too long. With a
        // size of 10 and 8 bytes written, room is 3: a chunk of 5 is cut to 3, the count becomes
        // 11 and the result is false. The count stays at or below size_ + 1, so the subtraction
        // cannot wrap.
        const std::uint64_t room = size_ + 1 - count_;
        std::string_view kept = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room)));
        if (Status written = fs::write_all(fd_, kept); !written.ok())
            return raise("cannot stage Hugging Face file: " + written.error().render());
        // Hashing follows the write and covers the kept bytes, so the hash describes what is in
        // the file.
        object_id_.update(kept);
        count_ += kept.size();
        return count_ <= size_;
    }

    // True when the body's failure is the sink's own.
    bool raised() const { return raised_; }
    std::uint64_t count() const { return count_; }
    fs::Fd& fd() { return fd_; }
    ObjectIdCheck& object_id() { return object_id_; }

private:
    const fs::DirHandle& dir_;
    std::string name_;
    std::uint64_t size_;
    ObjectIdCheck object_id_;
    fs::Fd fd_;
    std::uint64_t count_ = 0;
    bool raised_ = false;

    // Marks the failure as the sink's own, so that download_dataset_file returns its message
    // without a second prefix.
    Error raise(std::string message) {
        raised_ = true;
        return make_error(std::move(message));
    }
};

}  // namespace

// These two versions know no token of their own; HfHubHttpClient's passes its token along as well.
Error HfHubMetadataClient::sanitized(std::string_view context, const Error& failure) const {
    return sanitized_hub_error(context, failure.links().back().message);
}

Error HfHubDownloadClient::sanitized(std::string_view context, const Error& failure) const {
    return sanitized_hub_error(context, failure.links().back().message);
}

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate the pointer
        // from getenv. Unset and empty stay distinct.
        return std::string(value);
    };
}

http::ClientOptions hub_client_options() {
    http::ClientOptions options;
    options.floor = hub_speed_floor();
    options.low_speed_seconds = 0;  // the floor cuts a stall too, and names the host
    return options;
}

Result<HfHubHttpClient> HfHubHttpClient::from_environment(const Environment& env, http::ClientOptions options) {
    // The default applies when the variable is unset or not valid UTF-8. An empty value is kept
    // and goes to the URL parser.
    std::string endpoint = unicode_variable(env, "HF_ENDPOINT").value_or(std::string(kDefaultEndpoint));
    std::optional<std::string> token = TRY(discover_token(env));
    if (token) remember_configured_token(*token);
    // The URL parser is libcurl's: a failure to load it is not the endpoint's.
    TRY(http::load_curl());
    http::Url url = TRY(parse_endpoint(endpoint));
    // Credentials in the URL would travel in requests and show in messages.
    if (url.has_user_info()) return make_error("HF_ENDPOINT must not carry user information");
    if (url.scheme() != "https") {
        auto host = url.host();
        if (url.scheme() != "http" || !host || !is_loopback_host(*host) || token)
            return make_error("HF_ENDPOINT must use HTTPS; unauthenticated loopback HTTP is allowed for testing");
    }
    options.user_agent = std::string("vostrel-core/") + core::kToolVersion;
    http::Client agent = TRY(http::Client::create(std::move(options)));
    return HfHubHttpClient(std::move(endpoint), std::move(token), std::move(agent));
}

Result<http::Url> HfHubHttpClient::request_url(
    std::span<const std::string_view> segments,
    std::span<const std::pair<std::string_view, std::string_view>> query) const {
    // The endpoint is parsed afresh for each request because the segments and query are appended
    // to the URL in place.
    http::Url url = TRY(parse_endpoint(endpoint_));
    if (!url.host()) return make_error("HF_ENDPOINT cannot be used as a base URL");
    TRY(url.append_path_segments(segments));
    TRY(url.append_query(query));
    return url;
}

Error HfHubHttpClient::sanitized(std::string_view context, std::string_view failure_text) const {
    // Without a token an empty view is passed.
    return sanitized_hub_error(context, failure_text, token_ ? std::string_view(*token_) : std::string_view());
}

Error HfHubHttpClient::sanitized(std::string_view context, const Error& failure) const {
    return sanitized(context, failure.links().back().message);
}

Result<http::Response> HfHubHttpClient::get(const std::string& url, http::BodySink& sink,
                                            std::uint64_t max_received_bytes, std::uint64_t expected_bytes) const {
    http::Request request{url, {}, {}, max_received_bytes, expected_bytes};
    if (token_) {
        // The token becomes part of a header line, so it is checked before it is placed there. The
        // error describes the problem without quoting the value.
        if (!http::is_header_text(*token_))
            return sanitized("Hugging Face Hub request failed", "access token cannot form an HTTP header value");
        request.credentials.push_back(http::Header{"Authorization", "Bearer " + *token_});
    }
    auto response = agent_.get(request, sink);
    // Success here does not mean that the body arrived whole; that is reported in response.body.
    if (!response.ok()) return sanitized("Hugging Face Hub request failed", response.error().render());
    return response;
}

Error HfHubHttpClient::body_failure(std::string_view decode, const Error& failure) const {
    // A transfer that was too slow says nothing about the content, so it is reported as a failed
    // request and not as a decoding problem.
    if (failure.is<http::TransferTooSlowError>()) return sanitized("Hugging Face Hub request failed", failure.render());
    return sanitized(decode, failure.render());
}

// Splits the header at commas into links and each link at semicolons into parameters. Given <A>;
// rel="prev", <B>; rel="next" it skips the first and returns B. No value means that this was the
// last page.
Result<std::optional<std::string>> next_page_link(std::string_view header) {
    if (!http::is_header_text(header)) return make_error("Hugging Face pagination link must be valid text");
    std::size_t start = 0;
    for (;;) {
        std::size_t end = header.find(',', start);
        std::string_view part =
            header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::size_t semi = part.find(';');
        // With no semicolon the whole part becomes the target and the loop below does not run, so
        // a link without parameters is passed over.
        std::string_view target = trim_spaces(part.substr(0, semi));
        bool next = false;
        while (semi != std::string_view::npos && !next) {
            std::size_t after = part.find(';', semi + 1);
            std::string_view piece =
                part.substr(semi + 1, after == std::string_view::npos ? std::string_view::npos : after - semi - 1);
            next = trim_spaces(piece) == "rel=\"next\"";
            semi = after;
        }
        if (next) {
            // The length test comes first because front() and back() need a non-empty view, and
            // removing both brackets needs two characters.
            if (target.size() < 2 || target.front() != '<' || target.back() != '>')
                return make_error("Hugging Face pagination link is malformed");
            std::string_view inner = target.substr(1, target.size() - 2);
            auto url = http::Url::parse(inner);
            if (!url.ok())
                return make_error("Hugging Face pagination link is not a valid URL: " + url.error().render());
            return std::optional<std::string>(std::string(inner));
        }
        if (end == std::string_view::npos) return std::optional<std::string>();
        start = end + 1;
    }
}

Result<std::string> HfHubHttpClient::resolve_dataset_revision(std::string_view repo_id, std::string_view revision) {
    auto [owner, name] = TRY(split_repo_id(repo_id));
    const std::string_view segments[] = {"api", "datasets", owner, name, "revision", revision};
    http::Url url = TRY(request_url(segments));
    // Two bounds apply: this one limits the decoded text held in memory, and the one given to get
    // limits the bytes received, since a compressed body can grow a great deal.
    http::StringBodySink body(kMaxDecodedHubJsonBytes);
    http::Response response = TRY(get(url.text(), body, kMaxHubJsonBytes, kMaxHubJsonBytes));
    constexpr std::string_view kDecode = "cannot decode Hugging Face dataset metadata";
    // Tested before decoding, so a body cut short is reported as a transfer failure and not as
    // broken JSON.
    if (!response.body.ok()) return body_failure(kDecode, response.body.error());
    auto info = json::decode<HubDatasetInfo, DatasetInfoCodec>(body.body());
    if (!info.ok()) return sanitized(kDecode, info.error().render());
    return std::move(info->sha);
}

Result<std::vector<HfImportFile>> HfHubHttpClient::list_dataset_files(std::string_view repo_id,
                                                                      std::string_view commit) {
    // Kept for comparison with each page's URL, since page links come from the server.
    http::Url origin = TRY(parse_endpoint(endpoint_));
    auto [owner, name] = TRY(split_repo_id(repo_id));
    const std::string_view segments[] = {"api", "datasets", owner, name, "tree", commit};
    const std::string limit = std::to_string(kTreePageEntries);
    const std::pair<std::string_view, std::string_view> query[] = {{"recursive", "true"}, {"limit", limit}};
    std::optional<std::string> page_url = TRY(request_url(segments, query)).text();

    std::vector<HfImportFile> files;
    std::uint64_t entries = 0;
    std::set<std::string> visited;
    while (page_url) {
        auto page = http::Url::parse(*page_url);
        if (!page.ok()) return make_error("Hugging Face tree URL is invalid: " + page.error().render());
        // Must come before the request: get attaches the token whatever the host, so following a
        // link to another origin would hand the token over.
        if (!page->same_origin(origin)) return make_error("Hugging Face pagination link changed origin");
        // A page that links back to an earlier one would otherwise keep the loop going until the
        // page limit.
        if (!visited.insert(*page_url).second)
            return make_error("Hugging Face pagination link repeats an earlier page");
        // The current page is already in the set, so exactly kMaxTreePages pages can be fetched
        // and the next one is refused.
        if (visited.size() > kMaxTreePages)
            return make_error("Hugging Face dataset tree exceeds " + std::to_string(kMaxTreePages) + " pages");

        http::StringBodySink body(kMaxDecodedHubJsonBytes);
        http::Response response = TRY(get(*page_url, body, kMaxHubJsonBytes, kMaxHubJsonBytes));
        std::optional<std::string> next;
        if (const std::string* link = response.head.find("Link")) next = TRY(next_page_link(*link));

        constexpr std::string_view kDecode = "cannot decode Hugging Face dataset tree";
        if (!response.body.ok()) return body_failure(kDecode, response.body.error());
        auto decoded = json::decode<std::vector<HubTreeEntry>, TreePageCodec>(body.body());
        if (!decoded.ok()) return sanitized(kDecode, decoded.error().render());
        // Directories count as well as files, so the limit covers everything the server lists and
        // is applied before the page's files are added.
        entries += decoded->size();
        if (entries > kMaxTreeEntries)
            return make_error("Hugging Face dataset tree exceeds " + std::to_string(kMaxTreeEntries) + " entries");
        for (HubTreeEntry& entry : *decoded) {
            // Other entries, such as directories, are dropped; staged_parent creates directories
            // from the file paths.
            if (entry.type != "file") continue;
            if (!entry.size) return make_error("Hugging Face file tree entry did not include a size");
            files.push_back(TRY(HfImportFile::create(std::move(entry.path), *entry.size, std::move(entry.oid))));
        }
        // Without a next link this is empty and the loop ends.
        page_url = std::move(next);
    }
    return files;
}

Status HfHubHttpClient::download_dataset_file(std::string_view repo_id, std::string_view commit, std::string_view path,
                                              std::uint64_t size, std::string_view oid, const fs::DirHandle& dir,
                                              std::string_view name) {
    auto [owner, repo_name] = TRY(split_repo_id(repo_id));
    std::vector<std::string_view> segments = {"datasets", owner, repo_name, "resolve", commit};
    // The path is split so that each of its pieces becomes a URL segment of its own.
    for (std::string_view piece : repository_path_pieces(path)) segments.push_back(piece);
    http::Url url = TRY(request_url(segments));
    StagedFileSink sink(dir, name, size, oid);
    // The received bytes are left unbounded because the sink stops at one byte past the planned
    // size.
    http::Response response = TRY(get(url.text(), sink, UINT64_MAX, size));
    if (!response.body.ok()) {
        // The sink's own errors already say what failed; the others get the staging prefix below.
        if (sink.raised()) return std::move(response.body).error();
        return make_error("cannot stage Hugging Face file: " + response.body.error().render());
    }
    // The length is settled before the object id, because the id check builds on the planned size
    // and because a wrong length deserves its own message.
    if (sink.count() > size) return make_error("downloaded Hugging Face file exceeded its planned size");
    if (sink.count() < size) return make_error("downloaded Hugging Face file was shorter than its planned size");
    if (!sink.object_id().matches())
        return make_error("downloaded Hugging Face file does not match its planned object ID");
    // Flushed while the descriptor is still open; the result of close is returned too, since a
    // file system may report a write error that late. When a check above fails, the file stays in
    // staging for the caller to discard.
    TRY(fs::fsync(sink.fd()));
    return sink.fd().close();
}

}  // namespace vostrel_core::hub
