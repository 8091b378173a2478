// Hint files of the state directory: private caches a command may use to
// skip work, rebuilt whenever they are missing, damaged or out of date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/json/record.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::workspace {

// The hint as saved; nullopt when there is none or it cannot be read.
template <typename T>
std::optional<T> load_hint_file(const store::WorkspaceStore& store, std::string_view name, std::uint64_t limit) {
    fs::LoadOptions options;
    options.final_link = fs::FinalLink::refuse;
    options.links = fs::LinkCount::single;
    auto text = fs::load_bounded(store.directory(), name, limit, options, {});
    if (!text) return std::nullopt;
    auto value = json::decode<T>(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// Written atomically, readable by the owner only. A hint that names only
// what is already on the disk may be left unsynced: a crash leaves it whole,
// missing, empty or torn, and a damaged hint is not read.
template <typename T>
Status save_hint_file(const store::WorkspaceStore& store, std::string_view name, std::string_view label, const T& value,
                      fs::Durability durability = fs::Durability::synced) {
    fs::WriteOptions options;
    options.mode = fs::FileMode::owner_only;
    options.durability = durability;
    return fs::save_bytes_at(store.directory(), std::string(name), store.root() / name,
                             json::encode_compact(value) + "\n", options,
                             fs::WriteMessages::for_label(label, options.commit));
}

}  // namespace vostrel_core::workspace
