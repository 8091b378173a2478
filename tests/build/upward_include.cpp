// Compiled as part of the store library's view: the review folder sits above
// the store, so this include must not be found.
#include "review/report.hpp"

int upward_include_probe() { return 0; }
