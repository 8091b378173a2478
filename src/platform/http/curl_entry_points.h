/* The libcurl functions the HTTP client calls, as one table. libcurl brings
 * some thirty shared libraries with it, which every process would map and
 * relocate at start: the executable does not link it. A small shared object
 * of ours beside the executable links libcurl and hands out this table; the
 * client loads it when it first needs HTTP. Both sides compile this header
 * against the same libcurl headers. */
#ifndef VOSTREL_CURL_ENTRY_POINTS_H
#define VOSTREL_CURL_ENTRY_POINTS_H

#include <curl/curl.h>
#include <stddef.h>

#define VOSTREL_CURL_LIBRARY "libvostrel-core-curl.so"
#define VOSTREL_CURL_ENTRY_POINTS "vostrel_curl_entry_points"

struct vostrel_curl_functions {
    /* sizeof the table as the shared object was built: a stale one differs. */
    size_t size;
    __typeof__(curl_global_init)* global_init;
    __typeof__(curl_version_info)* version_info;
    __typeof__(curl_easy_strerror)* easy_strerror;
    __typeof__(curl_easy_init)* easy_init;
    __typeof__(curl_easy_cleanup)* easy_cleanup;
    __typeof__(curl_easy_reset)* easy_reset;
    __typeof__(curl_easy_setopt)* easy_setopt;
    __typeof__(curl_easy_perform)* easy_perform;
    __typeof__(curl_easy_getinfo)* easy_getinfo;
    __typeof__(curl_slist_append)* slist_append;
    __typeof__(curl_slist_free_all)* slist_free_all;
    __typeof__(curl_free)* free;
    __typeof__(curl_url)* url;
    __typeof__(curl_url_dup)* url_dup;
    __typeof__(curl_url_cleanup)* url_cleanup;
    __typeof__(curl_url_set)* url_set;
    __typeof__(curl_url_get)* url_get;
#if LIBCURL_VERSION_NUM >= 0x075000
    __typeof__(curl_url_strerror)* url_strerror;
#endif
};

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct vostrel_curl_functions* vostrel_curl_entry_points_fn(void);
const struct vostrel_curl_functions* vostrel_curl_entry_points(void);

#ifdef __cplusplus
}
#endif

#endif
