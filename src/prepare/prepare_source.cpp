/*
 * Turns a path into a sorted list of source files with one content identity, and can later check
 * that they are still the same. resolve takes one of three routes: a Hugging Face import receipt,
 * a directory, or a single regular file; the first two choose files by include and ignore
 * patterns. verify_unchanged then repeats the hashing that fits the source's kind, using the root,
 * patterns and format kept from resolving. Separate helpers derive a generated id for a row from
 * its file and ordinal and insert it into the row.
 */
#include "prepare/prepare_source.hpp"

#include <algorithm>
#include <memory>

#include "hub/documents.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8.hpp"
#include "prepare/tabular_inspect.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {
namespace {

// matches_path compares these with a lowered extension, so they must stay lower case.
std::string_view extension_of(PrepareSourceFormat format) {
    switch (format) {
        case PrepareSourceFormat::csv:
            return "csv";
        case PrepareSourceFormat::parquet:
            return "parquet";
        case PrepareSourceFormat::jsonl:
            return "jsonl";
    }
    return {};
}

// Appends eight bytes, lowest first, whatever the host byte order: 258 becomes 02 01 followed by
// six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Hashes path, size and content id of each file. The length before each text marks where it ends;
// without it, different splits of the same bytes could give one payload. The path "a.csv" goes in
// as the number 5 in eight bytes, then its five characters. The files must already be sorted,
// since their order changes the result.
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

// Collects the selected files below a root, depth first and in the order the directory reader
// yields them, so the caller must sort. It holds references to the glob sets, which must outlive
// it. files and total are shared by the recursive calls, so both limits apply to the whole tree.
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

    // prefix is the path of dir relative to the root, empty at the root and otherwise ending in a
    // slash: with "sub/", the entry a.csv becomes "sub/a.csv". An error at one entry ends the
    // whole walk.
    Status walk(const fs::Path& dir, const std::string& prefix) {
        auto reader = fs::DirReader::open(dir);
        if (!reader.ok()) return walk_error(dir, reader.error());
        for (;;) {
            auto next = reader->next();
            if (!next.ok()) return walk_error(dir, next.error());
            // An empty entry marks the end of this directory.
            if (!*next) return {};
            const fs::DirEntry& entry = **next;
            fs::Path path = dir / entry.name;
            std::string relative = prefix + entry.name;
            // Comes before the selection, so an undecodable name fails the walk even if no pattern
            // would choose it.
            if (!utf8::is_valid(relative)) return invalid_data("local preparation paths must contain valid UTF-8");
            // lstat reports a link itself; stat would show its target and the symlink case below
            // would not be reached.
            auto st = fs::lstat(path);
            if (!st.ok()) return walk_error(path, st.error());
            switch (fs::file_type(*st)) {
                case fs::FileType::symlink:
                    // Links are refused before the patterns are consulted, so an ignore pattern
                    // cannot exempt one.
                    return invalid_data("local preparation path " + utf8::quote(relative) +
                                        " must not be a symbolic link");
                case fs::FileType::directory:
                    // Patterns are tested on files alone, so a directory is entered even when an
                    // ignore pattern matches its own name.
                    TRY(walk(path, relative + "/"));
                    continue;
                // Sockets, FIFOs and devices are passed over without an error.
                case fs::FileType::other:
                    continue;
                case fs::FileType::regular:
                    break;
            }
            if (!selected(includes, ignores, format, relative)) continue;
            // Can fail only for files chosen by an include pattern, as the default selection
            // already goes by extension. Including "*.txt" in a csv recipe is thus an error, not a
            // silent skip.
            if (!matches_path(format, fs::Path(relative)))
                return invalid_data("selected local file " + utf8::quote(relative) +
                                    " does not match the recipe source format");
            // Tested before the file is added, so exactly kMaxDirectoryFiles files pass and the
            // next one fails.
            if (files.size() == kMaxDirectoryFiles)
                return invalid_data("local preparation source exceeds " + std::to_string(kMaxDirectoryFiles) +
                                    " selected files");
            auto size = static_cast<std::uint64_t>(st->st_size);
            // Overflow is tested first, because a wrapped sum could look small enough to pass the
            // limit below.
            if (__builtin_add_overflow(total, size, &total))
                return invalid_data("local preparation source byte count overflow");
            if (total > kMaxDirectoryBytes)
                return invalid_data("local preparation source exceeds " + std::to_string(kMaxDirectoryBytes) +
                                    " selected bytes");
            // Hashing waits until both limits have passed, so a file that would break them is not
            // read.
            std::string id = TRY(hash_file(path, core::kPrepareDirectoryFile));
            files.push_back(ResolvedSourceFile{path, std::move(id), std::move(relative), size});
        }
    }
};

// The receipt, or its refusal as data with only the outermost message.
Result<hub::HfImportReceipt> load_receipt_as_data(const fs::Path& path) {
    auto receipt = hub::load_hf_import_receipt(path);
    if (!receipt.ok()) return invalid_data(receipt.error().messages().front());
    return receipt;
}

Error import_path_error(const std::string& path, std::string_view what) {
    return invalid_data("imported preparation path " + utf8::quote(path) + " " + std::string(what));
}

// Walks the receipt path's components below the import directory, refusing
// links and non-directories on the way.
Result<fs::Path> walk_import_path(const fs::Path& directory, const std::string& relative) {
    fs::Path relative_path(relative);
    // A rooted path would not stay below the import directory when joined to it.
    if (relative_path.has_root_path()) return import_path_error(relative, "is not canonical");
    std::vector<fs::Path> components(relative_path.begin(), relative_path.end());
    fs::Path current = directory;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const fs::Path& c = components[i];
        // Refused before the component is joined or inspected, so "data/../rows.csv" stops at ".."
        // and does not climb back up.
        if (c.empty() || c == "." || c == "..") return import_path_error(relative, "is not canonical");
        current /= c;
        auto st = fs::lstat(current);
        if (!st.ok()) return invalid_data("cannot inspect imported preparation path " + utf8::quote(relative));
        // Tested at each level, because lstat on the full path would still follow links in the
        // parent components.
        if (fs::file_type(*st) == fs::FileType::symlink)
            return import_path_error(relative, "must not traverse a symbolic link");
        // Applies to the components before the last; verify_import_file later requires the last to
        // be a regular file.
        if (i + 1 < components.size() && !fs::is_directory(*st))
            return import_path_error(relative, "has a non-directory parent");
    }
    return current;
}

// Resolves the files listed in an import receipt. The list comes from the receipt and not from the
// directory, so other files lying beside it have no effect.
Result<ResolvedPrepareSource> resolve_import(const fs::Path& path, PrepareSourceFormat format, char delimiter,
                                             const std::vector<std::string>& includes,
                                             const std::vector<std::string>& ignores) {
    hub::HfImportReceipt receipt = TRY(load_receipt_as_data(path));
    glob::GlobSet include_set = TRY(build_glob_set(includes, "include"));
    glob::GlobSet ignore_set = TRY(build_glob_set(ignores, "ignore"));
    fs::Path canonical = TRY(fs::canonicalize(path));
    // The parent of a root directory is itself, which leaves no directory to look for the files
    // in.
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
        return make_error("Hugging Face import receipt has no parent");
    const fs::Path directory = canonical.parent_path();
    std::vector<ResolvedSourceFile> files;
    for (const hub::HfImportedFile& f : receipt.files) {
        if (!selected(include_set, ignore_set, format, f.path)) continue;
        if (!matches_path(format, fs::Path(f.path)))
            return invalid_data("selected import file " + utf8::quote(f.path) +
                                " does not match the recipe source format");
        fs::Path absolute = TRY(walk_import_path(directory, f.path));
        ResolvedSourceFile entry{std::move(absolute), f.content_id, f.path, f.size};
        TRY(verify_import_file(entry));
        files.push_back(std::move(entry));
    }
    if (files.empty()) return invalid_data("preparation import selection contains no files");
    // Gives the files an order that does not depend on their order in the receipt.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    ResolvedPrepareSource out;
    // The identity is that of the import, so it stays the same whichever of its files the patterns
    // select.
    out.content_id = receipt.import_id;
    out.files = std::move(files);
    // For an import, root is the receipt file, not its directory; verify_unchanged loads the
    // receipt from it again.
    out.root = std::move(canonical);
    out.kind = SourceKind::hub_import;
    out.format = format;
    out.delimiter = delimiter;
    // Reads the receipt and the selected files once more, so a change made while they were being
    // collected is noticed.
    TRY(ResolvedPrepareSource::verify_unchanged(out));
    return out;
}

}  // namespace

// Compares a file on disk with the size and content id recorded for it. The size comes first, so a
// file of another length is refused without reading it.
Status verify_import_file(const ResolvedSourceFile& file) {
    const std::string quoted = utf8::quote(file.relative_path);
    auto st = fs::lstat(file.path);
    if (!st.ok()) return invalid_data("cannot inspect imported preparation file " + quoted);
    if (!fs::is_regular(*st)) return invalid_data("imported preparation path " + quoted + " must be a regular file");
    if (static_cast<std::uint64_t>(st->st_size) != file.size)
        return invalid_data("imported preparation file " + quoted + " changed size");
    // Not following a link planted since the check above.
    fs::Fd fd = TRY(fs::open_read(file.path, {.no_follow = true, .non_blocking = true}));
    blake3::Hasher hasher;
    TRY(hash_stream(fd, hasher));
    // Plain BLAKE3 under the "file" prefix, the form of the receipt's ids, unlike hash_file, which
    // goes through ContentIdHasher.
    if (core::format_content_id("file", hasher.finalize()) != file.content_id)
        return invalid_data("imported preparation file " + quoted + " changed content");
    return {};
}

// Hashes the part shared by all rows of a file once. Together with of, the hashed text is a JSON
// array of content id, relative path and ordinal, so the row with ordinal 7 of a.csv ends in
// "a.csv",7].
SourceRowIdentity::SourceRowIdentity(const ResolvedSourceFile& file) : prefix_(core::kGeneratedSourceRow) {
    prefix_.update("[" + json::quoted(file.content_id) + "," + json::quoted(file.relative_path) + ",");
}

std::string SourceRowIdentity::of(std::uint64_t ordinal) const {
    // Works on a copy of the hasher, so prefix_ stays at the shared part and ordinals may be asked
    // for in any order.
    core::ContentIdHasher hasher = prefix_;
    hasher.update(std::to_string(ordinal) + "]");
    return hasher.content_id();
}

Error generated_field_present(std::string_view name, bool in_row) {
    return invalid_data(std::string(in_row ? "source row" : "source") + " already contains generated source id field " +
                        utf8::quote(name));
}

// Inserts the id at its place in name order: "b" goes between "a" and "c". The members must
// already be sorted, both for the binary search and because ExecutionCore writes them in insertion
// order.
Status add_generated_field(json::Value& row, const std::string& name, std::string identity) {
    auto& members = row.as_object().members();
    auto it = std::lower_bound(members.begin(), members.end(), name,
                               [](const json::Member& m, const std::string& n) { return m.key < n; });
    // An existing field of that name is refused, not overwritten.
    if (it != members.end() && it->key == name) return generated_field_present(name, true);
    members.insert(it, json::Member{name, json::Value(std::move(identity))});
    return {};
}

// A name for which no extension is found does not match.
bool matches_path(PrepareSourceFormat format, const fs::Path& path) {
    auto ext = lowered_extension(path.filename());
    return ext && *ext == extension_of(format);
}

// No patterns give an empty set, which selected reads as "choose by extension" for includes and as
// "ignore nothing" for ignores.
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

// Chooses the route by file name first, then by whether the path is a directory, and otherwise
// treats it as one direct file. The receipt name therefore wins before the file system is looked
// at.
Result<ResolvedPrepareSource> ResolvedPrepareSource::resolve(const fs::Path& path, PrepareSourceFormat format,
                                                             char delimiter, const std::vector<std::string>& includes,
                                                             const std::vector<std::string>& ignores) {
    if (path.filename().native() == hub::kReceiptFileName)
        return resolve_import(path, format, delimiter, includes, ignores);
    // stat follows links, so a link to a directory also goes to resolve_directory, which refuses
    // it. A failed stat falls through and the lstat below reports the error.
    if (auto st = fs::stat(path); st.ok() && fs::is_directory(*st))
        return resolve_directory(path, format, delimiter, includes, ignores);
    if (!includes.empty() || !ignores.empty())
        return invalid_data("include and ignore selectors require a Hugging Face import receipt");
    // Must precede canonicalize, which resolves the link and would hide it.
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
    // The name serves as the relative path, which is written into JSON text and messages; the real
    // name stays in the file's path.
    if (!utf8::is_valid(name)) name = "source";
    ResolvedPrepareSource out;
    out.content_id = id;
    // content_id has taken its copy above, so id can be moved here.
    out.files.push_back(
        ResolvedSourceFile{canonical, std::move(id), std::move(name), static_cast<std::uint64_t>(after.st_size)});
    out.root = std::move(canonical);
    out.format = format;
    out.delimiter = delimiter;
    return out;
}

Result<ResolvedPrepareSource> ResolvedPrepareSource::resolve_directory(const fs::Path& path, PrepareSourceFormat format,
                                                                       char delimiter,
                                                                       const std::vector<std::string>& includes,
                                                                       const std::vector<std::string>& ignores) {
    struct stat own = TRY(fs::lstat(path));
    if (fs::file_type(own) == fs::FileType::symlink)
        return invalid_data("local preparation source directory must not be a symbolic link");
    // The canonical root lets verify_unchanged walk the same directory even if the working
    // directory has changed.
    fs::Path root = TRY_CTX(fs::canonicalize(path), "cannot resolve local preparation source directory");
    glob::GlobSet include_set = TRY(build_glob_set(includes, "include"));
    glob::GlobSet ignore_set = TRY(build_glob_set(ignores, "ignore"));
    DirectoryWalk walk{include_set, ignore_set, format, {}, 0};
    TRY(walk.walk(root, ""));
    if (walk.files.empty()) return invalid_data("local preparation source selection contains no matching files");
    std::sort(walk.files.begin(), walk.files.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    ResolvedPrepareSource out;
    // Needs the sorted list and must come before the files are moved out of the walk.
    out.content_id = directory_identity(walk.files);
    out.files = std::move(walk.files);
    out.root = std::move(root);
    out.kind = SourceKind::directory;
    // Kept as text so that verify_unchanged can make the same selection again.
    out.includes = includes;
    out.ignores = ignores;
    out.format = format;
    out.delimiter = delimiter;
    return out;
}

// Compares the source with what was resolved before, by kind: a direct file is hashed again, an
// import has its receipt and selected files checked, and a directory is resolved anew.
Status ResolvedPrepareSource::verify_unchanged(const ResolvedPrepareSource& source) {
    if (source.kind == SourceKind::direct) {
        auto id = hash_file(source.files.front().path, core::kPrepareSourceFile);
        // A file that can no longer be read is reported as changed too.
        if (!id.ok() || *id != source.content_id) return invalid_data("direct preparation source changed content");
        return {};
    }
    if (source.kind == SourceKind::hub_import) {
        hub::HfImportReceipt receipt = TRY(load_receipt_as_data(source.root));
        if (receipt.import_id != source.content_id) return invalid_data("Hugging Face import receipt changed content");
        for (const ResolvedSourceFile& file : source.files) TRY(verify_import_file(file));
        return {};
    }
    // A new walk also notices selected files that were added, removed or renamed, which hashing
    // the known files would miss. Errors of the walk itself are passed on with their own message.
    ResolvedPrepareSource again =
        TRY(resolve_directory(source.root, source.format, source.delimiter, source.includes, source.ignores));
    if (again.content_id != source.content_id)
        return invalid_data("local preparation source directory changed content or membership");
    return {};
}

// Hashes a regular file under the given identity kind, whose prefix also names the file in the
// error messages.
Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind) {
    const std::string prefix(kind.prefix);
    // Non-blocking, so a FIFO is refused as not regular instead of stalling.
    fs::Fd fd = TRY_CTX(fs::open_read(path, {.no_follow = true, .non_blocking = true}), "cannot open " + prefix);
    // Asks the open descriptor and not the path, so the type belongs to the very file that is read
    // next.
    struct stat st = TRY(fs::fstat(fd));
    if (!fs::is_regular(st)) return invalid_data(prefix + " source must be a regular file");
    core::ContentIdHasher hasher(kind);
    TRY(hash_stream(fd, hasher));
    return hasher.content_id();
}

}  // namespace vostrel_core::prepare
