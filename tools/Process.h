// `tavio process`: runs sound files through a plug-in object as the driver would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/AudioFile.h"
#include "driver/DriverSession.h"

namespace tavio {

struct ProcessOptions {
    int frames = 512;
    bool render = false;
    bool quiet = false;
    OutputEncoding encoding = OutputEncoding::Float;
    DeviceConfig device;
    std::vector<std::pair<std::string, SettingValue>> settings;  // in the order they are sent
};

struct RunSummary {
    double seconds = 0.0;
    int rate = 0;
    int channels = 0;
    bool processed = true;  // false when the format passes through untouched
    double inRmsDbfs = 0.0, inPeakDbfs = 0.0, outRmsDbfs = 0.0, outPeakDbfs = 0.0;
    int64_t clipped = 0;
    int delayFrames = -1;   // -1: not measurable
    std::vector<std::pair<std::string, SettingValue>> inForce;  // as the plug-in published them
};

// Parses "KEY=VALUE" as a pane setting; throws ToolError (exit 2) for unknown
// keys and values of the wrong type.
std::pair<std::string, SettingValue> ParseSetting(const std::string& assignment);
// Parses "KEY=N" or "EQAfter=N,N,..." as a configuration entry.
std::pair<std::string, std::vector<int64_t>> ParseConfig(const std::string& assignment);
// Reads a settings file (the pane's 112-byte record) into the requests the pane
// sends after loading it: every switch, then every band.
std::vector<std::pair<std::string, SettingValue>> SettingsFromFile(const std::string& path);

// One file through one plug-in object, streamed buffer by buffer.
RunSummary ProcessFile(const std::string& in, const std::string& out, const ProcessOptions& options);

void PrintSummary(const std::string& in, const std::string& out, const ProcessOptions& options, const RunSummary& s);

}  // namespace tavio
