// Compiled as part of the store library's view: everything below the store
// is visible.
#include "core/errors.hpp"
#include "platform/json/value.hpp"
#include "store/workspace_store.hpp"

int lower_include_probe() { return 0; }
