// `tavio monitor`: the host's live levels in the terminal, one refreshing line
// per device and direction, until SIGINT or SIGTERM (which unsubscribe,
// restore the cursor and end with exit code 0). Control-path code.
#pragma once

#include <cstdio>
#include <string>

#include "tools/RegistryClient.h"

namespace tavio {

// One line of the monitor: input and output level bars with their peaks, and
// the noise-floor difference ("noise −14 dB"). `width` is the bar length.
struct MeterReading;
std::string MonitorLine(const std::string& label, const MeterReading& r, int width = 20);

// Runs until a quit signal; returns the exit code. Without a host on the bus
// it fails like `tavio list` (exit 1).
int RunMonitor(const RegistryClientOptions& options, std::FILE* out);

}  // namespace tavio
