/*
 * Reads the resident page count from /proc/self/statm's second field and multiplies it by the
 * system page size.
 */
#include "host/resident_memory.h"

#include <unistd.h>

#include <fstream>

namespace tarv::host {

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  // A missing file or unparsable fields give 0.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace tarv::host
