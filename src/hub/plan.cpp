/*
 * Turns an import request into a published plan file. The request is checked locally first:
 * repository id, revision, paths and patterns. Only then is the hub asked to resolve the revision
 * to a commit and to list that commit's files, which the include and ignore patterns narrow down.
 * The result is serialised and written to a path that must still be free. The output directory
 * itself is not created here, while the plan's parent directories are.
 */
#include "hub/plan.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::hub {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kNested = "Hugging Face import output and plan paths must not contain one another";

// Existence following links; a failed inspection counts as absent.
bool path_exists(const Path& path) { return fs::stat(path).ok(); }

Error empty_path_error() { return Error::os(EINVAL).context("cannot make an empty path absolute"); }

// Compares whole components, so "/data/set" contains "/data/set/plan.json" but not
// "/data/settings.json". Equal paths count as nested too. The swap puts the shorter list first,
// which std::equal needs because it reads as many elements from y as x has.
bool is_nested(const Path& a, const Path& b) {
    std::vector<std::string> x = path_components(a), y = path_components(b);
    if (x.size() > y.size()) std::swap(x, y);
    return std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

// An empty pattern list gives an empty set; the caller decides what that means. The first pattern
// that does not compile ends the build.
Result<glob::GlobSet> build_glob_set(const std::vector<std::string>& patterns, std::string_view label) {
    TRY(validate_pattern_values(patterns, label));
    glob::GlobSet set;
    for (const std::string& p : patterns) {
        auto compiled = glob::Pattern::compile(p);
        if (!compiled.ok())
            return make_error("invalid Hugging Face " + std::string(label) + " pattern: " + compiled.error().render());
        set.add(std::move(compiled).value());
    }
    return set;
}

bool has_default_import_extension(std::string_view repository_path) {
    std::size_t slash = repository_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? repository_path : repository_path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".json" is refused. The comparison
    // below is case-sensitive and sees just the last suffix: "a.csv.gz" yields "gz" and is not
    // selected.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    return ext == "csv" || ext == "json" || ext == "jsonl" || ext == "arrow" || ext == "parquet";
}

// No link is followed, so "link/.." simply drops "link". For example "/data/a/../b/" becomes
// "/data/b".
Result<Path> lexical_normalize(const Path& path) {
    if (path.empty()) return empty_path_error();
    Path absolute = path.is_absolute() ? path : TRY(fs::current_directory()) / path;
    Path out;
    for (const auto& part : absolute) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            // At the root there is nothing left to remove, so "/.." stays "/".
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

// Climbs to the nearest existing ancestor, canonicalises that and puts the missing names back,
// creating nothing. If "/data" links to "/mnt/d", then "/data/new/set" remembers "set" and "new"
// and resolves to "/mnt/d/new/set".
Result<Path> resolve_new_import_output(const Path& output) {
    Path current = TRY(lexical_normalize(output));
    if (!current.has_relative_path()) return make_error("Hugging Face import output has no file name");
    std::vector<Path> remembered;
    while (!path_exists(current)) {
        // The parent of the root is the root itself, so without this exit the loop would never
        // end.
        if (!current.has_relative_path()) return make_error("cannot resolve Hugging Face import output");
        remembered.push_back(current.filename());
        current = current.parent_path();
    }
    Path resolved = TRY_CTX(fs::canonicalize(current), "cannot resolve Hugging Face import output");
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) resolved /= *it;
    return resolved;
}

// The directory has to exist before it can be canonicalised, hence the creation first. A bare file
// name uses the working directory.
Result<Path> resolve_new_plan_path(const Path& plan) {
    fs::OutputSplit split = fs::split_output_path(plan);
    if (!split.file_name) return make_error("Hugging Face import plan has no file name");
    Path parent = split.parent ? *split.parent : Path(".");
    TRY_CTX(fs::mkdir_p(parent, 0777), "cannot create Hugging Face import plan directory");
    Path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve Hugging Face import plan directory");
    return canonical / *split.file_name;
}

Status ensure_paths_are_separate(const Path& a, const Path& b) {
    if (is_nested(a, b)) return make_error(std::string(kNested));
    return {};
}

Result<HfImportPlanArtifact> plan_hf_import(const HfImportPlanRequest& request) {
    HfHubHttpClient hub = TRY(HfHubHttpClient::from_environment());
    return plan_hf_import(request, hub);
}

Result<HfImportPlanArtifact> plan_hf_import(const HfImportPlanRequest& request, HfHubMetadataClient& hub) {
    TRY(validate_repo_id(request.repo_id));
    TRY(validate_requested_revision(request.revision));
    if (path_exists(request.output) || path_exists(request.plan))
        return make_error("Hugging Face import output and plan must name new paths");
    Path output = TRY(lexical_normalize(request.output));
    Path plan = TRY(lexical_normalize(request.plan));
    // Checked on the text alone before resolve_new_plan_path creates directories, so a plainly
    // nested pair leaves nothing on disk.
    TRY(ensure_paths_are_separate(output, plan));
    glob::GlobSet includes = TRY(build_glob_set(request.includes, "include"));
    glob::GlobSet ignores = TRY(build_glob_set(request.ignores, "ignore"));
    Path final_output = TRY(resolve_new_import_output(request.output));
    Path final_plan = TRY(resolve_new_plan_path(request.plan));
    // Repeated on the resolved paths, because links can bring two paths together whose texts look
    // separate.
    TRY(ensure_paths_are_separate(final_output, final_plan));
    // Both texts are checked before anything is published, so a failure
    // never leaves a plan behind that blocks the retry.
    std::string output_text =
        TRY(fs::path_text(final_output, make_error("Hugging Face import output path must be valid UTF-8")));
    std::string plan_text =
        TRY(fs::path_text(final_plan, make_error("Hugging Face import plan path must be valid UTF-8")));

    auto commit = hub.resolve_dataset_revision(request.repo_id, request.revision);
    if (!commit.ok()) return hub.sanitized("cannot resolve Hugging Face dataset revision", commit.error());
    TRY(validate_resolved_commit(*commit));
    // Listing by commit rather than by the requested revision keeps the file list tied to the
    // recorded commit even if a branch moves meanwhile.
    auto listed = hub.list_dataset_files(request.repo_id, *commit);
    if (!listed.ok()) return hub.sanitized("cannot list Hugging Face dataset tree", listed.error());

    std::vector<HfImportFile> selected;
    // Include patterns replace the extension rule instead of adding to it; ignore patterns apply
    // in both cases.
    const bool by_extension = request.includes.empty();
    for (HfImportFile& file : *listed) {
        bool wanted = by_extension ? has_default_import_extension(file.path) : includes.matches(file.path);
        if (wanted && !ignores.matches(file.path)) selected.push_back(std::move(file));
    }

    HfImportPlan document = TRY(HfImportPlan::create(request.repo_id, request.revision, *commit, request.includes,
                                                     request.ignores, output_text, std::move(selected)));
    std::string bytes = TRY(document.to_json());
    // The existence check at the top may be out of date by now, so the commit itself must refuse
    // to replace a file.
    TRY(fs::save_file_atomically(final_plan, bytes, "Hugging Face import plan",
                                 fs::WriteOptions{.commit = fs::Commit::no_replace}));
    return HfImportPlanArtifact{document.schema_version,      document.plan_id,         document.repo_id,
                                document.requested_revision,  document.resolved_commit, document.summary.total_files,
                                document.summary.total_bytes, std::move(plan_text),     std::move(output_text)};
}

}  // namespace vostrel_core::hub
