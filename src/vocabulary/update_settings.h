#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/native_text.h"

namespace tl::installer {

// What one update reads: where the release server is, which channel it follows and the
// install root it brings the build into.
struct UpdateSettings {
    std::filesystem::path root;  // as typed, not made absolute
    NativeString server;         // always ends in '/'
    std::string channel;         // "live", "dev" or empty
    // Files of a build fetched at once, each over a connection of its own; measured on one
    // nginx over loopback (bench/README.md). Not on the command line.
    std::size_t parallelFetches = 8;
    // Files fetched at once over a server that multiplexes (HTTP/2), all as streams of one
    // connection: enough in flight that round trips overlap on a distant link
    // (bench/link_bench.sh). Of them, at most parallelFetches are large files.
    std::size_t parallelStreams = 64;
};

}  // namespace tl::installer
