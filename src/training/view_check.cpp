/*
 * Resolves a subset recipe against a JSONL dataset while making sure that neither input moves
 * underneath. check_subset_view drives the flow: it loads the recipe, compares the live dataset
 * with sealed HEAD, binds the sealed identities and hands binding and recipe to
 * inspect_subset_view, whose view fills the artifact. Both file readers follow one pattern:
 * fingerprint, read, fingerprint again, then reopen parent and file by path and compare. What was
 * read is returned only after these comparisons succeed.
 */
#include "training/view_check.hpp"

#include <cstring>
#include <unordered_set>

#include "core/errors.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "records/digest_set.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"
#include "training/bundle_files.hpp"
#include "training/errors.hpp"
#include "training/record_index.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::training {

namespace {

using Path = std::filesystem::path;

Error recipe_error(std::string message) { return core::raise(core::InvalidRecipeError(std::move(message))); }

// The final name of a path that names a file, or none.
std::optional<std::string> file_name_of(const Path& path) {
    // A path ending in a slash, such as "recipes/", has an empty filename, and "." and ".." name
    // directories, so these give none.
    Path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name.native();
}

Path parent_or_current(const Path& path) {
    // A bare name such as "recipe.json" has an empty parent; "." stands in for it so that there is
    // a directory to canonicalize and open.
    Path parent = path.parent_path();
    return parent.empty() ? Path(".") : parent;
}

}  // namespace

// Parsing comes last, so the bytes are interpreted only once the file and its path have proved
// stable.
Result<JsonlSubsetRecipe> load_subset_recipe_file(const Path& path) {
    auto name = file_name_of(path);
    if (!name) return recipe_error("subset recipe must name a file");
    // Resolves the parent alone. Canonicalizing the whole path would replace a link in the last
    // position with its target before open_bounded_direct_file could see it.
    auto canonical = fs::canonicalize(parent_or_current(path));
    if (!canonical) return recipe_error("cannot resolve subset recipe parent");
    auto dir = fs::DirHandle::open(*canonical);
    if (!dir) return recipe_error("cannot open subset recipe parent");
    auto dir_id = dir->stat_self();
    if (!dir_id) return recipe_error("cannot inspect subset recipe parent");

    auto file = open_bounded_direct_file(*dir, *name, kMaxSubsetRecipeBytes, "subset recipe");
    if (!file) return recipe_error("subset recipe must be a bounded direct regular file");
    auto st = fs::fstat(*file);
    if (!st) return recipe_error("cannot inspect subset recipe");
    // Taken from the same stat that is passed to the read, so the later comparisons cover the
    // whole time since that stat.
    const fs::FileFingerprint before = fs::FileFingerprint::of(*st);
    auto bytes = fs::read_regular(*file, *st, kMaxSubsetRecipeBytes, fs::LinkCount::any, {});
    if (!bytes) {
        // Within the limit when opened: a larger file grew since.
        if (fs::load_failure(bytes.error()).kind == fs::LoadFailureKind::too_large)
            return recipe_error("subset recipe changed while being read");
        return recipe_error("cannot read subset recipe");
    }
    // Asks the open descriptor again, which notices a change made in place to this very file.
    auto after = fs::FileFingerprint::of(*file);
    if (!after) return recipe_error("cannot inspect subset recipe");
    if (*after != before) return recipe_error("subset recipe changed while being read");

    // The open descriptor keeps pointing at the old file when another one is renamed over its
    // name, so the path is walked a second time to notice a replacement.
    auto again = fs::DirHandle::open(*canonical);
    if (!again) return recipe_error("subset recipe parent changed");
    auto reopened = open_bounded_direct_file(*again, *name, kMaxSubsetRecipeBytes, "subset recipe");
    if (!reopened) return recipe_error("subset recipe path changed");
    auto again_id = again->stat_self();
    if (!again_id) return recipe_error("subset recipe parent changed");
    // For the directory, being the same one is enough: adding an unrelated entry updates its
    // modification time without touching the recipe. The file itself is held to full equality
    // below.
    if (!fs::FileFingerprint::of(*again_id).same_file(fs::FileFingerprint::of(*dir_id)))
        return recipe_error("subset recipe changed while being read");
    auto reopened_print = fs::FileFingerprint::of(*reopened);
    if (!reopened_print) return recipe_error("subset recipe path changed");
    if (*reopened_print != before) return recipe_error("subset recipe changed while being read");

    if (!utf8::is_valid(*bytes)) return recipe_error("subset recipe must be UTF-8 JSON");
    auto recipe = JsonlSubsetRecipe::from_json(*bytes);
    if (!recipe) return recipe_error("subset recipe is invalid");
    return std::move(recipe).value();
}

// Selection runs during the read, before the content is known to be the bound one. The selected
// pairs stay local and become a view only after the content identity, the fingerprints and the
// reopened path agree.
Result<JsonlSubsetViewBinding> inspect_subset_view(const Path& source_path, const TrainingSourceBinding& binding,
                                                   const JsonlSubsetRecipe& recipe) {
    TRY(binding.validate());
    TRY(recipe.validate());
    auto name = file_name_of(source_path);
    if (!name) return make_error("subset view source must name a file");
    Path canonical =
        TRY_CTX(fs::canonicalize(parent_or_current(source_path)), "cannot resolve subset view source parent");
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(canonical), "cannot open subset view source parent");
    const fs::FileFingerprint dir_id =
        fs::FileFingerprint::of(TRY_CTX(dir.stat_self(), "cannot inspect pinned directory"));

    auto file = open_bounded_direct_file(dir, *name, kMaxViewSourceBytes, "subset view source");
    if (!file) return changed("subset view source path changed");
    auto before = fs::FileFingerprint::of(*file);
    if (!before) return changed("subset view source changed");

    // The binding stands for content that already passed structural checks, so a malformed line, a
    // missing id or a repeated one is reported as a changed source, not as bad data.
    const std::string structural = "subset view source changed after structural validation";
    records::JsonlLineReader lines(*file);
    records::DigestSet seen;
    std::vector<SelectedRecord> selected;
    std::uint64_t count = 0;
    while (true) {
        auto next = lines.next();
        if (!next) {
            // An operating system error says nothing about the content and is passed on as it is;
            // other reader errors count as a change.
            if (next.error().has_os_error()) return std::move(next).error();
            return changed(structural);
        }
        if (!*next) break;
        std::string_view text = (*next)->text;
        if (!utf8::is_valid(text)) return changed(structural);
        if (records::is_blank_line(text)) continue;
        // The increment comes first, so exactly kMaxSubsetSourceRecords records pass and the next
        // one fails. Blank lines were skipped above and do not count.
        if (++count > kMaxSubsetSourceRecords) return make_error("subset view source exceeds the record limit");
        auto value = json::parse_data(text);
        if (!value || !value->is_object()) return changed(structural);
        const json::Value* id = value->find(binding.id_field);
        if (id == nullptr) return changed(structural);
        auto digest = records::jsonl_record_id_digest(*id);
        // A false from insert is taken as an identity already met earlier in the file. This runs
        // before selection, so duplicates are refused even among records the recipe would drop.
        if (!digest || !seen.insert(*digest)) return changed(structural);
        if (auto kept = select_record(recipe, *value, *digest)) selected.push_back(*kept);
    }
    const std::string while_inspected = "subset view source changed while it was inspected";
    auto after = fs::FileFingerprint::of(*file);
    if (!after) return changed("subset view source changed");
    // The loop has reached the end of the file by now, so the reader's identity stands for the
    // whole source; asking earlier would compare a part of it with the whole.
    if (lines.recordset_id() != binding.dataset_content_id || !(*after == *before)) return changed(while_inspected);

    auto again = fs::DirHandle::open(canonical);
    if (!again) return changed("subset view source parent changed");
    auto again_id = again->stat_self();
    if (!again_id) return changed("subset view source parent changed");
    if (!fs::FileFingerprint::of(*again_id).same_file(dir_id))
        return changed("subset view source parent changed while it was inspected");
    auto reopened = open_bounded_direct_file(*again, *name, kMaxViewSourceBytes, "subset view source");
    if (!reopened) return changed("subset view source path changed");
    auto reopened_print = fs::FileFingerprint::of(*reopened);
    if (!reopened_print) return changed("subset view source changed");
    if (!(*reopened_print == *before)) return changed(while_inspected);

    // count covers the records read, not the ones kept: with 10 records of which 3 match, the view
    // gets 10 and a list of three.
    return JsonlSubsetViewBinding::create(binding, recipe, count, std::move(selected));
}

// The recipe is loaded first, so a bad one fails before the workspace is asked for.
Result<ViewCheckArtifact> check_subset_view(workspace::Session& session, const Path& recipe_path) {
    JsonlSubsetRecipe recipe = TRY(load_subset_recipe_file(recipe_path));
    const workspace::LoadedWorkspace& loaded = *TRY(session.workspace(workspace::DatasetCheck::on));
    const workspace::WorkspaceConfig& config = loaded.config;
    if (!config.is_jsonl())
        return core::raise(core::InvalidArgumentError("subset views require a keyed JSONL workspace"));
    workspace::RecordHead head = TRY(session.take_record_head());
    const records::JsonlRecordState& sealed = head.baseline.state();
    if (sealed.findings != 0) return make_error("sealed JSONL HEAD contains structural findings");
    records::BuiltJsonlRecordState live = TRY(workspace::scan_live_record_state_with_byte_limit(config));
    // Both identities must match. This compares an earlier scan of the live data;
    // inspect_subset_view reads the dataset anew and checks it against the same sealed content
    // identity, which catches an edit made in between.
    if (live.state().record_state_id != sealed.record_state_id ||
        live.state().dataset_content_id != sealed.dataset_content_id)
        return core::raise(
            core::UnstagedChangesError("live JSONL dataset differs from sealed HEAD; seal it before checking a view"));

    TrainingSourceBinding source = TRY(TrainingSourceBinding::create(
        head.dataset_id, head.revision.revision_id, sealed.record_state_id, sealed.dataset_content_id,
        config.id_field(), config.quality_policy_id(), head.revision.accepted_report_id));
    JsonlSubsetViewBinding view = TRY(inspect_subset_view(workspace::dataset_path(config), source, recipe));
    std::string state_text = loaded.state_dir_text;

    ViewCheckArtifact artifact;
    artifact.dataset_id = source.dataset_id;
    artifact.revision_id = source.revision_id;
    artifact.state_id = source.state_id;
    artifact.assurance = source.assurance;
    artifact.recipe_id = view.recipe_id;
    artifact.view_id = view.view_id;
    artifact.source_records = view.source_records;
    artifact.selected_records = view.selected_records;
    // An empty selection is no error here: the artifact is still returned, with exportable false.
    artifact.exportable = view.selected_records > 0;
    artifact.state_dir = std::move(state_text);
    return artifact;
}

}  // namespace vostrel_core::training
