/*
 * Copies each transform input into a staging directory and returns a record of what was copied:
 * its size, row count and content id. stage_transform_sources checks the directory and the aliases
 * first, then takes the inputs in order: open without following links, copy and hash in one pass,
 * confirm the source held still, then count rows from the copy. Byte and row totals run across all
 * inputs, so the limits bound the whole set. The first failure ends the call, after the copies it
 * made are unlinked.
 */
#include "transform/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {

namespace stdfs = std::filesystem;

namespace {

std::string_view extension(TransformSourceFormat format) { return json::enum_name(format); }

// Opens an absolute path component by component from "/", refusing a
// symbolic link anywhere; a FIFO at the end cannot stall the open.
Result<fs::Fd> open_without_links(const stdfs::path& absolute) {
    std::vector<std::string> components;
    // relative_path drops the root, so /data/in/a.csv gives data, in, a.csv. The loop below opens
    // data and in, each through the handle of its parent, and the last name is opened for reading.
    // A trailing slash yields an empty part, which is skipped.
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return invalid("transform input paths cannot contain parent traversal");
        components.push_back(part.native());
    }
    if (components.empty()) return invalid("transform input path is invalid");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open("/"), "cannot open filesystem root");
    const std::string_view context = "cannot open transform input without following path links";
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
        dir = TRY_CTX(dir.open_child_directory(components[i]), std::string(context));
    return TRY_CTX(dir.open_read(components.back(), {.no_follow = true, .non_blocking = true}), std::string(context));
}

Error source_bytes_exceeded(std::uint64_t limit) {
    // The full size is not known here, so limit + 1 is the least it can be: a limit of 100 reports
    // 101. At UINT64_MAX the addition would wrap to 0.
    std::uint64_t observed = limit == UINT64_MAX ? limit : limit + 1;
    return core::raise(
        core::InvalidArgumentError("transform sources contain at least " + std::to_string(observed) +
                                       " bytes > limit " + std::to_string(limit) + " bytes",
                                   core::TransformLimitDetails{"source_bytes", observed, true, limit, "bytes"}));
}

Status count_rows(const stdfs::path& staged, TransformSourceFormat format, RowCounter& counter) {
    switch (format) {
        case TransformSourceFormat::csv:
            // Every CSV cell is a string: only the count is needed.
            return prepare::count_csv_rows(staged, ',', [&] { return counter.counted(); });
        case TransformSourceFormat::parquet:
            return prepare::stream_parquet(staged, counter);
        case TransformSourceFormat::jsonl:
            return prepare::stream_jsonl(staged, counter);
    }
    return make_error("transform input format is unknown");
}

}  // namespace

Result<TransformInputSpec> TransformInputSpec::make(std::string alias, stdfs::path path, TransformSourceFormat format) {
    if (!valid_alias(alias)) return invalid("transform input alias must match [a-z][a-z0-9_]{0,63}");
    return TransformInputSpec{std::move(alias), std::move(path), format};
}

// Index 3 with alias users gives 03-users, index 12 gives 12-users, before the suffix. The index
// keeps names distinct, and the padding keeps sorted names in input order up to index 99.
std::string staged_file_name(std::size_t index, const std::string& alias, TransformSourceFormat format) {
    std::string position = std::to_string(index);
    if (position.size() < 2) position.insert(0, "0");
    return position + "-" + alias + "." + std::string(extension(format));
}

// The row must be a JSON object. One nested array or object refuses it before it is counted; null
// passes as a scalar.
Status RowCounter::row(json::Value row) {
    for (const auto& member : row.as_object())
        if (member.value.is_array() || member.value.is_object())
            return invalid("transform JSONL inputs must contain only scalar values");
    return counted();
}

Status RowCounter::counted() {
    // Counting comes before the test, so a total equal to the limit passes: with limit 3, rows 1
    // to 3 succeed and row 4 fails with count 4.
    ++count;
    if (count > limit)
        return core::raise(
            core::InvalidArgumentError("transform sources contain at least " + std::to_string(count) +
                                           " rows > limit " + std::to_string(limit) + (limit == 1 ? " row" : " rows"),
                                       core::TransformLimitDetails{"source_rows", count, true, limit, "rows"}));
    return {};
}

void cleanup_staged(const std::vector<StagedTransformSource>& staged, const stdfs::path* in_progress) {
    for (const auto& source : staged) (void)fs::unlink(source.staged_path);
    if (in_progress) (void)fs::unlink(*in_progress);
}

Result<std::vector<StagedTransformSource>> stage_transform_sources(const std::vector<TransformInputSpec>& inputs,
                                                                   const stdfs::path& staging_directory,
                                                                   const TransformLimits& limits) {
    if (inputs.empty() || inputs.size() > limits.inputs)
        return invalid("transform requires 1 to " + std::to_string(limits.inputs) + " inputs");
    // lstat describes a link itself, so a staging path that is a symbolic link is refused here.
    // Canonicalizing first would resolve the link and hide it.
    struct stat dir_st = TRY_CTX(fs::lstat(staging_directory), "cannot inspect transform staging directory");
    if (!fs::is_directory(dir_st)) return invalid("transform staging path must be a real directory");
    stdfs::path staging = TRY_CTX(fs::canonicalize(staging_directory), "cannot resolve transform staging directory");
    std::set<std::string_view> aliases;
    for (const auto& input : inputs)
        if (!valid_alias(input.alias) || !aliases.insert(input.alias).second)
            return invalid("transform input aliases must be valid and unique");

    std::vector<StagedTransformSource> staged;
    std::uint64_t byte_total = 0, row_total = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const TransformInputSpec& input = inputs[i];
        const stdfs::path staged_path = staging / staged_file_name(i, input.alias, input.format);
        bool created = false;
        // A lambda, so that every early return, TRY included, lands in one place where the copies
        // are cleaned up.
        auto stage_one = [&]() -> Result<StagedTransformSource> {
            // What earlier inputs left over: limit 1000 with 700 used gives 300. The test keeps
            // the unsigned subtraction from wrapping.
            const std::uint64_t budget = byte_total >= limits.source_bytes ? 0 : limits.source_bytes - byte_total;
            stdfs::path absolute = input.path.is_absolute() ? input.path : TRY(fs::current_directory()) / input.path;
            fs::Fd in = TRY(open_without_links(absolute));
            struct stat before = TRY(fs::fstat(in));
            if (!fs::is_regular(before)) return invalid("transform input must be a regular file");

            fs::Fd copy = TRY_CTX(fs::create_new(staged_path, 0600), "cannot create staged transform input");
            // Set only once this call has created the file; cleanup must not unlink a file that
            // was already there.
            created = true;
            TRY(fs::fchmod(copy, 0600));
            core::ContentIdHasher hasher(core::kTransformSourceV1);
            const fs::CopyHashed copied =
                TRY(fs::copy_hashing(in, &copy, [&](std::string_view chunk) { hasher.update(chunk); }, budget));
            if (copied.over_limit) return source_bytes_exceeded(limits.source_bytes);
            TRY(fs::fsync(copy));
            const fs::FileFingerprint after = TRY(fs::FileFingerprint::of(in));
            // Both fingerprints come from the same open descriptor. The size test also catches a
            // short or long read: 480 bytes copied from a file of 500 is refused.
            if (after != fs::FileFingerprint::of(before) || copied.bytes != after.size)
                return invalid("transform input changed while it was staged");
            TRY(copy.close());
            TRY(in.close());
            byte_total += copied.bytes;

            // Starts at the rows already counted, so the limit covers all inputs. After 40 earlier
            // rows, a file of 25 ends at 65 and records 65 - 40 = 25.
            RowCounter counter{row_total, limits.source_rows};
            TRY(count_rows(staged_path, input.format, counter));
            const std::uint64_t rows = counter.count - row_total;
            row_total = counter.count;

            if (!utf8::is_valid(absolute.native())) return make_error("transform path is not valid UTF-8");
            TransformSource source = TRY(TransformSource::create(input.alias, absolute.native(), input.format,
                                                                 copied.bytes, rows, hasher.content_id()));
            return StagedTransformSource{std::move(source), staged_path};
        };
        auto one = stage_one();
        if (!one.ok()) {
            cleanup_staged(staged, created ? &staged_path : nullptr);
            return std::move(one).error();
        }
        staged.push_back(std::move(one).value());
    }
    return staged;
}

}  // namespace vostrel_core::transform
