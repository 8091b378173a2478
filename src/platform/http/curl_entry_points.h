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

/* X(member) for each libcurl function curl_<member>. */
#if LIBCURL_VERSION_NUM >= 0x075000
#define VOSTREL_CURL_URL_STRERROR(X) X(url_strerror)
#else
#define VOSTREL_CURL_URL_STRERROR(X)
#endif
#define VOSTREL_CURL_FUNCTIONS(X) \
    X(global_init)                \
    X(version_info)               \
    X(easy_strerror)              \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_reset)                 \
    X(easy_setopt)                \
    X(easy_perform)               \
    X(easy_getinfo)               \
    X(slist_append)               \
    X(slist_free_all)             \
    X(free)                       \
    X(url)                        \
    X(url_dup)                    \
    X(url_cleanup)                \
    X(url_set)                    \
    X(url_get)                    \
    VOSTREL_CURL_URL_STRERROR(X)

#define VOSTREL_CURL_MEMBER(name) __typeof__(curl_##name)* name;

struct vostrel_curl_functions {
    /* sizeof the table as the shared object was built: a stale one differs. */
    size_t size;
    VOSTREL_CURL_FUNCTIONS(VOSTREL_CURL_MEMBER)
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
