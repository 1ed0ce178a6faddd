// `tavio demo`: a synthetic two-microphone recording through every capture
// path and the render equalizer presets of note, with a table of what each did.
#pragma once

#include <string>

namespace tavio {

struct DemoOptions {
    std::string folder = "tavio-demo";
    int rate = 48000;
    double seconds = 8.0;
    bool quiet = false;
};

// Returns the process exit code.
int RunDemo(const DemoOptions& options, const struct DeviceConfig& device);

}  // namespace tavio
