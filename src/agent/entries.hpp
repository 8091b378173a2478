// The catalogue's entries, grouped by command family, before sorting.
#pragma once

#include <vector>

#include "agent/catalog.hpp"

namespace vostrel_core::agent {

// Every entry once, in family order; command_catalog sorts them.
std::vector<CommandDescriptor> catalog_entries();

}  // namespace vostrel_core::agent
