/*
 * Builds a manifest of content hashes for a dataset directory and writes it to a place outside
 * that directory. create_snapshot opens the output directory first, lists the dataset with
 * enumerate, hashes the candidates on worker threads and lists the dataset a second time; the
 * manifest is written only if both listings are equal. Files are reached through the root's
 * directory handle, and hash_candidate checks the fingerprint taken by the walk before and after
 * reading. place_output resolves the output path, checks it against the forbidden roots and only
 * then creates missing directories.
 */
#include "snapshot/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"

namespace vostrel_core::snapshot {

namespace {

using Path = std::filesystem::path;
using snapshot::ManifestEntry;
using snapshot::SnapshotManifest;

// The part of path below base ("" when equal); nullopt when not within it.
std::optional<std::string> strip_base(const Path& path, const Path& base) {
    if (!fs::within(path, base)) return std::nullopt;
    const std::string& p = path.native();
    // For "/" the single slash is already the separator. Otherwise base "/data" and path
    // "/data/x/y" give skip 5, then 6 past the slash, and the result "x/y"; equal paths leave skip
    // at the end and yield "".
    std::size_t skip = base.native() == "/" ? 1 : base.native().size();
    if (p.size() > skip && p[skip] == '/') ++skip;
    return p.substr(std::min(skip, p.size()));
}

struct Walker {
    const Path& canonical_root;
    const fs::DirHandle& root;
    std::vector<Candidate> out;

    // Adds one non-directory entry, or skips it without error when it is something like a FIFO, a
    // device or a link to a directory. Errors are kept for entries that cannot be resolved, cannot
    // be named in the manifest or leave the root.
    Status add(const std::string& walked, fs::FileType type) {
        std::string source;
        if (type == fs::FileType::regular) {
            source = TRY(relative_to_posix(Path(walked)));
        } else if (type == fs::FileType::symlink) {
            // A link is read through its resolved target but listed under its own path, so links
            // "a" and "b" to one file give two candidates with the same source_path.
            Path target = TRY_CTX(fs::canonicalize(canonical_root / walked), "cannot resolve snapshot entry");
            auto inside = strip_base(target, canonical_root);
            if (!inside) return escapes_root();
            auto target_st = fs::stat(target);
            // Links to directories are not descended into, which also keeps link cycles out of the
            // walk.
            if (target_st.ok() && fs::is_directory(*target_st)) return {};
            source = TRY(relative_to_posix(Path(*inside)));
        } else {
            return {};
        }
        std::string relative = TRY(relative_to_posix(Path(walked)));
        if (relative.size() > snapshot::kMaxManifestPathBytes)
            return make_error("manifest path exceeds " + std::to_string(snapshot::kMaxManifestPathBytes) +
                              " UTF-8 bytes");
        struct stat st = TRY(within_root(root.stat(source), "cannot read snapshot entry metadata"));
        // The type from the listing may be stale or, for a link, describe the link itself, so the
        // stat result decides.
        if (!fs::is_regular(st)) return {};
        out.push_back(Candidate{fs::FileFingerprint::of(st), std::move(source), std::move(relative)});
        // Checked after the push, so exactly kMaxManifestEntries entries still pass and the walk
        // stops at the first one beyond.
        if (out.size() > snapshot::kMaxManifestEntries)
            return make_error("manifest exceeds " + std::to_string(snapshot::kMaxManifestEntries) + " entries");
        return {};
    }

    // Directories are opened through their parent's handle without following
    // links, so the walk never leaves the tree. The walk keeps its own stack:
    // a pending directory holds its parent's handle only until it is opened,
    // so a deep chain of directories needs neither deep recursion nor one
    // open descriptor per level.
    Status walk() {
        struct Pending {
            std::shared_ptr<const fs::DirHandle> parent;  // null for the root
            std::string name;
            std::string walked;
        };
        std::vector<Pending> stack;
        // An entry with a null parent and an empty walked path stands for the root. Entries pushed
        // later have a non-null parent, so this case arises once.
        stack.push_back(Pending{});
        while (!stack.empty()) {
            Pending next = std::move(stack.back());
            stack.pop_back();
            std::shared_ptr<const fs::DirHandle> opened;
            if (next.parent) {
                auto child = next.parent->open_child_directory(next.name);
                if (!child.ok()) return make_error("cannot enumerate dataset");
                opened = std::make_shared<const fs::DirHandle>(std::move(*child));
                next.parent.reset();
            }
            const fs::DirHandle& dir = opened ? *opened : root;
            auto entries = dir.list();
            if (!entries.ok()) return make_error("cannot enumerate dataset");
            for (auto& entry : *entries) {
                std::string walked = next.walked.empty() ? entry.name : next.walked + "/" + entry.name;
                if (entry.type != fs::FileType::directory) {
                    TRY(add(walked, entry.type));
                    continue;
                }
                // Shares the root's descriptor by aliasing, without owning it.
                auto parent = opened ? opened : std::shared_ptr<const fs::DirHandle>(std::shared_ptr<void>(), &root);
                stack.push_back(Pending{std::move(parent), std::move(entry.name), std::move(walked)});
            }
        }
        return {};
    }
};

}  // namespace

Error escapes_root() { return core::raise(core::InvalidArgumentError("snapshot entry escapes dataset root")); }

Result<std::string> relative_to_posix(const Path& relative) {
    std::string out;
    bool any = false;
    for (const auto& component : relative) {
        const std::string& name = component.native();
        // Path iteration yields "/" as the first component of an absolute path and an empty one
        // for a trailing slash, so "/a" and "a/" are both refused here.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return make_error("dataset path is not canonical and relative");
        if (!utf8::is_valid(name)) return make_error("dataset path is not valid UTF-8");
        if (any) out += '/';
        out += name;
        any = true;
    }
    if (!any) return make_error("dataset path is empty");
    return out;
}

Result<std::vector<Candidate>> enumerate(const Path& canonical_root, const fs::DirHandle& root) {
    Walker walker{canonical_root, root, {}};
    TRY(walker.walk());
    // Listing order can vary between file systems. Sorting by path makes the order fixed and lets
    // create_snapshot compare two walks element by element.
    std::stable_sort(walker.out.begin(), walker.out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.relative_path < b.relative_path; });
    return std::move(walker.out);
}

Result<ManifestEntry> hash_candidate(const fs::DirHandle& root, const Candidate& candidate) {
    // Non-blocking, so a pipe swapped in for the file cannot stall the open;
    // the descriptor checks below then report the change.
    fs::Fd file = TRY(within_root(root.open_read(candidate.source_path, fs::OpenFlags{.non_blocking = true}),
                                  "cannot open snapshot entry"));
    struct stat before = TRY(fs::fstat(file));
    // Checked on the open descriptor rather than the path, so the file compared is the one about
    // to be read.
    if (!fs::is_regular(before) || fs::FileFingerprint::of(before) != candidate.fingerprint)
        return make_error("dataset entry changed before hashing: " + candidate.relative_path);
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    blake3::Hasher hasher;
    const fs::CopyHashed hashed =
        TRY(fs::copy_hashing(file, nullptr, [&](std::string_view chunk) { hasher.update(chunk); }));
    const fs::FileFingerprint after = TRY(fs::FileFingerprint::of(file));
    // The fingerprint catches a change made during the read, and the byte count a read that ended
    // short of, or ran past, the size the walk saw.
    if (after != candidate.fingerprint || hashed.bytes != candidate.fingerprint.size)
        return make_error("dataset entry changed while hashing: " + candidate.relative_path);
    return ManifestEntry::create(candidate.relative_path, static_cast<std::uint64_t>(before.st_size),
                                 hasher.finalize_hex());
}

namespace {

// Absolute, with "." dropped and ".." applied lexically.
Result<Path> normalized_absolute(const Path& path) {
    if (path.empty()) return make_error("cannot make an empty path absolute");
    Path absolute = path;
    if (!absolute.is_absolute()) absolute = TRY_CTX(fs::current_directory(), "cannot make the output absolute") / path;
    std::vector<Path> parts;
    for (const Path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so "/a/../../b" gives "/b".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    Path out = absolute.root_path();
    for (const Path& part : parts) out /= part;
    return out;
}

Status refuse_inside(const Path& resolved, const PlacementRules& rules) {
    for (const Path& root : rules.roots)
        if (fs::within(resolved, root)) return rules.inside;
    return {};
}

}  // namespace

Result<OutputTarget> place_output(const Path& output, const PlacementRules& rules) {
    Path absolute = output;
    if (rules.dot_dot == DotDot::lexical) {
        absolute = TRY(normalized_absolute(output));
    } else if (!output.is_absolute()) {
        absolute = TRY_CTX(fs::current_directory(), "cannot resolve current directory") / output;
    }
    fs::OutputSplit split = fs::split_output_path(absolute);
    // Under the lexical rule a missing file name is reported before a missing parent; under
    // by_lookup the parent comes first.
    if (rules.dot_dot == DotDot::lexical && !split.file_name) return make_error(rules.no_file_name);
    if (!split.parent) return make_error(rules.no_parent);
    if (!split.file_name) return make_error(rules.no_file_name);
    const Path parent = *split.parent;

    Path ancestor = parent;
    // Climbs to the nearest path that can be inspected. Any stat failure counts as missing, not
    // just ENOENT, so a directory hidden by permissions also moves the search up. For
    // "/data/new/sub" with only "/data" present, ancestor ends as "/data" and missing as
    // "new/sub".
    while (!fs::stat(ancestor).ok()) {
        Path up = ancestor.parent_path();
        if (up.empty() || up == ancestor) return make_error("cannot find an existing output ancestor");
        ancestor = up;
    }
    auto missing = strip_base(parent, ancestor);
    if (!missing) return make_error("output directory is not below its existing ancestor");
    // A ".." below the existing ancestor steps out of a directory that is
    // yet to be created, so it means that directory's parent exactly (the
    // ancestor's own parent when nothing before it is missing). The path is
    // placed again from there, nothing having been created.
    {
        std::vector<Path> parts;
        for (const Path& part : Path(*missing))
            if (!part.empty() && part != ".") parts.push_back(part);
        auto up = std::find(parts.begin(), parts.end(), Path(".."));
        // With "x/y/../z" missing below "/data", the first loop keeps x, the second adds z, and
        // placement starts over at "/data/x/z". Each round removes one "..", so the recursion
        // ends.
        if (up != parts.end()) {
            Path base = TRY_CTX(fs::canonicalize(ancestor), "cannot resolve output directory");
            if (up == parts.begin()) base = base.parent_path();
            for (auto it = parts.begin(); it + 1 < up; ++it) base /= *it;
            for (auto it = up + 1; it != parts.end(); ++it) base /= *it;
            return place_output(base / *split.file_name, rules);
        }
    }
    // Where the output will be once the missing directories exist.
    auto resolved_from = [&](const Path& canonical) {
        return (missing->empty() ? canonical : canonical / *missing) / *split.file_name;
    };

    Path canonical = TRY_CTX(fs::canonicalize(ancestor), "cannot resolve output directory");
    // Refuses before any directory is created, so an output rejected here leaves the file system
    // as it was.
    TRY(refuse_inside(resolved_from(canonical), rules));
    fs::DirHandle opened = TRY_CTX(fs::DirHandle::open(canonical), "cannot open output ancestor");
    // Path and handle are tied together from both sides: the path must still resolve to the same
    // place, and the directory now at that place must be the one the handle holds. Without this, a
    // directory swapped between canonicalize and open would be used unnoticed.
    Path again = TRY_CTX(fs::canonicalize(ancestor), "cannot re-resolve output directory");
    if (again != canonical)
        return core::raise(
            core::InvalidArgumentError("output directory changed or entered the dataset source while opening"));
    TRY(refuse_inside(resolved_from(again), rules));
    struct stat opened_st = TRY_CTX(opened.stat_self(), "cannot inspect opened output directory");
    struct stat again_st = TRY_CTX(fs::stat(again), "cannot inspect verified output directory");
    if (!fs::FileFingerprint::of(opened_st).same_file(fs::FileFingerprint::of(again_st)))
        return core::raise(core::InvalidArgumentError("output directory changed while opening"));

    fs::DirHandle directory = std::move(opened);
    for (const auto& component : Path(*missing)) {
        const std::string& name = component.native();
        if (name.empty()) continue;
        Status made = directory.mkdir(name, 0777);
        // EEXIST is accepted because another process may have created the directory meanwhile; the
        // open that follows decides whether it is usable.
        if (!made.ok() && made.error().os_errno() != EEXIST)
            return std::move(made).error().context("cannot create output directory");
        // Each level is created and opened relative to the handle of the one above, so swapping a
        // parent path at this stage does not redirect the rest.
        directory = TRY_CTX(directory.open_directory(name), "cannot open output directory");
    }
    Path resolved = resolved_from(canonical);
    return OutputTarget{*split.file_name, std::move(directory), std::move(resolved)};
}

Result<OutputTarget> safe_destination(const Path& output, const Path& canonical_root) {
    return place_output(output,
                        PlacementRules{
                            {&canonical_root, 1},
                            core::raise(core::InvalidArgumentError("output must stay outside the dataset source")),
                            "snapshot output requires a parent directory",
                            "snapshot output requires a file name",
                        });
}

Status reject_output_alias(const OutputTarget& target, std::span<const Candidate> candidates) {
    auto st = target.directory.stat(target.file_name.native());
    if (!st.ok() && st.error().os_errno() == EXDEV) {
        // A link leading out of the output directory: the rename would replace
        // the link itself, but a link into the dataset is still an alias.
        struct stat followed;
        // The zero flags make fstatat follow the link. ENOENT means that it points at nothing and
        // so cannot alias a file; any other failure leaves the EXDEV error in st for the report
        // below.
        if (::fstatat(target.directory.fd(), target.file_name.c_str(), &followed, 0) == 0)
            st = followed;
        else if (errno == ENOENT)
            return {};
    }
    if (!st.ok()) {
        if (st.error().os_errno() == ENOENT) return {};
        return std::move(st).error().context("cannot inspect snapshot output");
    }
    for (const Candidate& c : candidates)
        if (c.fingerprint.same_file(fs::FileFingerprint::of(*st)))
            return core::raise(core::InvalidArgumentError("snapshot output aliases a dataset source file"));
    return {};
}

Status atomic_write(const OutputTarget& target, std::string_view bytes, std::string_view label) {
    return core::output_refusal_as_argument(
        fs::save_bytes_at(target.directory, target.file_name, target.path, bytes, {},
                          fs::WriteMessages::for_label(label, fs::Commit::replace)));
}

Result<SnapshotManifest> create_snapshot(const Path& root, const Path& output, std::size_t threads) {
    if (threads == 0) return core::raise(core::InvalidArgumentError("threads must be at least 1"));
    Path canonical_root = TRY_CTX(fs::canonicalize(root), "cannot resolve dataset root");
    auto root_st = fs::stat(canonical_root);
    if (!root_st.ok() || !fs::is_directory(*root_st))
        return core::raise(core::InvalidArgumentError("dataset root is not a directory"));
    // Comes before the walk, so an unusable output path fails before the dataset is listed.
    // Missing output directories are created at this point and stay if a later step fails.
    OutputTarget target = TRY(safe_destination(output, canonical_root));
    fs::DirHandle root_dir = TRY_CTX(fs::DirHandle::open(canonical_root), "cannot open dataset root");

    std::vector<Candidate> first = TRY(enumerate(canonical_root, root_dir));
    TRY(reject_output_alias(target, first));
    const std::string too_large = "manifest exceeds " + std::to_string(snapshot::kMaxManifestBytes) + " bytes";
    // An early stop before the costly hashing; the encoded size is checked again below, when the
    // real bytes exist.
    if (TRY(snapshot::estimate_manifest_size(first)) > snapshot::kMaxManifestBytes) return make_error(too_large);

    std::vector<ManifestEntry> entries = TRY(worker_pool::try_parallel_map<ManifestEntry>(
        threads, first.size(), [&](std::size_t i) { return hash_candidate(root_dir, first[i]); },
        "cannot create hashing thread pool"));

    std::vector<Candidate> second = TRY(enumerate(canonical_root, root_dir));
    // Catches files added, removed or altered after they were hashed, which hash_candidate cannot
    // see. Both lists are sorted the same way, so plain vector comparison is enough.
    if (second != first)
        return core::raise(core::ConcurrentModificationError("dataset membership or metadata changed during snapshot"));

    SnapshotManifest manifest = TRY(SnapshotManifest::create(std::move(entries)));
    std::string bytes = TRY(manifest.to_json());
    if (bytes.size() > snapshot::kMaxManifestBytes) return make_error(too_large);
    // The last step that can fail, so an earlier error leaves an existing output file unreplaced.
    TRY(atomic_write(target, bytes));
    return manifest;
}

}  // namespace vostrel_core::snapshot
