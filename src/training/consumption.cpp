/*
 * Binds one split of a verified bundle to one training run by writing a plan file, and later shows
 * whether an accepted plan still fits the live bundle. Both directions go through verified_bundle,
 * whose consumer plan TrainingConsumptionPlan::create turns into a plan with an identity. Planning
 * settles the paths, checks that they are distinct and unused, and writes the plan file last.
 * Inspection reads a plan, compares its identity with the accepted one, then rebuilds the plan
 * from the live bundle and compares identities again.
 */
#include "training/consumption.hpp"

#include <vector>

#include "core/errors.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "training/bundle_info.hpp"
#include "training/errors.hpp"

namespace vostrel_core::training {

namespace {

std::string label_text(std::string_view label, std::string_view rest) { return std::string(label) + std::string(rest); }

// A path's normal components: empty and "." pieces dropped.
struct Components {
    bool absolute = false;
    std::vector<std::string> names;
    bool operator==(const Components&) const = default;
};

// Splits the text on '/', so "/a//./b/" becomes absolute with names a and b. A ".." stays as a
// name: resolve_new_path leaves an inner one to the file system, and
// validate_planned_absolute_path refuses it.
Components components_of(const Path& path) {
    const std::string& text = path.native();
    Components out;
    out.absolute = !text.empty() && text.front() == '/';
    std::size_t start = 0;
    // The <= lets the piece that ends the text be taken; after it start is size + 1 and the loop
    // ends. Empty text or a trailing slash gives an empty last piece, which is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        if (!piece.empty() && piece != ".") out.names.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

// Compares text only and looks nothing up on disk: "/a/./b" equals "/a/b", but "/a/../b" does not
// equal "/b".
bool same_path(const Path& a, const Path& b) { return components_of(a) == components_of(b); }

// Pins that consume-info checks the live bundle against.
struct BundleExpectations {
    std::optional<std::string> bundle;
    std::optional<std::string> revision;
    std::optional<std::string> assurance;
};

// Planning passes no expectations, since the bundle it finds is the one being recorded. Inspection
// passes the three values held in the plan.
Result<TrainingBundleInfo> verified_bundle(const Path& manifest, const BundleExpectations& expect,
                                           const std::string& split) {
    BundleInspection inspection;
    inspection.verify = true;
    inspection.consumer_plan = true;
    inspection.expect_bundle = expect.bundle;
    inspection.expect_revision = expect.revision;
    inspection.require_assurance = expect.assurance;
    inspection.split = split;
    return inspect_training_bundle_with_consumer(manifest, inspection);
}

}  // namespace

Result<Path> canonical_regular_file(const Path& path, std::string_view label) {
    // Uses lstat, and before resolving, because canonicalize would follow a link in the last place
    // and hide that it was one.
    struct stat st = TRY_CTX(fs::lstat(path), label_text("cannot inspect ", label));
    if (!fs::is_regular(st)) return argument(label_text(label, " must be a regular file"));
    return TRY_CTX(fs::canonicalize(path), label_text("cannot resolve ", label));
}

Result<Path> resolve_new_path(const Path& path, std::string_view label) {
    Components parts = components_of(path);
    std::optional<std::string> last;
    // The last name is held apart because it need not exist yet; only the parent is created and
    // resolved.
    if (!parts.names.empty()) {
        last = parts.names.back();
        parts.names.pop_back();
    }
    std::string parent = parts.absolute ? "/" : "";
    // For "/a/b/c" the parent grows from "/" to "/a" to "/a/b"; a relative "x/y" starts empty and
    // gives "x". No separator is added after "" or "/", which avoids a false root and a double
    // slash.
    for (const auto& name : parts.names) parent += (parent.empty() || parent == "/" ? "" : "/") + name;
    // A bare name such as "plan.json" leaves no parent text, so the current directory is used.
    if (!last || parent.empty()) parent = ".";
    TRY_CTX(fs::mkdir_p(parent), label_text("cannot create ", label) + " parent");
    Path canonical = TRY_CTX(fs::canonicalize(parent), label_text("cannot resolve ", label) + " parent");
    // Tested after the parent steps, so a parent that cannot be made or resolved is reported
    // first.
    if (!last || *last == "..") return argument(label_text(label, " has no file name"));
    return canonical / *last;
}

Status validate_planned_absolute_path(const Path& path, std::string_view label) {
    Components parts = components_of(path);
    bool dotdot = false;
    for (const auto& name : parts.names) dotdot = dotdot || name == "..";
    if (!parts.absolute || dotdot)
        return argument(label_text(label, " must be an absolute normalized path without '..'"));
    return {};
}

Result<TrainingConsumptionPlanArtifact> plan_training_consumption(const ConsumptionRequest& request) {
    return plan_training_consumption_for_publication(request, {});
}

Result<TrainingConsumptionPlanArtifact> plan_training_consumption_for_publication(const ConsumptionRequest& request,
                                                                                  const PublicationPaths& published) {
    // The two text checks come first, so a bad request fails before the bundle is verified.
    TRY(validate_run_id(request.run_id));
    TRY(validate_consumer(request.consumer));
    TrainingBundleInfo info = TRY(verified_bundle(request.manifest, {}, request.split));
    Path local_manifest = TRY(canonical_regular_file(request.manifest, "training bundle manifest"));
    // The recorded paths go into the plan and its identity. A published path replaces only what is
    // recorded; verification has already run on request.manifest.
    Path recorded_manifest = local_manifest;
    if (published.manifest) {
        TRY(validate_planned_absolute_path(*published.manifest, "published training bundle manifest"));
        recorded_manifest = *published.manifest;
    }
    Path local_run = TRY(resolve_new_path(request.run_dir, "training consumption run"));
    Path recorded_run = local_run;
    // A published run directory counts only together with a published manifest; otherwise the
    // local run path is recorded.
    if (published.manifest && published.run_dir) {
        TRY(validate_planned_absolute_path(*published.run_dir, "published training consumption run"));
        recorded_run = *published.run_dir;
    }
    Path local_plan = TRY(resolve_new_path(request.plan, "training consumption plan"));
    // The run and manifest are compared as recorded, the plan as the local path it will be written
    // to.
    if (same_path(recorded_run, local_plan) || same_path(recorded_run, recorded_manifest) ||
        same_path(local_plan, recorded_manifest))
        return argument("training consumption manifest, run, and plan paths must be distinct");
    // resolve_new_path made only the parent of the run directory; the directory itself is checked
    // here on its local path and not created.
    if (fs::path_exists_no_follow(local_run))
        return argument("training consumption run directory must not already exist");
    if (fs::path_exists_no_follow(local_plan)) return argument("training consumption plan must name a new file");
    if (!info.consumer_plan) return make_error("verified training bundle did not produce a consumer plan");

    TrainingConsumptionPlan plan = TRY(TrainingConsumptionPlan::create(
        request.run_id, request.consumer, fs::path_text_lossy(recorded_manifest), fs::path_text_lossy(recorded_run),
        std::move(*info.consumer_plan), request.split));
    // The size limit is applied before anything is written, and it is the limit read_file uses, so
    // an oversized plan leaves no file behind.
    std::string text = TRY(plan.to_file_text());
    // The existence check above gives the plain error; no_replace also covers a file that appears
    // between that check and this write.
    TRY(fs::save_file_atomically(local_plan, text, "training consumption plan", {fs::Commit::no_replace}));

    TrainingConsumptionPlanArtifact artifact;
    artifact.schema_version = plan.schema_version;
    artifact.consumption_plan_id = plan.consumption_plan_id;
    artifact.run_id = plan.run_id;
    artifact.consumer = plan.consumer;
    artifact.bundle_id = plan.bundle_id;
    artifact.split = plan.split;
    artifact.records = plan.records;
    artifact.bytes = plan.bytes;
    artifact.shards = plan.shards.size();
    // The plan is reported where it was written, but run_dir as recorded, which may be the
    // published path.
    artifact.plan = fs::path_text_lossy(local_plan);
    artifact.run_dir = plan.run_dir;
    return artifact;
}

Result<TrainingConsumptionRuntime> inspect_training_consumption(const Path& plan_path, std::string_view accepted_id) {
    Path canonical = TRY(canonical_regular_file(plan_path, "training consumption plan"));
    // The path was checked by name, so it may have changed since: no_follow refuses a link put in
    // its place, and non_blocking keeps the open from waiting on a pipe.
    fs::Fd file = TRY_CTX(fs::open_read(canonical, {.no_follow = true, .non_blocking = true}),
                          "cannot open training consumption plan");
    TrainingConsumptionPlan plan = TRY(TrainingConsumptionPlan::read_file(file));
    // read_file has already matched the identity to the content, so this one comparison covers
    // every field of the plan, and a mismatch ends here before the bundle is verified.
    if (plan.consumption_plan_id != accepted_id) return core::raise(ConsumptionNotAuthorizedError());

    // Every later failure returns this one error, so the cause inside verified_bundle or create is
    // not passed on.
    Error stale = core::raise(StaleConsumptionInputError());
    BundleExpectations expect{plan.bundle_id, plan.source.revision_id, plan.source.assurance};
    auto info = verified_bundle(plan.manifest_path, expect, plan.split);
    if (!info || !info->consumer_plan) return stale;
    // Run values come from the plan and shards from the live bundle. Equal identities then mean
    // that source, counts and shards are unchanged too, without comparing them one by one.
    auto rebuilt = TrainingConsumptionPlan::create(plan.run_id, plan.consumer, plan.manifest_path, plan.run_dir,
                                                   std::move(*info->consumer_plan), plan.split);
    if (!rebuilt || rebuilt->consumption_plan_id != plan.consumption_plan_id) return stale;
    return plan.runtime(canonical);
}

}  // namespace vostrel_core::training
