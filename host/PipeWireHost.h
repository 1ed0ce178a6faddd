// The live host on PipeWire, as a supervisor and its workers.
//
// The supervisor (RunPipeWireHost) watches the graph for Audio/Source and
// Audio/Sink nodes whose device has the supported vendor. It keeps one plug-in
// entry per device in the registry (the one clients see and set), pushes the
// pane's settings file to it, and per node offers the virtual "processed" node
// applications use and starts one worker process that feeds it. A processed
// node outlives its headset by a few seconds, so that an application on it
// stays there across a re-plug (it hears silence in between). It
// forwards every setting an entry takes to that device's workers, tells them
// the delay of their path, points the default source/sink at a processed node
// while its headset is the default, and restarts a worker that dies.
//
// A worker (RunPipeWireWorker) processes one node in a process of its own, so
// that the module-wide processing state belongs to that one stream: it creates
// a filter, links it between the device's node and the processed node, and runs
// its own plug-in object with the stream's channel count. Capture runs source -> filter
// (pluginProcessInput) -> virtual source, render runs virtual sink -> filter
// (pluginProcess) -> sink. Threads: graph events, links, settings and every
// control hook on the main loop; buffers on PipeWire's data thread, interleaved
// into scratch memory preallocated for the largest quantum. A rate change seen
// on the data thread is handed to the main loop, which reformats the device
// while its audio calls pass buffers through unprocessed.
//
// Supervisor -> worker lines: "set KEY VALUE" (applied in order through the
// plug-in's setProperties), "latency FRAMES" (the filter's declared process
// latency). Worker -> supervisor: "rate HZ" after each format change, "levels
// IN_RMS IN_PEAK IN_FLOOR OUT_RMS OUT_PEAK OUT_FLOOR" (dBFS) at the meters'
// publish rate while buffers flow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/LevelMeter.h"
#include "host/HostConfig.h"

namespace tavio {

struct PipeWireHostOptions {
    uint16_t vendor = 0;
    HostConfig config;
    std::string configPath;   // handed to the workers
    // Called on the control thread after a device entry was added or removed.
    std::function<void()> devicesChanged;
    // Called on the control thread after the host changed an entry's properties.
    std::function<void(uint64_t entryID)> entryChanged;
    // Called on the control thread with a worker's latest levels of its entry's direction.
    std::function<void(uint64_t entryID, bool capture, const MeterSnapshot& in, const MeterSnapshot& out)> levels;
};

// Runs until SIGINT or SIGTERM; waits for PipeWire and reconnects when it goes
// away. Returns the process exit code.
int RunPipeWireHost(const PipeWireHostOptions& options);

// The stream one worker processes.
struct WorkerStream {
    uint32_t peer = 0;          // the device's node
    std::string peerName, description;
    bool capture = true;
    uint32_t channels = 2;
    std::vector<std::string> positions;
    uint16_t model = 0;
};

// "tavio.processed.<node name>": the same across re-plugs, so that an
// application that chose it finds it again.
inline std::string ProcessedNodeName(const std::string& peerName) { return "tavio.processed." + peerName; }

struct PipeWireWorkerOptions {
    uint16_t vendor = 0;
    HostConfig config;
    WorkerStream stream;
    int controlFd = -1;         // the supervisor's socket
};

// Returns 0 when the node or the supervisor went away or on SIGINT/SIGTERM,
// 1 when PipeWire cannot be reached or went away.
int RunPipeWireWorker(const PipeWireWorkerOptions& options);

// Argument list that starts a worker for `stream` (after the program path).
std::vector<std::string> WorkerArguments(const WorkerStream& stream, int controlFd, const std::string& configPath,
                                         uint16_t vendor);

}  // namespace tavio
