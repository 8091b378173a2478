/* Linked into the wheel's executable only. The static C++ runtime and
 * unwinder of the build machine's compiler were configured against a newer
 * glibc and call three of its functions that glibc 2.31 lacks; these stand
 * in for them with what 2.31 has. The executable defines them itself, so no
 * reference to them reaches the C library. */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>

/* Read by libstdc++ to skip atomic reference counts when one thread runs;
 * zero is always correct, only slower. */
char __libc_single_threaded = 0;

/* std::random_device's "arc4random" source. */
uint32_t arc4random(void) {
    uint32_t value;
    unsigned char* at = (unsigned char*)&value;
    size_t left = sizeof value;
    while (left > 0) {
        ssize_t got = getrandom(at, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            __builtin_trap();
        }
        at += got;
        left -= (size_t)got;
    }
    return value;
}

/* The unwinder's lookup of the loaded object holding a code address and of
 * its PT_GNU_EH_FRAME segment; x86_64's layout (no data base, no count). */
struct dl_find_object {
    unsigned long long dlfo_flags;
    void* dlfo_map_start;
    void* dlfo_map_end;
    struct link_map* dlfo_link_map;
    void* dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

struct lookup {
    uintptr_t pc;
    struct dl_find_object* result;
};

static int find_in_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct lookup* lookup = data;
    uintptr_t start = UINTPTR_MAX, end = 0;
    void* eh_frame = NULL;
    int holds_pc = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        uintptr_t from = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD) {
            uintptr_t to = from + ph->p_memsz;
            if (lookup->pc >= from && lookup->pc < to) holds_pc = 1;
            if (from < start) start = from;
            if (to > end) end = to;
        } else if (ph->p_type == PT_GNU_EH_FRAME) {
            eh_frame = (void*)from;
        }
    }
    if (!holds_pc) return 0;
    lookup->result->dlfo_flags = 0;
    lookup->result->dlfo_map_start = (void*)start;
    lookup->result->dlfo_map_end = (void*)end;
    lookup->result->dlfo_link_map = NULL;
    lookup->result->dlfo_eh_frame = eh_frame;
    return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result) {
    struct lookup lookup = {(uintptr_t)pc, result};
    return dl_iterate_phdr(find_in_object, &lookup) ? 0 : -1;
}
