// The import plan and the import receipt: records, rules, identities,
// reading and writing. Members are declared, written and hashed in
// ascending order of their names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::hub {

inline constexpr std::string_view kReceiptFileName = "vostrel.hf-import.json";
inline constexpr std::string_view kPlanKind = "hugging_face_import_plan";
inline constexpr std::string_view kReceiptKind = "hugging_face_import_receipt";
inline constexpr std::uint8_t kImportSchemaVersion = 1;

inline constexpr std::uint64_t kMaxImportDocumentBytes = 67'108'864;
inline constexpr std::size_t max_hf_import_files = 10'000;
inline constexpr std::uint64_t max_hf_import_bytes = 1'099'511'627'776;
inline constexpr std::size_t max_hf_import_path_bytes = 4096;
// The longest name a directory entry takes on the file systems an import lands on.
inline constexpr std::size_t max_hf_import_component_bytes = 255;
inline constexpr std::size_t max_hf_import_patterns = 64;
inline constexpr std::size_t max_hf_import_pattern_bytes = 1024;
inline constexpr std::size_t kMaxRevisionBytes = 1024;

// One planned file.
struct HfImportFile {
    std::string oid;   // 40 or 64 lowercase hex digits
    std::string path;  // canonical relative repository path
    std::uint64_t size = 0;

    static Result<HfImportFile> create(std::string path, std::uint64_t size, std::string oid);
    bool operator==(const HfImportFile&) const = default;

    static constexpr std::string_view kJsonName = "HfImportFile";
    static constexpr auto json_fields() {
        using T = HfImportFile;
        return json::fields(json::field<&T::oid>("oid"), json::field<&T::path>("path"), json::field<&T::size>("size"));
    }
};

// One imported file: "file_" and the plain BLAKE3 digest of its bytes.
struct HfImportedFile {
    std::string content_id;
    std::string path;
    std::uint64_t size = 0;

    static Result<HfImportedFile> create(std::string path, std::uint64_t size, std::string content_id);
    bool operator==(const HfImportedFile&) const = default;

    static constexpr std::string_view kJsonName = "HfImportedFile";
    static constexpr auto json_fields() {
        using T = HfImportedFile;
        return json::fields(json::field<&T::content_id>("content_id"), json::field<&T::path>("path"),
                            json::field<&T::size>("size"));
    }
};

struct HfImportSummary {
    std::uint64_t total_bytes = 0;
    std::uint64_t total_files = 0;
    bool operator==(const HfImportSummary&) const = default;

    static constexpr std::string_view kJsonName = "HfImportSummary";
    static constexpr auto json_fields() {
        using T = HfImportSummary;
        return json::fields(json::field<&T::total_bytes>("total_bytes"), json::field<&T::total_files>("total_files"));
    }
};

struct HfImportPlan {
    std::vector<HfImportFile> files;
    std::vector<std::string> ignores;
    std::vector<std::string> includes;
    std::string kind;
    std::string output;
    std::string plan_id;
    std::string repo_id;
    std::string requested_revision;
    std::string resolved_commit;
    std::uint8_t schema_version = 0;
    HfImportSummary summary;

    // Sorts and de-duplicates the patterns, sorts the files by path and
    // assigns plan_id; refuses what validation refuses.
    static Result<HfImportPlan> create(std::string repo_id, std::string requested_revision, std::string resolved_commit,
                                       std::vector<std::string> includes, std::vector<std::string> ignores,
                                       std::string output, std::vector<HfImportFile> files);
    Status validate() const;
    std::string compute_id() const;
    // Pretty JSON, no final newline.
    Result<std::string> to_json() const;
    static Result<HfImportPlan> from_json(std::string_view bytes);

    bool operator==(const HfImportPlan&) const = default;

    static constexpr std::string_view kJsonName = "HfImportPlan";
    static constexpr auto json_fields() {
        using T = HfImportPlan;
        return json::fields(
            json::field<&T::files>("files"), json::field<&T::ignores>("ignores"), json::field<&T::includes>("includes"),
            json::field<&T::kind>("kind"), json::field<&T::output>("output"), json::field<&T::plan_id>("plan_id"),
            json::field<&T::repo_id>("repo_id"), json::field<&T::requested_revision>("requested_revision"),
            json::field<&T::resolved_commit>("resolved_commit"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::summary>("summary"));
    }
};

struct HfImportReceipt {
    std::vector<HfImportedFile> files;
    std::string import_id;
    std::string kind;
    std::string output;
    std::string plan_id;
    std::string repo_id;
    std::string resolved_commit;
    std::uint8_t schema_version = 0;
    HfImportSummary summary;

    // The receipt of the plan's files as imported; they must be the plan's
    // paths and sizes.
    static Result<HfImportReceipt> create(const HfImportPlan& plan, std::vector<HfImportedFile> files);
    Status validate() const;
    std::string compute_id() const;
    Result<std::string> to_json() const;
    static Result<HfImportReceipt> from_json(std::string_view bytes);

    bool operator==(const HfImportReceipt&) const = default;

    static constexpr std::string_view kJsonName = "HfImportReceipt";
    static constexpr auto json_fields() {
        using T = HfImportReceipt;
        return json::fields(json::field<&T::files>("files"), json::field<&T::import_id>("import_id"),
                            json::field<&T::kind>("kind"), json::field<&T::output>("output"),
                            json::field<&T::plan_id>("plan_id"), json::field<&T::repo_id>("repo_id"),
                            json::field<&T::resolved_commit>("resolved_commit"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::summary>("summary"));
    }
};

// The verified plan stored in a plan file.
Result<HfImportPlan> load_hf_import_plan(const std::filesystem::path& path);
// The verified receipt stored at path (a file named "vostrel.hf-import.json"),
// whose output is the canonical directory it lies in. Preparation sources
// read imported datasets through this.
Result<HfImportReceipt> load_hf_import_receipt(const std::filesystem::path& path);

// Rules shared by the documents and planning.
// Exactly two non-empty pieces around one '/'.
Status validate_repo_id(std::string_view repo_id);
// 1 to 1,024 bytes without NUL, and no "." or ".." between its '/'.
Status validate_requested_revision(std::string_view revision);
Status validate_resolved_commit(std::string_view commit);
Status validate_output(std::string_view output);
// Count and length of each pattern; label is "include" or "ignore".
Status validate_pattern_values(const std::vector<std::string>& patterns, std::string_view label);
Status validate_source_files(const std::vector<HfImportFile>& files);
Status validate_imported_files(const std::vector<HfImportedFile>& files);
Result<HfImportSummary> source_summary(const std::vector<HfImportFile>& files);
Status validate_repository_path(std::string_view path);
// A path component Git takes for its own directory: ".git" in any letter
// case, or its short name "git~1", with trailing dots and spaces or an NTFS
// stream suffix, as Git refuses them in a work tree.
bool is_git_directory_name(std::string_view name);
Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label);

// The '/'-separated pieces of a repository path, empty ones included.
std::vector<std::string_view> repository_path_pieces(std::string_view path);

// Path components without empty and "." ones, for comparisons that ignore
// doubled or trailing separators.
std::vector<std::string> path_components(const std::filesystem::path& path);

}  // namespace vostrel_core::hub
