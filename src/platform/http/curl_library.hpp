// libcurl, loaded on first use from the shared object beside the executable
// (see curl_entry_points.h), so that a command without HTTP never maps it.
#pragma once

#include "platform/error.hpp"
#include "platform/http/curl_entry_points.h"

namespace vostrel_core::http {

using CurlEntryPoints = vostrel_curl_functions;

// Loads the shared object once per process; later calls give the same
// table, or the same failure ("cannot load the HTTP client library: ...").
Result<const CurlEntryPoints*> load_curl();

// The table, for code that holds a libcurl handle and so has loaded it.
const CurlEntryPoints& loaded_curl();

}  // namespace vostrel_core::http
