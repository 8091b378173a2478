// Proves that a bundle directory on disk is exactly what its manifest says:
// the set of files, every shard's size, records, identity, split
// assignment and order, and record identities unique across the bundle.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"
#include "training/bundle_manifest.hpp"

namespace vostrel_core::training {

// Opens a regular file of dir by its own name, never through a symbolic
// link, and checks its type.
Result<fs::Fd> open_entry_direct(const fs::DirHandle& dir, std::string_view name, std::string_view label);

// The manifest was parsed from manifest_bytes and validated; nothing is written.
Status verify_bundle_files(const fs::DirHandle& bundle_dir, const TrainingBundleManifest& manifest,
                           std::string_view manifest_bytes);

}  // namespace vostrel_core::training
