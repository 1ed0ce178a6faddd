// `tavio process`: runs sound files through a plug-in object as the driver would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/AudioFile.h"
#include "driver/DriverSession.h"

namespace tavio {

struct ProcessOptions {
    int frames = 512;
    bool render = false;
    bool quiet = false;
    bool raw = false;  // the driver's view: delayed by the processing, cut at the input's length
    OutputEncoding encoding = OutputEncoding::Float;
    OutputTarget target = OutputTarget::Replace;
    int progressFd = -1;  // receives one byte, the percentage done, whenever it changes
    DeviceConfig device;
    std::vector<std::pair<std::string, SettingValue>> settings;  // in the order they are sent
};

struct RunSummary {
    double seconds = 0.0;
    int rate = 0;
    int channels = 0;
    bool processed = true;  // false when the format passes through untouched
    double inRmsDbfs = 0.0, inPeakDbfs = 0.0, outRmsDbfs = 0.0, outPeakDbfs = 0.0;
    double inFloorDbfs = 0.0, outFloorDbfs = 0.0;  // quietest 10 % of 20 ms blocks
    int64_t clipped = 0;
    int64_t nonFiniteInput = 0;  // samples replaced by 0 before processing
    int delayFrames = -1;        // the processing's delay, removed unless raw; -1: not measured (-q --raw)
    bool rf64 = false;
    std::vector<std::pair<std::string, SettingValue>> inForce;  // as the plug-in published them
    std::vector<std::string> warnings;                          // settings that cannot act on this file
};

// Lowest and highest band gain the pane sends, in tenths of a dB.
constexpr int64_t kBandMin = -150, kBandMax = 150;

// Parses "KEY=VALUE" as a pane setting; throws ToolError (exit 2) for unknown
// keys, values of the wrong type and band gains outside kBandMin .. kBandMax.
std::pair<std::string, SettingValue> ParseSetting(const std::string& assignment);
// Parses "KEY=N" or "EQAfter=N,N,..." as a configuration entry.
std::pair<std::string, std::vector<int64_t>> ParseConfig(const std::string& assignment);
// Reads a settings file (the pane's 112-byte record) into the requests the pane
// sends after loading it: every switch, then every band. A shorter file leaves
// the rest zero, as the pane reads it. Throws for a folder or an unreadable
// file; adds a warning for a file that is empty, longer than the record or
// starts like a sound file.
std::vector<std::pair<std::string, SettingValue>> SettingsFromFile(const std::string& path,
                                                                   std::vector<std::string>* warnings = nullptr);

// The settings given that cannot act on a stream of this many channels, one
// sentence each.
std::vector<std::string> IneffectiveSettings(const ProcessOptions& options,
                                             const std::vector<std::pair<std::string, SettingValue>>& published, int channels);

// The delay, in frames, that the processing adds for this format and these
// options: a short probe signal through a scratch plug-in in a child process
// (the processing state is module-wide, so the scratch run must not share it).
// Started at construction, so that it runs beside other work; Wait() answers.
class DelayProbe {
public:
    DelayProbe(const ProcessOptions& options, int rate, int channels);
    ~DelayProbe();
    DelayProbe(const DelayProbe&) = delete;
    DelayProbe& operator=(const DelayProbe&) = delete;
    int Wait();

private:
    int pid_ = -1;
    int fd_ = -1;
    int delay_ = -1;
};
int ProcessingDelay(const ProcessOptions& options, int rate, int channels);

// One file through one plug-in object, streamed buffer by buffer. Call it in a
// process that has processed nothing yet: the processing state is module-wide.
RunSummary ProcessFile(const std::string& in, const std::string& out, const ProcessOptions& options);

void PrintSummary(const std::string& in, const std::string& out, const ProcessOptions& options, const RunSummary& s,
                  std::FILE* to = stdout);

}  // namespace tavio
