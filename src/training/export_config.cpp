/*
 * Turns NAME=WEIGHT texts, a seed and two shard limits into a canonical TrainingExportConfig, so
 * the order in which splits are given does not affect the result. create() checks the bounds,
 * parses each split, sorts by name and only then scales the weights to a sum of 10000 basis
 * points. validate() sends a stored configuration back through create() and compares the two.
 * Split errors go through invalid_training_split, which adds the usage hint.
 */
#include "training/export_config.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/errors.hpp"
#include "training/errors.hpp"

namespace vostrel_core::training {
namespace {

constexpr std::size_t kMaxSplits = 16;
constexpr std::size_t kMaxSplitName = 64;
constexpr std::size_t kMaxSeedBytes = 256;

// The allowed set leaves out '=', so a stored name can be joined to its weight and split again at
// the first '='.
bool is_split_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxSplitName) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_weight(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Refuses both an empty weight, as in "train=", and a lone "+".
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit arithmetic cannot wrap. 4294967296 is refused at its last digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Error invalid_training_split(std::string message) {
    // The suffix starts with a semicolon, so callers pass a clause without closing punctuation.
    message +=
        "; use NAME=WEIGHT with positive relative integers, for example --split train=7 --split val=2 "
        "--split test=1";
    return core::raise(core::InvalidArgumentError(std::move(message))
                           .with_remediation("Provide deterministic positive relative split weights.", "export",
                                             {"--split", "train=7", "--split", "val=2", "--split", "test=1"}));
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // With a signed char, bytes from 0x80 up would be negative and fall into the control range
        // below; as unsigned they pass through and UTF-8 text stays intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

Result<TrainingExportConfig> TrainingExportConfig::create(std::string seed, const std::vector<std::string>& splits,
                                                          std::uint64_t max_shard_records,
                                                          std::uint64_t max_shard_bytes) {
    if (seed.empty() || seed.size() > kMaxSeedBytes) return argument("export seed must contain 1 to 256 UTF-8 bytes");
    if (splits.empty() || splits.size() > kMaxSplits) return invalid_training_split("export requires 1 to 16 splits");
    if (max_shard_records < 1 || max_shard_records > kMaxShardRecords)
        return argument("max shard records must be between 1 and 250000");
    if (max_shard_bytes < 1 || max_shard_bytes > kMaxShardBytes)
        return argument("max shard bytes must be between 1 and 1073741824");

    std::vector<TrainingSplitConfig> parsed;
    std::set<std::string, std::less<>> names;
    std::uint64_t total = 0;
    for (const std::string& text : splits) {
        // Cuts at the first '='; a second one lands in the weight text, where parse_weight refuses
        // it.
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos) return invalid_training_split("split must use the form safe-name=weight");
        std::string name = text.substr(0, eq);
        if (!is_split_name(name)) return invalid_training_split("invalid training split name " + quoted_literal(name));
        if (names.contains(name))
            return invalid_training_split("duplicate training split name " + quoted_literal(name));
        const auto weight = parse_weight(std::string_view(text).substr(eq + 1));
        if (!weight) return invalid_training_split("training split weight must be a positive integer");
        if (*weight == 0) return invalid_training_split("training split weight must be positive");
        // At most 16 weights of 32 bits each, so the 64-bit sum cannot overflow. It is also
        // nonzero, as the division below needs.
        total += *weight;
        names.insert(name);
        parsed.push_back({std::move(name), *weight});
    }
    // Must precede the scaling: the stable ranking below breaks ties by index, which means by name
    // only once the list is sorted.
    std::sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    // Largest remainder: floor shares first, then the leftover points to the
    // largest remainders, equal remainders by name.
    std::vector<std::uint64_t> remainders(parsed.size());
    std::uint64_t assigned = 0;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        // Widened to 64 bits before multiplying. Weights 7, 2 and 1 total 10 and give 7000, 2000
        // and 1000 with no remainder.
        const std::uint64_t scaled = std::uint64_t{parsed[i].weight} * kBasisPoints;
        remainders[i] = scaled % total;
        parsed[i].weight = static_cast<std::uint32_t>(scaled / total);
        assigned += parsed[i].weight;
    }
    std::vector<std::size_t> ranking(parsed.size());
    for (std::size_t i = 0; i < ranking.size(); ++i) ranking[i] = i;
    std::stable_sort(ranking.begin(), ranking.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    // The leftover is smaller than the number of splits, so ranking[k] stays in range. Three
    // weights of 1 get 3333 each with remainder 1, and the one leftover point makes the first name
    // 3334.
    for (std::uint64_t k = 0; k < kBasisPoints - assigned; ++k) parsed[ranking[k]].weight += 1;
    // Tested after the leftover points are handed out, since one of them may lift a zero share to
    // 1. Weights 1 and 99999 give 0 and 9999; the point goes to the larger remainder, 90000
    // against 10000, so the small split is refused.
    for (const auto& split : parsed)
        if (split.weight == 0)
            return invalid_training_split("training split " + quoted_literal(split.name) +
                                          " is too small after normalization");

    return TrainingExportConfig{std::string(kBundleFormat),
                                std::string(kRecordEncoding),
                                std::string(kSplitAlgorithm),
                                std::string(kOrderAlgorithm),
                                std::move(seed),
                                std::move(parsed),
                                max_shard_records,
                                max_shard_bytes};
}

Status TrainingExportConfig::validate() const {
    std::vector<std::string> texts;
    texts.reserve(splits.size());
    // Weights that already sum to 10000 come back unchanged, because each division is exact.
    // Stored weights 7 and 3 would return as 7000 and 3000 and fail the comparison.
    for (const auto& split : splits) texts.push_back(split.name + "=" + std::to_string(split.weight));
    TrainingExportConfig rebuilt = TRY(create(seed, texts, max_shard_records, max_shard_bytes));
    if (rebuilt != *this) return make_error("training export configuration is not canonical");
    return {};
}

}  // namespace vostrel_core::training
