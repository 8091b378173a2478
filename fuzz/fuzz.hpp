// The fuzz runner's target registry. A reader joins the runner with one
// definition in any fuzz/*.cpp file:
//
//   VOSTREL_FUZZ_TARGET(manifest, Shape::json) {
//       return fuzz::outcome(snapshot::SnapshotManifest::from_json(input));
//   }
//
// and seeds in fuzz/corpus/<name>/. The body gets the input bytes and
// returns a short outcome text; inputs with new outcomes join the pool the
// mutations draw from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::fuzz {

// What the mutations know of the input beyond its bytes.
enum class Shape {
    bytes,  // binary formats
    json,   // JSON documents: structure-aware edits as well
    argv,   // command lines, one argument per line
};

struct Target {
    std::string_view name;
    Shape shape;
    std::string (*run)(std::string_view input);
};

bool register_target(const Target& target);
const std::vector<Target>& targets();

// "ok", or the error chain's text up to its first quoted part, without
// digits, so positions and echoed input do not count as new outcomes; at
// most `keep` characters of it.
std::string outcome(const Error& error, std::size_t keep = 48);
template <class T>
std::string outcome(const Result<T>& result, std::size_t keep = 48) {
    return result.ok() ? std::string("ok") : outcome(result.error(), keep);
}

}  // namespace vostrel_core::fuzz

#define VOSTREL_FUZZ_TARGET(name, shape)                                                                  \
    static std::string fuzz_target_##name(std::string_view input);                                        \
    [[maybe_unused]] static const bool fuzz_registered_##name =                                           \
        ::vostrel_core::fuzz::register_target({#name, ::vostrel_core::fuzz::shape, &fuzz_target_##name}); \
    static std::string fuzz_target_##name([[maybe_unused]] std::string_view input)
