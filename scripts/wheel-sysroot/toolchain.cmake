# The wheel's build: this machine's compiler against a Debian bullseye root
# (scripts/bullseye-root build), so that the executable asks for glibc 2.31
# at most and carries bullseye's builds of the shared libraries. Set by
# scripts/wheel: VOSTREL_SYSROOT, the root; VOSTREL_GLIBC_COMPAT, the object
# that stands in for the newer glibc functions the static C++ runtime calls.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSROOT "$ENV{VOSTREL_SYSROOT}")
# The compiler looks for the start files and the C library beside itself
# first: point it into the root.
set(_libs "${CMAKE_SYSROOT}/usr/lib/x86_64-linux-gnu")
set(_into_root "-B${_libs}/ -L${_libs} -L${CMAKE_SYSROOT}/lib/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_into_root} $ENV{VOSTREL_GLIBC_COMPAT}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_into_root}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_into_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
