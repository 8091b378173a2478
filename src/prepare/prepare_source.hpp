// Preparation sources: the ordered files a source path stands for, their
// content identities, and the re-check that nothing changed since.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "platform/error.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/fs/posix.hpp"
#include "platform/glob/glob.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

inline constexpr std::size_t kMaxDirectoryFiles = 10000;
inline constexpr std::uint64_t kMaxDirectoryBytes = 8589934592;

enum class PrepareSourceFormat { csv, parquet, jsonl };

// The path's extension, ASCII case ignored, names the format.
bool matches_path(PrepareSourceFormat format, const fs::Path& path);

struct ResolvedSourceFile {
    fs::Path path;
    std::string content_id;
    std::string relative_path;
    std::uint64_t size = 0;
};

enum class SourceKind { direct, directory, hub_import };

struct ResolvedPrepareSource {
    std::string content_id;
    std::vector<ResolvedSourceFile> files;  // by relative_path; never empty
    fs::Path root;
    SourceKind kind = SourceKind::direct;
    // Directory sources keep their selectors to resolve again.
    std::vector<std::string> includes;
    std::vector<std::string> ignores;
    PrepareSourceFormat format = PrepareSourceFormat::csv;
    char delimiter = ',';

    static Result<ResolvedPrepareSource> resolve(const fs::Path& path, PrepareSourceFormat format, char delimiter,
                                                 const std::vector<std::string>& includes,
                                                 const std::vector<std::string>& ignores);
    static Result<ResolvedPrepareSource> resolve_directory(const fs::Path& path, PrepareSourceFormat format,
                                                           char delimiter, const std::vector<std::string>& includes,
                                                           const std::vector<std::string>& ignores);
    // Fails, saying what changed, when the source is no longer the one resolved.
    static Status verify_unchanged(const ResolvedPrepareSource& source);

    // Streams every file in order into the execution under one ordered
    // schema, adding the generated source-row identity under `generated`.
    template <TabularConsumer X>
    static Status stream_with_generated_id(const ResolvedPrepareSource& source, X& execution,
                                           const std::optional<std::string>& generated);
};

// An imported file is still the regular file of the receipt's size and content.
Status verify_import_file(const ResolvedSourceFile& file);

// Passes one header list on for the whole stream; later files must have
// exactly the same ordered list.
template <TabularConsumer C>
class ShardSchemaConsumer {
public:
    explicit ShardSchemaConsumer(C& next) : next_(&next) {}
    Status headers(const HeaderList& headers) {
        if (!schema_) {
            TRY(next_->headers(headers));
            schema_ = headers;
            return {};
        }
        if (headers != *schema_) return invalid_data("preparation shards do not have the same ordered schema");
        return {};
    }
    Status row(json::Value row) { return next_->row(std::move(row)); }

private:
    C* next_;
    std::optional<HeaderList> schema_;
};

// The generated source-row identity of one file's rows.
class SourceRowIdentity {
public:
    SourceRowIdentity(const ResolvedSourceFile& file);
    std::string of(std::uint64_t ordinal) const;

private:
    core::ContentIdHasher prefix_;  // the tag and the payload up to the ordinal
};

Error generated_field_present(std::string_view name, bool in_row);
// Adds the identity under name to a row whose members are ordered by name.
Status add_generated_field(json::Value& row, const std::string& name, std::string identity);

// Adds the generated source-row field to one file's header list and rows.
template <TabularConsumer C>
class SourceIdentityConsumer {
public:
    SourceIdentityConsumer(C& next, const ResolvedSourceFile& file, const std::optional<std::string>& generated)
        : next_(&next), generated_(&generated), identity_(file) {}
    Status headers(const HeaderList& headers) {
        if (!*generated_) return next_->headers(headers);
        const std::string& name = **generated_;
        for (const std::string& h : headers)
            if (h == name) return generated_field_present(name, false);
        HeaderList extended = headers;
        extended.push_back(name);
        return next_->headers(extended);
    }
    Status row(json::Value row) {
        if (*generated_) {
            TRY(add_generated_field(row, **generated_, identity_.of(ordinal_)));
            if (ordinal_ == std::numeric_limits<std::uint64_t>::max())
                return invalid_data("source row ordinal overflow");
            ++ordinal_;
        }
        return next_->row(std::move(row));
    }

private:
    C* next_;
    const std::optional<std::string>* generated_;
    SourceRowIdentity identity_;
    std::uint64_t ordinal_ = 0;
};

template <TabularConsumer X>
Status ResolvedPrepareSource::stream_with_generated_id(const ResolvedPrepareSource& source, X& execution,
                                                       const std::optional<std::string>& generated) {
    ShardSchemaConsumer<X> shards(execution);
    for (const ResolvedSourceFile& file : source.files) {
        SourceIdentityConsumer<ShardSchemaConsumer<X>> consumer(shards, file, generated);
        switch (source.format) {
            case PrepareSourceFormat::csv:
                TRY(stream_csv(file.path, source.delimiter, consumer));
                break;
            case PrepareSourceFormat::parquet:
                TRY(stream_parquet(file.path, consumer));
                break;
            case PrepareSourceFormat::jsonl:
                TRY(stream_jsonl(file.path, consumer));
                break;
        }
    }
    return {};
}

// Feeds the rest of an open file to a hasher.
template <class H>
Status hash_stream(const fs::Fd& fd, H& hasher) {
    TRY(fs::copy_hashing(fd, nullptr, [&](std::string_view chunk) { hasher.update(chunk); }));
    return {};
}

// Compiles the patterns; `label` is "include" or "ignore".
Result<glob::GlobSet> build_glob_set(const std::vector<std::string>& patterns, std::string_view label);

// The identity of one input file: the kind's prefix, "_" and the digest of
// the tag and the file's bytes. The final component must not be a link.
Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind);

}  // namespace vostrel_core::prepare
