// Capture of both output pipes of a child that runs to completion: each
// stream keeps at most a bound of bytes and drains the rest, so a chatty
// child can neither exhaust memory nor stall on a full pipe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::process {

struct CapturedStream {
    std::string bytes;        // the first `keep` bytes
    std::uint64_t total = 0;  // every byte the stream produced
};

struct Captured {
    CapturedStream out;
    CapturedStream err;
};

// Polls both descriptors until both reach end of stream; closes them.
Result<Captured> capture_both(fs::Fd out, fs::Fd err, std::uint64_t keep);

}  // namespace vostrel_core::process
