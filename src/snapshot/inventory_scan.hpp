// The ImageFolder inventory scan over a dataset directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "snapshot/inventory.hpp"

namespace vostrel_core::snapshot {

inline constexpr std::size_t kMaxInventoryThreads = 8;
inline constexpr std::uint64_t kMaxMediaBytes = 33554432;

// The inventory command: a schema-2 scan written to an output outside the dataset.
Result<DatasetInventory> create_inventory(const std::filesystem::path& root, const std::filesystem::path& output,
                                          std::size_t threads);
Result<DatasetInventory> scan_inventory_for_schema(const std::filesystem::path& root, std::size_t threads,
                                                   std::uint8_t schema);
// The scan; an output, when given, is only checked against the dataset.
Result<DatasetInventory> scan_inventory_impl(const std::filesystem::path& root, std::size_t threads,
                                             const std::optional<std::filesystem::path>& output, std::uint8_t schema);

}  // namespace vostrel_core::snapshot
