/*
 * Holds the checks behind the transform records. The factories return either a checked record or
 * an error, and TransformSource::create shares its rules with validate, so a source filled in some
 * other way can be held to them later. within_protocol_v1 compares a set of limits with a
 * default-constructed one.
 */
#include "transform/records.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {

bool valid_alias(std::string_view alias) {
    // The emptiness test must come first, since alias[0] is read after it. "a" and "a_1" pass;
    // "_a", "1a" and "A" fail.
    if (alias.empty() || alias.size() > 64 || !(alias[0] >= 'a' && alias[0] <= 'z')) return false;
    return std::all_of(alias.begin(), alias.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Result<TransformSource> TransformSource::create(std::string alias, std::string path, TransformSourceFormat format,
                                                std::uint64_t bytes, std::uint64_t rows, std::string content_id) {
    // Filled by position in the order the struct declares its members. bytes and rows are both
    // 64-bit counts, so swapping them would compile unnoticed.
    TransformSource source{std::move(alias), std::move(path), format, bytes, rows, std::move(content_id)};
    TRY(source.validate());
    return source;
}

Status TransformSource::validate() const {
    if (!valid_alias(alias)) return invalid("transform input alias must match [a-z][a-z0-9_]{0,63}");
    if (path.empty() || content_id.empty()) return invalid("transform source path and content ID are required");
    return {};
}

Result<TransformField> TransformField::make(std::string name, std::string value_type, bool nullable) {
    // The length is counted in bytes, so a name with multi-byte characters reaches 1024 sooner.
    // The value type is not compared with a list of known types.
    if (name.empty() || name.size() > 1024 || value_type.empty()) return invalid("transform field is invalid");
    return TransformField{std::move(name), std::move(value_type), nullable};
}

bool TransformLimits::within_protocol_v1() const {
    const TransformLimits ceiling;
    // Entry i here is paired with entry i in ceilings, so both lists must keep the same order. A
    // new limit has to be added to both at the same place, or it goes unchecked.
    const std::uint64_t members[] = {inputs,
                                     source_bytes,
                                     source_rows,
                                     sql_bytes,
                                     parameters,
                                     parameter_bytes,
                                     output_rows,
                                     output_bytes,
                                     output_fields,
                                     fetch_batch_rows,
                                     duckdb_memory_bytes,
                                     provider_stdout_bytes,
                                     provider_stderr_bytes,
                                     wall_time_seconds};
    const std::uint64_t ceilings[] = {ceiling.inputs,
                                      ceiling.source_bytes,
                                      ceiling.source_rows,
                                      ceiling.sql_bytes,
                                      ceiling.parameters,
                                      ceiling.parameter_bytes,
                                      ceiling.output_rows,
                                      ceiling.output_bytes,
                                      ceiling.output_fields,
                                      ceiling.fetch_batch_rows,
                                      ceiling.duckdb_memory_bytes,
                                      ceiling.provider_stdout_bytes,
                                      ceiling.provider_stderr_bytes,
                                      ceiling.wall_time_seconds};
    for (std::size_t i = 0; i < std::size(members); ++i) {
        // Index 4 is parameters, the one limit that may be zero; inserting an entry before it
        // would move the exemption to another limit. With inputs, 0 fails, 1 to 16 pass and 17
        // fails.
        const std::uint64_t minimum = &members[i] == &members[4] ? 0 : 1;
        if (members[i] < minimum || members[i] > ceilings[i]) return false;
    }
    return true;
}

}  // namespace vostrel_core::transform
