#include "prepare/prepare_source.hpp"

#include <algorithm>
#include <memory>

#include "platform/utf8.hpp"
#include "prepare/tabular_inspect.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {
namespace {

std::string_view extension_of(PrepareSourceFormat format) {
    switch (format) {
        case PrepareSourceFormat::csv: return "csv";
        case PrepareSourceFormat::parquet: return "parquet";
        case PrepareSourceFormat::jsonl: return "jsonl";
    }
    return {};
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string directory_identity(const std::vector<ResolvedSourceFile>& files) {
    std::string payload;
    for (const ResolvedSourceFile& f : files) {
        put_u64(payload, f.relative_path.size());
        payload += f.relative_path;
        put_u64(payload, f.size);
        put_u64(payload, f.content_id.size());
        payload += f.content_id;
    }
    return core::blake3_content_id(core::kPrepareDirectorySource, payload);
}

// Selected by the include patterns when there are any, else by extension;
// then dropped by a matching ignore pattern.
bool selected(const glob::GlobSet& includes, const glob::GlobSet& ignores, PrepareSourceFormat format,
              const std::string& relative) {
    bool chosen = includes.empty() ? matches_path(format, fs::Path(relative)) : includes.matches(relative);
    return chosen && !ignores.matches(relative);
}

struct DirectoryWalk {
    const glob::GlobSet& includes;
    const glob::GlobSet& ignores;
    PrepareSourceFormat format;
    std::vector<ResolvedSourceFile> files;
    std::uint64_t total = 0;

    Error walk_error(const fs::Path& path, const Error& e) {
        return invalid_data("cannot walk local preparation source directory: " + path.native() + ": " +
                            os_error_description(e.os_errno()));
    }

    Status walk(const fs::Path& dir, const std::string& prefix) {
        auto reader = fs::DirReader::open(dir);
        if (!reader.ok()) return walk_error(dir, reader.error());
        for (;;) {
            auto next = reader->next();
            if (!next.ok()) return walk_error(dir, next.error());
            if (!*next) return {};
            const fs::DirEntry& entry = **next;
            fs::Path path = dir / entry.name;
            std::string relative = prefix + entry.name;
            if (!utf8::is_valid(relative)) return invalid_data("local preparation paths must contain valid UTF-8");
            auto st = fs::lstat(path);
            if (!st.ok()) return walk_error(path, st.error());
            switch (fs::file_type(*st)) {
                case fs::FileType::symlink:
                    return invalid_data("local preparation path " + utf8::quote(relative) +
                                        " must not be a symbolic link");
                case fs::FileType::directory:
                    TRY(walk(path, relative + "/"));
                    continue;
                case fs::FileType::other:
                    continue;
                case fs::FileType::regular:
                    break;
            }
            if (!selected(includes, ignores, format, relative)) continue;
            if (!matches_path(format, fs::Path(relative)))
                return invalid_data("selected local file " + utf8::quote(relative) +
                                    " does not match the recipe source format");
            if (files.size() == kMaxDirectoryFiles)
                return invalid_data("local preparation source exceeds " + std::to_string(kMaxDirectoryFiles) +
                                    " selected files");
            auto size = static_cast<std::uint64_t>(st->st_size);
            if (__builtin_add_overflow(total, size, &total))
                return invalid_data("local preparation source byte count overflow");
            if (total > kMaxDirectoryBytes)
                return invalid_data("local preparation source exceeds " + std::to_string(kMaxDirectoryBytes) +
                                    " selected bytes");
            std::string id = TRY(hash_file(path, core::kPrepareDirectoryFile));
            files.push_back(ResolvedSourceFile{path, std::move(id), std::move(relative), size});
        }
    }
};

}  // namespace

bool matches_path(PrepareSourceFormat format, const fs::Path& path) {
    auto ext = lowered_extension(path.filename());
    return ext && *ext == extension_of(format);
}

Result<glob::GlobSet> build_glob_set(const std::vector<std::string>& patterns, std::string_view label) {
    glob::GlobSet set;
    for (const std::string& p : patterns) {
        if (p.empty()) return invalid_data("preparation " + std::string(label) + " glob must not be empty");
        auto compiled = glob::Pattern::compile(p);
        if (!compiled.ok()) return invalid_data("invalid preparation " + std::string(label) + " glob");
        set.add(std::move(compiled).value());
    }
    return set;
}

Result<ResolvedPrepareSource> ResolvedPrepareSource::resolve(const fs::Path& path, PrepareSourceFormat format,
                                                             char delimiter, const std::vector<std::string>& includes,
                                                             const std::vector<std::string>& ignores) {
    if (path.filename().native() == "vostrel.hf-import.json")
        return make_error("Hugging Face import receipts are not supported as preparation sources yet");
    if (auto st = fs::stat(path); st.ok() && fs::is_directory(*st))
        return resolve_directory(path, format, delimiter, includes, ignores);
    if (!includes.empty() || !ignores.empty())
        return invalid_data("include and ignore selectors require a Hugging Face import receipt");
    struct stat own = TRY(fs::lstat(path));
    if (fs::file_type(own) == fs::FileType::symlink)
        return invalid_data("direct preparation source must not be a symbolic link");
    fs::Path canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve preparation source");
    struct stat st = TRY(fs::stat(canonical));
    if (!fs::is_regular(st)) return invalid_data("preparation source must be a regular file");
    if (!matches_path(format, canonical))
        return invalid_data("preparation source extension does not match the recipe format");
    std::string id = TRY(hash_file(canonical, core::kPrepareSourceFile));
    struct stat after = TRY(fs::stat(canonical));
    std::string name = canonical.filename().native();
    if (!utf8::is_valid(name)) name = "source";
    ResolvedPrepareSource out;
    out.content_id = id;
    out.files.push_back(ResolvedSourceFile{canonical, std::move(id), std::move(name),
                                           static_cast<std::uint64_t>(after.st_size)});
    out.root = std::move(canonical);
    out.format = format;
    out.delimiter = delimiter;
    return out;
}

Result<ResolvedPrepareSource> ResolvedPrepareSource::resolve_directory(const fs::Path& path,
                                                                       PrepareSourceFormat format, char delimiter,
                                                                       const std::vector<std::string>& includes,
                                                                       const std::vector<std::string>& ignores) {
    struct stat own = TRY(fs::lstat(path));
    if (fs::file_type(own) == fs::FileType::symlink)
        return invalid_data("local preparation source directory must not be a symbolic link");
    fs::Path root = TRY_CTX(fs::canonicalize(path), "cannot resolve local preparation source directory");
    glob::GlobSet include_set = TRY(build_glob_set(includes, "include"));
    glob::GlobSet ignore_set = TRY(build_glob_set(ignores, "ignore"));
    DirectoryWalk walk{include_set, ignore_set, format, {}, 0};
    TRY(walk.walk(root, ""));
    if (walk.files.empty()) return invalid_data("local preparation source selection contains no matching files");
    std::sort(walk.files.begin(), walk.files.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    ResolvedPrepareSource out;
    out.content_id = directory_identity(walk.files);
    out.files = std::move(walk.files);
    out.root = std::move(root);
    out.kind = SourceKind::directory;
    out.includes = includes;
    out.ignores = ignores;
    out.format = format;
    out.delimiter = delimiter;
    return out;
}

Status ResolvedPrepareSource::verify_unchanged(const ResolvedPrepareSource& source) {
    if (source.kind == SourceKind::direct) {
        auto id = hash_file(source.files.front().path, core::kPrepareSourceFile);
        if (!id.ok() || *id != source.content_id) return invalid_data("direct preparation source changed content");
        return {};
    }
    ResolvedPrepareSource again =
        TRY(resolve_directory(source.root, source.format, source.delimiter, source.includes, source.ignores));
    if (again.content_id != source.content_id)
        return invalid_data("local preparation source directory changed content or membership");
    return {};
}

Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind) {
    const std::string prefix(kind.prefix);
    // Non-blocking, so a FIFO is refused as not regular instead of stalling.
    fs::Fd fd = TRY_CTX(fs::open_read(path, {.no_follow = true, .non_blocking = true}), "cannot open " + prefix);
    struct stat st = TRY(fs::fstat(fd));
    if (!fs::is_regular(st)) return invalid_data(prefix + " source must be a regular file");
    core::ContentIdHasher hasher(kind);
    constexpr std::size_t kChunk = 1048576;
    auto buffer = std::make_unique<char[]>(kChunk);
    for (;;) {
        std::size_t n = TRY(fs::read_some(fd, buffer.get(), kChunk));
        if (n == 0) break;
        hasher.update(std::string_view(buffer.get(), n));
    }
    return hasher.content_id();
}

}  // namespace vostrel_core::prepare
