/*
 * Decides whether a run may write to an output path. A missing target is authorised, a directory
 * holding this intent's own committed delivery needs confirmation, and other existing content is
 * rejected. A delivery is recognised by a receipt stored in three places, two in the target and
 * one in the run's workspace state, whose bytes must be identical and whose fields and self-hash
 * must hold.
 */
#include "run/output.hpp"

#include <optional>

#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "run/paths.hpp"

namespace vostrel_core::run {

namespace {

constexpr std::uint64_t kMaxMarkerBytes = 1048576;
constexpr core::IdentityKind kPipelineReceipt{"piped", core::detail::with_nul("vostrel-pipeline-receipt-v1")};

// The whole file when it is a direct regular file within the bound.
std::optional<std::string> read_marker(const fs::Path& path) {
    auto bytes = fs::load_bounded(path, kMaxMarkerBytes, {fs::FinalLink::refuse, fs::LinkCount::any}, {});
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
}

bool is_identity(const json::Value* v, std::string_view prefix) {
    if (!v || !v->is_string()) return false;
    std::string_view text = v->as_string();
    // The 65 is the underscore plus 64 hex digits, so a "pipe" identity has 69 characters. A
    // "piped" one has 70 and cannot pass as "pipe".
    return text.size() == prefix.size() + 65 && text.starts_with(prefix) && text[prefix.size()] == '_' &&
           core::is_lower_hex(text.substr(prefix.size() + 1), 64);
}

bool is_string(const json::Value* v, std::string_view expected) {
    return v && v->is_string() && v->as_string() == expected;
}

}  // namespace

// Answers false for every failed check, without saying which, and the caller then rejects the
// output.
bool is_committed_vostrel_delivery(const fs::Path& target, const fs::Path& canonical_root, std::string_view intent_id) {
    auto marker = read_marker(target / ".vostrel-commit.json");
    auto copy = read_marker(target / "pipeline-receipt.json");
    if (!marker || !copy || *marker != *copy) return false;
    // Duplicates are refused before parsing, since two members of one name would leave it open
    // which value the checks below look at.
    if (!utf8::is_valid(*marker) || !json::reject_duplicate_json_members(*marker).ok()) return false;
    auto parsed = json::parse(*marker);
    if (!parsed.ok() || !parsed->is_object()) return false;
    const json::Value& doc = *parsed;

    const json::Value* schema = doc.find("pipeline_receipt_schema_version");
    // The version is compared as written, so 1.0 does not count as 1.
    bool members = is_string(doc.find("namespace"), "vostrel") && schema && schema->is_number() &&
                   schema->as_number_text() == "1" && is_string(doc.find("status"), "committed") &&
                   is_identity(doc.find("pipeline_id"), "pipe") &&
                   is_identity(doc.find("pipeline_receipt_id"), "piped") &&
                   is_identity(doc.find("final_revision"), "rev");
    const json::Value* run = doc.find("run");
    members = members && run && run->is_object() && is_string(run->find("intent_id"), intent_id);
    if (!members) return false;

    // A receipt cannot contain its own hash, so the ID is removed from a copy and the rest is
    // hashed as compact JSON with sorted keys. doc keeps the ID for the comparison.
    json::Value without = doc;
    auto& list = without.as_object().members();
    std::erase_if(list, [](const json::Member& m) { return m.key == "pipeline_receipt_id"; });
    if (doc.find("pipeline_receipt_id")->as_string() !=
        core::blake3_content_id(kPipelineReceipt, json::to_compact(without, json::KeyOrder::sorted)))
        return false;

    auto canonical = fs::canonicalize(target);
    const json::Value* delivery = doc.find("delivery");
    // Ties the receipt to this location: a delivery directory copied elsewhere still names its old
    // path and fails. If the path cannot be resolved or is not UTF-8, the receipt must not carry a
    // delivery string.
    if (canonical.ok() && utf8::is_valid(canonical->native())) {
        if (!is_string(delivery, canonical->native())) return false;
    } else if (delivery && delivery->is_string()) {
        return false;
    }

    const std::string& pipeline_id = doc.find("pipeline_id")->as_string();
    // pipeline_id was checked above to be "pipe_" and hex digits, so it adds exactly one path
    // component and cannot climb out of the directory.
    auto state = read_marker(canonical_root / ".vostrel" / "runs" / std::string(intent_id) / "workspace" / "state" /
                             "pipelines" / pipeline_id / "receipt.json");
    return state && *state == *marker;
}

// Path rules that fail give a fatal decision, while an unusable run root is an error, since then
// nothing can be said about the output.
Result<RunAuthorizationDecision> classify_run_output(const fs::Path& root, const fs::Path& output,
                                                     std::string_view intent_id) {
    const RunAuthorizationDecision fatal{AuthorizationLevel::fatal, AuthorizationStatus::rejected};
    if (!validate_relative_path(output, "output").ok()) return fatal;
    fs::Path canonical = TRY(canonical_directory(root, "run root"));
    if (!reject_symlink_components(canonical, output, "output").ok()) return fatal;
    fs::Path target = canonical / output;
    if (!fs::stat(target).ok())
        return RunAuthorizationDecision{AuthorizationLevel::safe, AuthorizationStatus::authorized};
    // Unlike the stat above, lstat does not follow a final link, so a link to a directory is
    // rejected along with plain files.
    auto st = fs::lstat(target);
    if (!st.ok() || !fs::is_directory(*st)) return fatal;
    if (is_committed_vostrel_delivery(target, canonical, intent_id))
        return RunAuthorizationDecision{AuthorizationLevel::dangerous, AuthorizationStatus::confirmation_required};
    // Even an empty directory ends here, because it holds no receipt.
    return fatal;
}

}  // namespace vostrel_core::run
