// A simulated device played from a sound file: the host's loop calls the
// format and start hooks from the file's format, hands every buffer of the
// file to the capture (or render) hook, writes what comes back, and stops.
// Buffers are preallocated before the loop; the loop itself allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/HostDevice.h"

namespace tavio {

struct FileDeviceOptions {
    std::string input, output;
    bool render = false;
    uint32_t frames = 512;
    bool realtime = false;   // pace buffers at the file's rate, so settings can change on the way
};

// Returns the frames processed; stops early when `quit` becomes true.
// Throws HostError when a file cannot be read or written.
int64_t RunFileDevice(HostDevice& device, const FileDeviceOptions& options, const std::atomic<bool>& quit);

}  // namespace tavio
