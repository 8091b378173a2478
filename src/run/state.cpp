/*
 * Keeps the plan of each run attempt on disk and finds it again for resume. Storing verifies the
 * plan, builds the workspace and attempt directories one component at a time, then publishes the
 * text without replacing a different one. Resuming goes the other way: it checks the two ids,
 * searches the intent directories for the attempt, reads the file through one open descriptor and
 * compares the ids inside it. Both ways resolve the run root first, because later prefix checks
 * compare path components as text.
 */
#include "run/state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"
#include "run/paths.hpp"

namespace vostrel_core::run {

namespace {

constexpr std::string_view kReadRemediation = "discard the invalid attempt and create a new run plan";

// Relative on purpose: it is joined to the canonical root, and is also passed alone to the symlink
// check, which takes the root separately.
const fs::Path kRunsDirectory = fs::Path(".vostrel") / "runs";

// The components of path below root, or empty when path does not start with it.
std::optional<fs::Path> below(const fs::Path& root, const fs::Path& path) {
    // Whole components are compared, not characters: with root "/a/b", the path "/a/b/c" leaves
    // "c", while "/a/bc" is refused because "bc" differs from "b".
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    // A path equal to the root gives an empty path inside the optional, which callers must keep
    // apart from nullopt, the answer for a path outside the root.
    fs::Path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

}  // namespace

// Walks down from the root, so a parent is known to be a real directory before its child is looked
// up or made. The root itself is not checked here, and a dir equal to the root succeeds without
// touching the disk.
Status ensure_direct_directory_tree(const fs::Path& root, const fs::Path& dir) {
    auto rest = below(root, dir);
    if (!rest)
        return control_error("RUN_PATH_INVALID", "run state escaped its root: prefix not found",
                             "use the default .vostrel run state directory");
    fs::Path built = root;
    for (const auto& component : *rest) {
        built /= component;
        // Captures built by reference, so the message names the component reached when the lambda
        // is called.
        auto conflict = [&] {
            return control_error("RUN_STATE_CONFLICT",
                                 "run state component " + fs::path_text_lossy(built) + " is not a direct directory",
                                 "remove or relocate the conflicting run state path");
        };
        // lstat does not follow a final link, so a symlink to a directory counts as a conflict and
        // run state cannot be led elsewhere through it.
        auto st = fs::lstat(built);
        if (st.ok()) {
            if (!fs::is_directory(*st)) return conflict();
            continue;
        }
        // Just a missing entry leads on to mkdir; another failure, such as denied permission, is
        // reported as it is.
        if (st.error().os_errno() != ENOENT) return io_error("RUN_PLAN_WRITE_FAILED", st.error());
        // The process umask narrows mode 0777.
        if (::mkdir(built.c_str(), 0777) == 0) continue;
        // Saved at once, since the lstat below may overwrite errno.
        int err = errno;
        // Another run may have created the same shared directory meanwhile;
        // a real directory there is what was wanted.
        if (err == EEXIST) {
            auto again = fs::lstat(built);
            if (again.ok() && fs::is_directory(*again)) continue;
            if (again.ok()) return conflict();
        }
        // Reached when mkdir failed for another reason, or when the second lstat failed too; the
        // mkdir error is the one reported.
        return io_error("RUN_PLAN_WRITE_FAILED", Error::os(err));
    }
    return {};
}

// Publishing the same plan twice succeeds without a second write, so a repeated call is harmless.
// Different bytes under the same path are a conflict, because an attempt is bound to one plan.
Status publish_immutable_plan(const fs::Path& path, std::string_view bytes) {
    if (fs::stat(path).ok()) {
        fs::LoadMessages messages;
        messages.too_large = "existing run plan exceeds 1048576 bytes";
        messages.not_regular = "existing run plan is not a direct regular file";
        // The size bound applies to the existing file before it is compared. The limit is also
        // spelled out in the message text above, so both must change together.
        auto existing = fs::load_bounded(path, kMaxPlanBytes, {fs::FinalLink::refuse, fs::LinkCount::any}, messages);
        if (!existing.ok()) return io_error("RUN_PLAN_READ_FAILED", existing.error());
        if (*existing == bytes) return {};
        return control_error("RUN_PLAN_CONFLICT", "existing attempt plan has different contents",
                             "resume the existing attempt or create a new attempt");
    }
    // A file may appear between the stat above and this write; no_replace makes the write fail
    // then instead of overwriting that plan.
    Status saved = fs::save_file_atomically(path, bytes, "run plan", {fs::Commit::no_replace, fs::FileMode::standard});
    if (!saved.ok())
        return control_error("RUN_PLAN_WRITE_FAILED", saved.error().messages().front(),
                             "verify run state ownership and retry with a new attempt");
    return {};
}

// Order matters: verification and the authorization check come before the first directory is made,
// so a refused plan leaves nothing behind. The plan file comes last, after its parent directories
// exist.
Result<PersistedRunPlan> persist_run_plan(const fs::Path& root, const RunPlanArtifact& plan) {
    TRY(plan.verify());
    if (plan.authorization.status == AuthorizationStatus::rejected)
        return control_error("RUN_AUTHORIZATION_REJECTED", "fatal run preflight failed; no run state was created",
                             "choose an empty output or the Vostrel delivery owned by this intent");
    fs::Path canonical = TRY(canonical_directory(root, "run root"));
    // The layout is .vostrel/runs/<intent>/attempts/<attempt>/plan.json. The workspace sits beside
    // attempts, so attempts of one intent share it.
    fs::Path intent = canonical / kRunsDirectory / plan.intent_id;
    PersistedRunPlan out{intent / "workspace", intent / "attempts" / plan.attempt_id, {}};
    TRY(ensure_direct_directory_tree(canonical, out.workspace_dir));
    TRY(ensure_direct_directory_tree(canonical, out.attempt_dir));
    // This text is what gets stored and compared on a repeat, so a change in its layout would make
    // an existing plan conflict.
    std::string text = plan.to_pretty();
    // The bound is inclusive, as in read_plan: 1048576 bytes are written, 1048577 are refused, so
    // no plan is stored that the reader would reject for size.
    if (text.size() > kMaxPlanBytes)
        return control_error(
            "RUN_PLAN_WRITE_FAILED",
            "run plan is " + std::to_string(text.size()) + " bytes > limit " + std::to_string(kMaxPlanBytes),
            "reduce the task or parameter size");
    out.plan_path = out.attempt_dir / "plan.json";
    TRY(publish_immutable_plan(out.plan_path, text));
    return out;
}

// The type, size and link count come from the opened file, not from a second look at the path, so
// swapping the path after the open does not change what is checked.
Result<RunPlanArtifact> read_plan(const fs::Path& path) {
    const std::string unbounded = "persisted run plan must be a bounded direct regular file";
    auto opened = fs::open_regular(path, {.final_link = fs::FinalLink::refuse}, {});
    if (!opened.ok()) {
        // A wrong file type means a corrupt plan, while other open failures stay I/O errors with
        // their own cause.
        if (fs::load_failure(opened.error()).kind == fs::LoadFailureKind::not_regular)
            return corrupt(unbounded, kReadRemediation);
        return io_error("RUN_PLAN_READ_FAILED", opened.error());
    }
    // The size is refused with the type, before the link count.
    if (static_cast<std::uint64_t>(opened->st.st_size) > kMaxPlanBytes) return corrupt(unbounded, kReadRemediation);
    // A second hard link would let the plan be changed under another name.
    if (opened->st.st_nlink != 1) return corrupt("persisted run plan must not be hard linked", kReadRemediation);
    // The limit is passed again because the file can grow after its size was taken. The link count
    // was settled above, hence any.
    auto bytes = fs::read_regular(opened->fd, opened->st, kMaxPlanBytes, fs::LinkCount::any, {});
    if (!bytes.ok()) {
        if (fs::load_failure(bytes.error()).kind == fs::LoadFailureKind::too_large)
            return corrupt("persisted run plan exceeds 1048576 bytes", kReadRemediation);
        return io_error("RUN_PLAN_READ_FAILED", bytes.error());
    }
    return parse_plan(*bytes);
}

// The checks run from bytes to meaning: encoding, duplicate members, typed form, exact set of
// fields, and last the plan's own verification.
Result<RunPlanArtifact> parse_plan(std::string_view bytes) {
    if (!utf8::is_valid(bytes))
        return corrupt("persisted run plan is not valid UTF-8: " + utf8::invalid_sequence_message(bytes),
                       kReadRemediation);
    // Ruled out before decoding, so the typed and the generic reading below cannot rest on
    // different copies of one member.
    if (!json::reject_duplicate_json_members(bytes).ok())
        return corrupt("persisted run plan JSON is ambiguous: invalid JSON", kReadRemediation);
    auto typed = json::decode<RunPlanArtifact>(bytes);
    if (!typed.ok()) return corrupt("persisted run plan is invalid JSON: " + typed.error().render(), kReadRemediation);
    auto generic = json::parse(bytes);
    if (!generic.ok())
        return corrupt("persisted run plan is invalid JSON: " + generic.error().render(), kReadRemediation);
    // Writes the typed plan back as a value and compares it with the raw document. A member the
    // typed form does not hold exists just on the raw side and fails here. Both sides are sorted,
    // so member order does not matter.
    if (!(typed->to_value().sorted() == generic->sorted()))
        return corrupt("persisted run plan contains unknown or noncanonical fields",
                       "discard the modified attempt and create a new run plan");
    TRY(typed->verify());
    return std::move(typed).value();
}

Status validate_prefixed_id(std::string_view value, std::string_view prefix, std::string_view field) {
    // The 65 is the underscore plus 64 digits: "plan" needs 69 characters and "attempt" 72. The
    // length test comes first so that the index and substr after it stay in range.
    bool ok = value.size() == prefix.size() + 65 && value.starts_with(prefix) && value[prefix.size()] == '_' &&
              core::is_lower_hex(value.substr(prefix.size() + 1), 64);
    if (ok) return {};
    return control_error("RUN_PLAN_MISMATCH",
                         std::string(field) + " must be a canonical " + std::string(prefix) + "_ identity",
                         "copy the exact " + std::string(field) + " from the strict run response");
}

// The attempt id alone does not tell the intent, so each intent directory is probed for it. The
// caller must also name the plan it accepts, which ties the resume to that exact plan.
Result<RunPlanArtifact> load_run_plan_for_resume(const fs::Path& root, std::string_view attempt_id,
                                                 std::string_view accept_plan) {
    // The id becomes a path component below; after this check it holds no separator or dots.
    TRY(validate_prefixed_id(attempt_id, "attempt", "attempt_id"));
    TRY(validate_prefixed_id(accept_plan, "plan", "accept_plan"));
    fs::Path canonical = TRY(canonical_directory(root, "run root"));
    TRY(reject_symlink_components(canonical, kRunsDirectory, "run state"));
    const fs::Path runs = canonical / kRunsDirectory;
    auto reader = fs::DirReader::open(runs);
    // A runs directory that cannot be opened, for instance because no run was ever stored, is
    // reported as an attempt not found.
    if (!reader.ok())
        return control_error("RUN_ATTEMPT_NOT_FOUND", "cannot find persisted run attempts: " + reader.error().render(),
                             "pass an attempt_id returned by a prior strict run");
    std::vector<fs::Path> candidates;
    std::size_t entries = 0;
    for (;;) {
        auto next = reader->next();
        if (!next.ok()) return io_error("RUN_PLAN_READ_FAILED", next.error());
        if (!*next) break;
        // Entries are counted before their type is known, so stray files count too: 4096 pass and
        // the 4097th stops the search.
        if (++entries > kMaxResumeIntents)
            return control_error("RUN_STATE_LIMIT_EXCEEDED", "run state contains more than 4096 intents",
                                 "garbage collect old run attempts before resuming");
        fs::Path entry = runs / (*next)->name;
        auto st = fs::lstat(entry);
        if (!st.ok()) return io_error("RUN_PLAN_READ_FAILED", st.error());
        // lstat again, so a symlinked intent directory is passed over.
        if (!fs::is_directory(*st)) continue;
        fs::Path candidate = entry / "attempts" / std::string(attempt_id) / "plan.json";
        if (fs::stat(candidate).ok()) candidates.push_back(std::move(candidate));
    }
    // Zero matches and several matches both fail, and the message gives the count; picking one of
    // several would be a guess.
    if (candidates.size() != 1)
        return control_error(
            "RUN_ATTEMPT_NOT_FOUND",
            "found " + std::to_string(candidates.size()) + " persisted plans for " + std::string(attempt_id),
            "pass one exact attempt_id returned by a prior strict run");
    auto relative = below(canonical, candidates.front());
    if (!relative)
        return corrupt("persisted plan escaped the run root: prefix not found",
                       "discard the invalid run state and create a new attempt");
    // The earlier check ended at the runs directory; this one covers the intent, attempt and file
    // components found since.
    TRY(reject_symlink_components(canonical, *relative, "run plan"));
    RunPlanArtifact plan = TRY(read_plan(candidates.front()));
    // Compares the ids stored in the plan, since the path shows just where the file was put.
    if (plan.attempt_id != attempt_id || plan.plan_id != accept_plan)
        return control_error("RUN_PLAN_MISMATCH",
                             "attempt " + plan.attempt_id + " is bound to plan " + plan.plan_id + "; accepted " +
                                 std::string(accept_plan),
                             "resume with --resume " + plan.attempt_id + " --accept-plan " + plan.plan_id);
    return plan;
}

}  // namespace vostrel_core::run
