/*
 * Finds a run's source below the run root, hashes its contents into a content id and settles its
 * data format. Both tasks start with locate_source, which accepts a direct file or directory, and
 * use walk_source to reach the members of a directory. The fingerprint collects and sorts the
 * members first, then feeds each path and content to one hasher, framed by their lengths. The
 * format is inferred from file extensions, must agree across a directory and with any declared
 * format, and is then written into the task, which is canonicalized again.
 */
#include "run/source.hpp"

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "core/identity.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"
#include "run/paths.hpp"
#include "run_dsl/errors.hpp"
#include "run_dsl/lexer.hpp"

namespace vostrel_core::run {

namespace {

// Also the alignment unit of the reads in hash_member, which end on multiples of it in the hashed
// stream.
constexpr std::size_t kReadChunk = 65536;

struct Member {
    std::string relative;  // "/"-separated below the source directory; "." for a file source
    fs::Path full;
};

// The full path lies below the canonical root. The flag tells a directory from a regular file, the
// two kinds locate_source lets through.
struct LocatedSource {
    fs::Path full;
    bool directory = false;
};

Error load_failed(std::string message, std::string_view remediation) {
    return control_error("SOURCE_LOAD_FAILED", std::move(message), remediation);
}

Result<LocatedSource> locate_source(const fs::Path& run_root, const fs::Path& source) {
    TRY(validate_relative_path(source, "source"));
    fs::Path root = TRY(canonical_directory(run_root, "source root"));
    // Must precede the lstat below, which does not follow a link in the last component but does
    // follow one in an earlier component.
    TRY(reject_symlink_components(root, source, "source"));
    fs::Path full = root / source;
    // A missing source passes the link check above, which stops quietly at the first missing
    // component, and is reported here.
    auto st = fs::lstat(full);
    if (!st.ok())
        return load_failed("cannot inspect source " + fs::path_text_lossy(source) + ": " + st.error().render(),
                           "provide an existing direct file or directory");
    if (fs::is_regular(*st)) return LocatedSource{std::move(full), false};
    if (fs::is_directory(*st)) return LocatedSource{std::move(full), true};
    return load_failed("source must be a direct regular file or directory",
                       "replace symbolic links and special files with direct source files");
}

// Visits every regular file below the directory, without following links
// and without recursion; fails on links and special files.
Status walk_source(const fs::Path& top, const std::function<Status(Member)>& visit) {
    struct Pending {
        fs::Path dir;
        std::string prefix;
    };
    // A stack in place of recursion, so deep trees cost heap and not call stack. The directory
    // found last is opened first, and entries come as the reader yields them, so callers must not
    // rely on the visiting order.
    std::vector<Pending> pending{{top, ""}};
    while (!pending.empty()) {
        // Taken out before the pop because the loop below pushes into the same vector while still
        // using this entry.
        Pending current = std::move(pending.back());
        pending.pop_back();
        auto reader = fs::DirReader::open(current.dir);
        if (!reader.ok())
            return load_failed("cannot enumerate source: " + reader.error().render(),
                               "ensure every source member is readable and is not a symbolic link");
        for (;;) {
            auto next = reader->next();
            if (!next.ok())
                return load_failed("cannot enumerate source: " + next.error().render(),
                                   "ensure every source member is readable and is not a symbolic link");
            if (!*next) break;
            const fs::DirEntry& entry = **next;
            fs::Path full = current.dir / entry.name;
            auto type = reader->type_of(entry);
            if (!type.ok()) return io_error("SOURCE_LOAD_FAILED", type.error());
            switch (*type) {
                case fs::FileType::directory:
                    // The prefix keeps its closing slash: below "a/", the directory "b" gets
                    // "a/b/", and its file "c" becomes "a/b/c".
                    pending.push_back({full, current.prefix + entry.name + "/"});
                    continue;
                case fs::FileType::regular:
                    // An error from the visitor ends the whole walk and is handed on unchanged.
                    TRY(visit(Member{current.prefix + entry.name, std::move(full)}));
                    continue;
                case fs::FileType::symlink:
                    return load_failed("source member " + fs::path_text_lossy(full) + " is a symbolic link",
                                       "replace symbolic links with direct source files");
                case fs::FileType::other:
                    return load_failed("source member " + fs::path_text_lossy(full) + " is not a regular file",
                                       "remove sockets, devices, and other special files from the source");
            }
        }
    }
    return {};
}

// Writes the low byte first whatever the host's byte order, so 258 becomes 2, 1 and six zero bytes
// and the fingerprint is the same on each machine.
void feed_u64(core::ContentIdHasher& hasher, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    hasher.update(std::string_view(bytes, sizeof bytes));
}

// Feeds exactly the size the open file reported; a file that yields more or
// fewer bytes changed while it was read and cannot be framed by its size.
// `fed` counts the stream bytes so far: reads end on multiples of the buffer
// size in the stream, which keeps the hasher's updates aligned to its tree.
Status hash_member(core::ContentIdHasher& hasher, const Member& member, std::vector<char>& buffer, std::uint64_t& fed) {
    // The length goes before the path so that the border between path and content is fixed;
    // without it, different splits of the same bytes could hash alike.
    feed_u64(hasher, member.relative.size());
    hasher.update(member.relative);
    fed += 8 + member.relative.size();
    // The file may have been replaced since the walk. no_follow refuses a link in its place, and
    // non_blocking keeps the open from waiting on a pipe without a writer.
    auto fd = fs::open_read(member.full, {.no_follow = true, .non_blocking = true});
    if (!fd.ok()) return io_error("SOURCE_LOAD_FAILED", fd.error());
    // Asks the open descriptor and not the path, so that type and size belong to the very file
    // that is read below.
    auto st = fs::fstat(*fd);
    if (!st.ok()) return io_error("SOURCE_LOAD_FAILED", st.error());
    if (!fs::is_regular(*st))
        return load_failed("source member " + fs::path_text_lossy(member.full) + " is not a direct regular file",
                           "replace symbolic links and special files with direct source files");
    std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
    feed_u64(hasher, size);
    fed += 8;
    std::uint64_t left = size;
    for (;;) {
        // One byte past the expected end tells a grown file from a complete one.
        std::uint64_t room = buffer.size() - fed % buffer.size();
        // With a 65536-byte buffer and 100 bytes fed, room is 65436, so the first read ends at
        // stream position 65536 and later ones can take full chunks. After a short read the next
        // room is smaller, which restores the alignment. Since room is at most the buffer size,
        // the read cannot overrun it.
        std::size_t want = left > 0 ? static_cast<std::size_t>(std::min(left, room)) : 1;
        std::size_t got = TRY(fs::read_some(*fd, buffer.data(), want));
        if (left == 0) {
            // All expected bytes came and the file ends here: the one success exit. A byte read at
            // this point means that the file grew.
            if (got == 0) return {};
            break;
        }
        // The file ended before its reported size was reached, so it shrank.
        if (got == 0) break;
        hasher.update(std::string_view(buffer.data(), got));
        left -= got;
        fed += got;
    }
    return load_failed("source member " + fs::path_text_lossy(member.full) + " changed size while it was read",
                       "retry once the source is no longer being written");
}

}  // namespace

// Orders paths by component: "/" counts as 0, below any byte a file name can hold. Thus "a/b"
// sorts before "a.b", although "." is the smaller byte in plain order. Changing this order changes
// the fingerprints of directories.
bool member_path_less(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
        unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

Result<std::string> fingerprint_run_source(const fs::Path& run_root, const fs::Path& source) {
    LocatedSource located = TRY(locate_source(run_root, source));
    std::vector<Member> members;
    if (located.directory) {
        TRY(walk_source(located.full, [&](Member m) -> Status {
            members.push_back(std::move(m));
            return {};
        }));
        // Without this check, an empty directory would get the id of an empty member list.
        if (members.empty())
            return load_failed("source directory contains no files", "add at least one direct source file");
        // The walk follows the order in which the directory is read, which may differ between
        // disks. Sorting makes the id depend on names and contents alone.
        std::sort(members.begin(), members.end(),
                  [](const Member& a, const Member& b) { return member_path_less(a.relative, b.relative); });
    } else {
        // A single file is hashed under "." and not under its name, so renaming it leaves the
        // fingerprint unchanged.
        members.push_back(Member{".", located.full});
    }
    core::ContentIdHasher hasher(core::kRunSource);
    std::vector<char> buffer(kReadChunk);
    // Starts at the length of the kind's tag, which counts as the head of the stream, and runs on
    // across members, so the alignment holds for the whole stream and not per file.
    std::uint64_t fed = core::kRunSource.tag.size();
    for (const Member& member : members) {
        if (!utf8::is_valid(member.relative))
            return load_failed("source member " + utf8::lossy(member.relative) + " is not valid UTF-8",
                               "rename source members to valid UTF-8 paths");
        auto hashed = hash_member(hasher, member, buffer, fed);
        if (!hashed.ok()) {
            // Errors that already carry a run-control code keep their own message; others, such as
            // a failed read, are wrapped as "SOURCE_LOAD_FAILED".
            if (hashed.error().is<RunControlError>()) return std::move(hashed).error();
            return io_error("SOURCE_LOAD_FAILED", hashed.error());
        }
    }
    return hasher.content_id();
}

Result<run_dsl::SourceFormat> source_format_from_path(const fs::Path& path) {
    std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    std::optional<run_dsl::SourceFormat> format;
    // A dot at the start marks a hidden file and not an extension, so ".csv" has no format. The
    // last dot decides: "a.parquet.csv" is csv.
    if (dot != std::string::npos && dot != 0) {
        std::string extension = name.substr(dot + 1);
        if (utf8::is_valid(extension)) {
            std::string lowered = run_dsl::ascii_lower(extension);
            // The position in the name table is the enumerator's value, so the table and
            // SourceFormat must keep the same order.
            for (std::size_t i = 0; i < run_dsl::kSourceFormatNames.size(); ++i)
                if (lowered == run_dsl::kSourceFormatNames[i]) format = static_cast<run_dsl::SourceFormat>(i);
        }
    }
    if (!format)
        return control_error("SOURCE_FORMAT_UNSUPPORTED",
                             "source member " + fs::path_text_lossy(path) + " must use .csv, .jsonl, or .parquet",
                             "rename or convert the source to csv, jsonl, or parquet");
    return *format;
}

Result<run_dsl::CompiledRunTask> canonicalize_with_source_format(run_dsl::CompiledRunTask task,
                                                                 run_dsl::SourceFormat format) {
    // Replaces whatever format was there. The AST changes with it, so the task must be
    // canonicalized anew for its intent_id to match.
    task.task_ast.source.format = format;
    auto compiled = run_dsl::canonicalize_run_task(std::move(task.task_ast));
    if (!compiled.ok())
        return control_error("INVALID_RUN_PLAN", "cannot bind inferred source format: " + compiled.error().render(),
                             "provide a source with one supported format");
    return compiled;
}

Result<run_dsl::CompiledRunTask> resolve_run_source_format(const fs::Path& run_root, run_dsl::CompiledRunTask task) {
    using run_dsl::SourceFormat;
    auto name = [](SourceFormat f) { return std::string(run_dsl::kSourceFormatNames[static_cast<std::size_t>(f)]); };
    const std::optional<SourceFormat> declared = task.task_ast.source.format;
    LocatedSource located = TRY(locate_source(run_root, fs::Path(task.task_ast.source.path)));
    SourceFormat inferred;
    if (!located.directory) {
        inferred = TRY(source_format_from_path(located.full));
        if (declared && *declared != inferred)
            return control_error(
                "SOURCE_FORMAT_MISMATCH",
                "source declares " + name(*declared) + " but file extension indicates " + name(inferred),
                "use a format matching the source file extension");
    } else {
        // An ordered set, so the formats in the mixed-format message come in enumerator order,
        // whatever order the walk took.
        std::set<SourceFormat> formats;
        // Looks at names and not at contents. A single file with another extension, at any depth,
        // fails the whole source.
        TRY(walk_source(located.full, [&](Member m) -> Status {
            formats.insert(TRY(source_format_from_path(m.full)));
            return {};
        }));
        if (formats.empty())
            return load_failed("source directory contains no files",
                               "add at least one csv, jsonl, or parquet source file");
        // Tested before the declared format, so a mixed directory is reported as mixed even when
        // one of its formats was declared.
        if (formats.size() > 1) {
            std::string listed;
            for (SourceFormat f : formats) listed += (listed.empty() ? "" : ", ") + name(f);
            return control_error("MIXED_FORMAT", "source directory contains mixed formats: " + listed,
                                 "use one source format per directory or split the run into separate inputs");
        }
        // Exactly one format is left here: the empty and the mixed case have returned above.
        inferred = *formats.begin();
        if (declared && *declared != inferred)
            return control_error("SOURCE_FORMAT_MISMATCH",
                                 "source declares " + name(*declared) + " but directory members are " + name(inferred),
                                 "use a format matching every file in the source directory");
    }
    // Runs even when the declared format already matched, so both cases return a freshly
    // canonicalized task with its format set.
    return canonicalize_with_source_format(std::move(task), inferred);
}

}  // namespace vostrel_core::run
