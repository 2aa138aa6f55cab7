// How much memory the host's process holds, for tools that watch it over a run.
#pragma once

#include <cstddef>

namespace tarv::host {

// Resident set size of this process from /proc/self/statm; 0 when it cannot be read.
size_t residentBytes();

}  // namespace tarv::host
