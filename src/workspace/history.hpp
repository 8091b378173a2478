// The revision history of a workspace: pages of it from HEAD, and the exact
// JSONL bytes of a sealed revision written to a new file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "records/state.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

inline constexpr std::int64_t kMaxRevisionPageSize = 200;

struct RevisionPage {
    bool has_more = false;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::uint64_t returned = 0;
    std::vector<store::DatasetRevision> revisions;  // newest first

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "RevisionPage";
    static constexpr auto json_fields() {
        using T = RevisionPage;
        return json::fields(json::field<&T::has_more>("has_more"), json::field<&T::limit>("limit"),
                            json::field<&T::offset>("offset"), json::field<&T::returned>("returned"),
                            json::field<&T::revisions>("revisions"));
    }
};

// One page of the history newest first; every revision up to one past the
// page is loaded and its stored state verified.
Result<RevisionPage> revision_log(Session& session, std::int64_t offset, std::int64_t limit);

struct ReachableRecordRevision {
    store::DatasetRevision revision;
    records::JsonlRecordStateBundle state;
};

// The keyed JSONL revision of that exact identity on HEAD's chain, with its
// record state, which must keep the revision's content and the workspace's
// id field.
Result<ReachableRecordRevision> resolve_reachable_record_revision(const store::WorkspaceStore& store,
                                                                  const WorkspaceConfig& config,
                                                                  const std::string& revision_id);

struct MaterializeArtifact {
    std::uint8_t schema_version = 1;
    std::string status;
    std::string adapter;
    std::string revision_id;
    std::string state_id;
    std::string dataset_content_id;
    std::string id_field;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::string output;
    bool content_verified = true;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "MaterializeArtifact";
    static constexpr auto json_fields() {
        using T = MaterializeArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::status>("status"),
            json::field<&T::adapter>("adapter"), json::field<&T::revision_id>("revision_id"),
            json::field<&T::state_id>("state_id"), json::field<&T::dataset_content_id>("dataset_content_id"),
            json::field<&T::id_field>("id_field"), json::field<&T::bytes>("bytes"), json::field<&T::records>("records"),
            json::field<&T::output>("output"), json::field<&T::content_verified>("content_verified"));
    }
};

// Writes the verified stored bytes of a reachable JSONL revision to a new
// file outside the state directory; never replaces a file.
Result<MaterializeArtifact> materialize_revision(Session& session, const std::string& revision_id, const Path& output);

}  // namespace vostrel_core::workspace
