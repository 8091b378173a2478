// Runs a command as on a file system that does not do renameat2's flags
// (FUSE 2, NFS and others answer EINVAL): a seccomp filter fails every
// renameat2 call that asks for one of the refused flags, for the command and
// every process it starts.
//   refuse-rename-flags exchange|all COMMAND [ARG...]
// exchange refuses RENAME_EXCHANGE; all refuses RENAME_NOREPLACE and
// RENAME_WHITEOUT too.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "exchange") != 0 && std::strcmp(argv[1], "all") != 0)) {
        std::fprintf(stderr, "usage: refuse-rename-flags exchange|all COMMAND [ARG...]\n");
        return 2;
    }
    const unsigned refused =
        std::strcmp(argv[1], "all") == 0 ? RENAME_EXCHANGE | RENAME_NOREPLACE | RENAME_WHITEOUT : RENAME_EXCHANGE;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags are the fifth argument; their low 32 bits are all there are.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(__u64)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse-rename-flags: cannot install the filter");
        return 2;
    }
    ::execvp(argv[2], argv + 2);
    std::perror("refuse-rename-flags: cannot run the command");
    return 127;
}
