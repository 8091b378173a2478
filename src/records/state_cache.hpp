// The binary form of a verified record state, kept beside the store's
// objects: its pages' identities, the fingerprints of their files with the
// clock they were proven at, and their facts as raw digests, under a BLAKE3
// checksum of the rest, so that a later load is a read and a checksum
// rather than a parse of every page.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fingerprint.hpp"
#include "records/state.hpp"

namespace vostrel_core::records {

// The form of bundle, whose page files had the given fingerprints (one per
// page, in order) when their bytes were proven, after the clock read
// recorded_ns; nullopt for facts spelled with upper-case hex, which only
// the pages themselves keep.
std::optional<std::string> encode_state_cache(const JsonlRecordStateBundle& bundle,
                                              std::span<const fs::FileFingerprint> page_files,
                                              std::int64_t recorded_ns);

// The pages the bytes hold for state, whose page files now have the given
// fingerprints; nullopt unless the bytes are a whole, undamaged form of
// exactly this state with its page files unchanged since, and none of them
// was racily clean when it was proven.
std::optional<std::vector<JsonlRecordPage>> decode_state_cache(std::string_view bytes, const JsonlRecordState& state,
                                                               std::span<const fs::FileFingerprint> page_files);

}  // namespace vostrel_core::records
