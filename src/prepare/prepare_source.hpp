// Preparation sources: the ordered files a source path stands for, their
// content identities, and the re-check that nothing changed since.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/glob/glob.hpp"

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

enum class SourceKind { direct, directory };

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
};

// Compiles the patterns; `label` is "include" or "ignore".
Result<glob::GlobSet> build_glob_set(const std::vector<std::string>& patterns, std::string_view label);

// The identity of one input file: the kind's prefix, "_" and the digest of
// the tag and the file's bytes. The final component must not be a link.
Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind);

}  // namespace vostrel_core::prepare
