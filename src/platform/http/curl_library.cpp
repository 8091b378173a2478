#include "platform/http/curl_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"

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
Result<std::string> library_path() {
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size())
        return make_error("cannot find the executable's directory: " +
                          std::string(std::strerror(n < 0 ? errno : ENAMETOOLONG)));
    exe.resize(static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + VOSTREL_CURL_LIBRARY;
}

// Far above the library's size; a file this large is not it.
constexpr std::uint64_t library_limit = 64u << 20;

#if defined(__x86_64__)
constexpr unsigned this_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_machine = EM_AARCH64;
#else
#error "no ELF machine for this target"
#endif
constexpr unsigned char this_byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

template <class T>
T read_struct(std::string_view bytes, std::uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// What keeps the bytes from being mapped as a shared object of this
// machine, or none. The loader maps each loadable segment's file range and
// touches it; a range past the end of the file faults (SIGBUS) instead of
// failing.
std::optional<std::string> shared_object_fault(std::string_view bytes) {
    const std::uint64_t size = bytes.size();
    if (size < sizeof(Elf64_Ehdr)) return "file too short";
    const auto header = read_struct<Elf64_Ehdr>(bytes, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "invalid ELF header";
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != this_byte_order ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_type != ET_DYN || header.e_machine != this_machine)
        return "not a shared object for this machine";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) return "invalid program headers";
    if (header.e_phoff > size || (size - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum) return "file too short";
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = read_struct<Elf64_Phdr>(bytes, header.e_phoff + i * sizeof(Elf64_Phdr));
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_memsz < segment.p_filesz) return "invalid program headers";
        if (segment.p_offset > size || size - segment.p_offset < segment.p_filesz) return "file too short";
    }
    return std::nullopt;
}

// Linux 6.3's flag for a memory file that may be mapped executable, where
// the system can be set to refuse that by default; older headers lack it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The bytes in a private sealed memory file: what the loader maps is what
// was checked, whatever happens to the file on disk meanwhile or later.
Result<fs::Fd> sealed_copy(std::string_view bytes) {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create(VOSTREL_CURL_LIBRARY, flags | MFD_EXEC);
    // Kernels before MFD_EXEC refuse the flag; their memory files may be mapped executable.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(VOSTREL_CURL_LIBRARY, flags);
    if (fd < 0) return Error::last_os().context("cannot make a private copy");
    fs::Fd copy(fd);
    TRY_CTX(fs::write_all(copy, bytes), "cannot make a private copy");
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return Error::last_os().context("cannot seal the private copy");
    return copy;
}

// The library's bytes, read once without blocking or following it into a
// special file, checked, then loaded from a sealed copy of exactly them.
Result<void*> open_library(const std::string& path) {
    const fs::LoadMessages messages{.too_large = path + ": file too large",
                                    .not_regular = path + ": not a regular file"};
    auto opened = fs::open_regular(path, {}, messages);
    if (!opened.ok()) {
        const Error& e = opened.error();
        if (fs::load_failure(e).kind == fs::LoadFailureKind::not_regular) return make_error(e.render());
        return make_error(path + ": cannot open shared object file: " + std::strerror(e.os_errno()));
    }
    auto bytes = fs::read_regular(opened->fd, opened->st, library_limit, fs::LinkCount::any, messages);
    if (!bytes.ok()) {
        const Error& e = bytes.error();
        if (fs::load_failure(e).kind != fs::LoadFailureKind::io) return make_error(e.render());
        return make_error(path + ": cannot read file data: " + std::strerror(e.os_errno()));
    }
    if (auto fault = shared_object_fault(*bytes)) return make_error(path + ": " + *fault);
    auto copy = sealed_copy(*bytes);
    if (!copy.ok()) return make_error(path + ": " + copy.error().render());
    // Local binding keeps libcurl's dependencies out of the executable's own
    // symbol lookups. Loaded by descriptor, the library's $ORIGIN is
    // /proc/self/fd: the libraries it needs are found through the system's
    // paths or, in the wheel, through the executable's own RPATH beside it.
    void* handle = dlopen(("/proc/self/fd/" + std::to_string(copy->get())).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return make_error(dl_failure());
    return handle;
}

Loaded load() {
    auto path = library_path();
    if (!path.ok()) return {nullptr, path.error().render()};
    auto handle = open_library(*path);
    if (!handle.ok()) return {nullptr, handle.error().render()};
    auto* entry = reinterpret_cast<vostrel_curl_entry_points_fn*>(dlsym(*handle, VOSTREL_CURL_ENTRY_POINTS));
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
