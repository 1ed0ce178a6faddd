// The live host on PipeWire. It watches the graph for Audio/Source and
// Audio/Sink nodes whose device has the supported vendor, creates one
// HostDevice per device, and for each such node a filter and a virtual
// "processed" node: capture runs source -> filter (pluginProcessInput) ->
// virtual source, render runs virtual sink -> filter (pluginProcess) -> sink.
// Threads: graph events, links and every control hook on the caller's thread
// (run()); buffers on PipeWire's data thread, interleaved into scratch memory
// preallocated for the largest quantum. A rate change seen on the data thread
// is handed to the control thread, which reformats the device while its
// audio calls pass buffers through unprocessed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/HostConfig.h"

namespace tavio {

struct PipeWireHostOptions {
    uint16_t vendor = 0;
    HostConfig config;
    // Called on the control thread after a device object was added or removed.
    std::function<void()> devicesChanged;
};

// Runs until SIGINT or SIGTERM. Returns the process exit code; throws HostError
// when PipeWire cannot be reached.
int RunPipeWireHost(const PipeWireHostOptions& options);

}  // namespace tavio
