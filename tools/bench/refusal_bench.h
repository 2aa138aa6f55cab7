// Calibrations in which a camera sees no board, sent as a host's mistake would be: to the
// engine's "arm" and the runtime's "start", each answer and how long it took.
#pragma once

#include <string>
#include <vector>

namespace tarv::bench {

struct RefusalRow {
  std::string calibration;  // the kind of nonsense
  std::string arm_error;    // "error" and "detail" of the engine's reply ("armed" when it armed)
  double arm_ms = 0.0;
  std::string start_error;  // the same for the runtime's start
  double start_ms = 0.0;
};

// Camera 2 of the default rendered rig (1280x720) with each calibration; the others true. The
// runtime's start reads the rendered references from `folder`, which it writes.
std::vector<RefusalRow> runRefusalBench(const std::string& folder);

// Every row answered with an error within the limit.
bool refusalsHold(const std::vector<RefusalRow>& rows, double limitMs);

}  // namespace tarv::bench
