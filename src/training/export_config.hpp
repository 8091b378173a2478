// How a training bundle is cut: fixed format and algorithm names, the seed
// of the split assignment, the splits with weights in basis points, and the
// two shard limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::training {

inline constexpr std::string_view kBundleFormat = "jsonl";
inline constexpr std::string_view kRecordEncoding = "source-json-lf-v1";
inline constexpr std::string_view kSplitAlgorithm = "typed-id-hash-v1";
inline constexpr std::string_view kOrderAlgorithm = "split-key-v1";
inline constexpr std::uint32_t kBasisPoints = 10000;
inline constexpr std::uint64_t kMaxShardRecords = 250000;
inline constexpr std::uint64_t kMaxShardBytes = 1073741824;

struct TrainingSplitConfig {
    std::string name;
    std::uint32_t weight = 0;  // basis points

    bool operator==(const TrainingSplitConfig&) const = default;

    static constexpr std::string_view kJsonName = "TrainingSplitConfig";
    static constexpr auto json_fields() {
        using T = TrainingSplitConfig;
        return json::fields(json::field<&T::name>("name"), json::field<&T::weight>("weight"));
    }
};

struct TrainingExportConfig {
    std::string format;
    std::string record_encoding;
    std::string split_algorithm;
    std::string order_algorithm;
    std::string seed;
    std::vector<TrainingSplitConfig> splits;  // sorted by name
    std::uint64_t max_shard_records = 0;
    std::uint64_t max_shard_bytes = 0;

    // Builds the canonical configuration from NAME=WEIGHT texts; weights are
    // normalised to basis points by largest remainder, ties by name.
    static Result<TrainingExportConfig> create(std::string seed, const std::vector<std::string>& splits,
                                               std::uint64_t max_shard_records, std::uint64_t max_shard_bytes);
    // A stored configuration passes only when it is what create() gives.
    Status validate() const;

    bool operator==(const TrainingExportConfig&) const = default;

    static constexpr std::string_view kJsonName = "TrainingExportConfig";
    static constexpr auto json_fields() {
        using T = TrainingExportConfig;
        return json::fields(json::field<&T::format>("format"), json::field<&T::record_encoding>("record_encoding"),
                            json::field<&T::split_algorithm>("split_algorithm"),
                            json::field<&T::order_algorithm>("order_algorithm"), json::field<&T::seed>("seed"),
                            json::field<&T::splits>("splits"), json::field<&T::max_shard_records>("max_shard_records"),
                            json::field<&T::max_shard_bytes>("max_shard_bytes"));
    }
};

// The argument error of a malformed split list, with the hint to pass
// NAME=WEIGHT splits.
Error invalid_training_split(std::string message);

// The text between double quotes with backslash escapes for quotes,
// backslashes, \t \r \n \0 and \u{..} for other control characters.
std::string quoted_literal(std::string_view text);

}  // namespace vostrel_core::training
