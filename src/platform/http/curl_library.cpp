#include "platform/http/curl_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vostrel_core::http {

namespace {

struct Loaded {
    const CurlEntryPoints* table = nullptr;
    std::string failure;
};

std::string dl_failure() {
    const char* text = dlerror();
    return text ? text : "unknown dynamic loader failure";
}

// The library's name in the executable's directory, found as the dynamic
// loader finds $ORIGIN. Spelled out rather than left to the loader: a
// sanitizer's dlopen interceptor would make its own library the caller whose
// $ORIGIN counts.
std::string library_path() {
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return "$ORIGIN/" VOSTREL_CURL_LIBRARY;
    exe.resize(static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + VOSTREL_CURL_LIBRARY;
}

Loaded load() {
    // Local binding keeps libcurl's dependencies out of the executable's own
    // symbol lookups.
    void* handle = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {nullptr, dl_failure()};
    auto* entry = reinterpret_cast<vostrel_curl_entry_points_fn*>(dlsym(handle, VOSTREL_CURL_ENTRY_POINTS));
    if (!entry) return {nullptr, dl_failure()};
    const CurlEntryPoints* table = entry();
    if (!table || table->size != sizeof(CurlEntryPoints))
        return {nullptr, VOSTREL_CURL_LIBRARY " was built for another version of this program"};
    return {table, {}};
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

Result<const CurlEntryPoints*> load_curl() {
    const Loaded& l = loaded();
    if (!l.table) return make_error("cannot load the HTTP client library: " + l.failure);
    return l.table;
}

const CurlEntryPoints& loaded_curl() {
    const Loaded& l = loaded();
    if (!l.table) std::abort();  // no handle can exist without it
    return *l.table;
}

}  // namespace vostrel_core::http
