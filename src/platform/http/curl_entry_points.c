/* The shared object that links libcurl (see curl_entry_points.h). */
#include "curl_entry_points.h"

__attribute__((visibility("default"))) const struct vostrel_curl_functions* vostrel_curl_entry_points(void) {
    static const struct vostrel_curl_functions table = {
        .size = sizeof(struct vostrel_curl_functions),
        .global_init = curl_global_init,
        .version_info = curl_version_info,
        .easy_strerror = curl_easy_strerror,
        .easy_init = curl_easy_init,
        .easy_cleanup = curl_easy_cleanup,
        .easy_reset = curl_easy_reset,
        .easy_setopt = (curl_easy_setopt),
        .easy_perform = curl_easy_perform,
        .easy_getinfo = (curl_easy_getinfo),
        .slist_append = curl_slist_append,
        .slist_free_all = curl_slist_free_all,
        .free = curl_free,
        .url = curl_url,
        .url_dup = curl_url_dup,
        .url_cleanup = curl_url_cleanup,
        .url_set = curl_url_set,
        .url_get = curl_url_get,
#if LIBCURL_VERSION_NUM >= 0x075000
        .url_strerror = curl_url_strerror,
#endif
    };
    return &table;
}
