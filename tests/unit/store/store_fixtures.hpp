// The store the store tests work in.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "store/workspace_store.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::testing {

// The store at the directory, opened as a command would.
inline store::WorkspaceStore open_store(const TempDir& dir) {
    auto store = store::WorkspaceStore::open(dir.path());
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
}

}  // namespace vostrel_core::testing
