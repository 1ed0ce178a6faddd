// The plug-in's own delay for one processing path, measured the way a user
// would: a test signal through a scratch plug-in object of this process and
// the peak of the cross-correlation of output and input. The live delay of a
// filter node is this plus one quantum. Measuring uses the module-wide
// processing state: call it only in a process that runs no live audio (the
// supervisor). Allocates; control thread only.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "host/HostSettings.h"

namespace tavio {

// The delay in frames of the capture (or render) path that `settings` select
// (keys of the other side are ignored) at this rate and channel count.
uint32_t MeasureProcessingDelay(bool capture, uint32_t rate, uint32_t channels, const std::vector<Setting>& settings);

// Measured delays, each path measured once.
class ProcessingDelayTable {
public:
    uint32_t delay(bool capture, uint32_t rate, uint32_t channels, const std::vector<Setting>& settings);

private:
    std::map<std::tuple<bool, uint32_t, uint32_t, uint32_t>, uint32_t> measured_;
};

}  // namespace tavio
