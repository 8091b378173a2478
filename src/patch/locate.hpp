// Finding location: one finding of the verified staged JSONL review, as
// coordinates in the current candidate file, one page at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "records/state.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::patch {

using Path = fs::Path;

inline constexpr std::int64_t kMaxLocationPage = 200;
inline constexpr std::uint64_t kMaxReportBytes = 268435456;

struct FindingLocationPage {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::uint64_t returned = 0;
    std::uint64_t total = 0;
    bool has_more = false;

    static constexpr std::string_view kJsonName = "FindingLocationPage";
    static constexpr auto json_fields() {
        using T = FindingLocationPage;
        return json::fields(json::field<&T::offset>("offset"), json::field<&T::limit>("limit"),
                            json::field<&T::returned>("returned"), json::field<&T::total>("total"),
                            json::field<&T::has_more>("has_more"));
    }
};

// Written without a tag: the members tell the two shapes apart.
using FindingLocation = std::variant<records::JsonlRecordLocation, records::JsonlStructuralLocation>;

struct FindingLocationsArtifact {
    std::string report_content_id;
    std::string finding_id;
    std::string finding_code;
    std::string change_id;
    std::string changeset_id;
    std::string candidate_state_id;
    std::string candidate_dataset_content_id;
    bool evidence_truncated = false;
    FindingLocationPage page;
    std::vector<FindingLocation> locations;

    // The record locations of the page, in page order.
    std::vector<records::JsonlRecordLocation> record_locations() const;
    json::Value to_value() const;
};

// The selectors are exact identities.
Result<FindingLocationsArtifact> locate_changeset_finding(workspace::Session& session, const Path& report_path,
                                                          const std::string& finding_id, const std::string& change_id,
                                                          const std::string& changeset_id, std::int64_t offset,
                                                          std::int64_t limit);

// The same in a staged change already loaded from the session's workspace
// `loaded`: the live file proved to be the candidate and the report the
// deterministic review, once. The caller re-checks what may change afterwards.
Result<FindingLocationsArtifact> locate_finding_in(workspace::Session& session,
                                                   const workspace::LoadedWorkspace& loaded,
                                                   const workspace::RecordChangesetContext& context,
                                                   const Path& report_path, const std::string& finding_id,
                                                   std::int64_t offset, std::int64_t limit);

// The report file's bytes: a direct regular file of at most 256 MiB.
Result<std::string> load_direct_bounded_report(const Path& path);

bool is_patchable_quality_code(std::string_view code);

}  // namespace vostrel_core::patch
