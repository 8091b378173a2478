#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vostrel-core %s\n", vostrel_core::kToolVersion);
        return 0;
    }
    std::printf("vostrel-core %s\n%s\n", vostrel_core::kToolVersion, vostrel_core::kToolAbout);
    return 0;
}
