/* The shared object that links libcurl (see curl_entry_points.h). */
#include "curl_entry_points.h"

/* Turns a name such as easy_init into the designated initialiser .easy_init = curl_easy_init. */
#define VOSTREL_CURL_INITIALISER(name) .name = curl_##name,

/* The table is static, so the returned pointer needs no freeing. */
__attribute__((visibility("default"))) const struct vostrel_curl_functions* vostrel_curl_entry_points(void) {
    static const struct vostrel_curl_functions table = {.size = sizeof(struct vostrel_curl_functions),
                                                        VOSTREL_CURL_FUNCTIONS(VOSTREL_CURL_INITIALISER)};
    return &table;
}
