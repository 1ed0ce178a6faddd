// The plug-ins of the tavio.lv2 bundle and their ports, shared by the plug-in
// code and the generator of the bundle's Turtle files, so that port indices,
// symbols and ranges are written down once.
#pragma once

#include <cstdint>

namespace tavio::lv2 {

constexpr const char* kUriBase = "http://tavio.invalid/lv2/";

// Frames per call into the processing: the plug-in collects this many frames
// from the host before processing them, whatever block sizes the host uses.
// This re-blocking adds kBlockFrames - 1 frames to the latency.
constexpr uint32_t kBlockFrames = 256;

enum class Kind { Capture, Render };

enum class PortType { AudioIn, AudioOut, ControlIn, ControlOut };

struct PortInfo {
    PortType type;
    const char* symbol;
    const char* name;
    float def, min, max;
    bool toggled;
};

// Control ports of the capture plug-in, after its audio ports.
enum CaptureControl : uint32_t { kCapNR, kCapNRAggressive, kCapFFTBeamformer, kCapMultiBand, kCapANC, kCapMicGain,
                                 kCapLowLatency, kCapConstantLatency, kCapLatency, kCapControls };
// Control ports of the render plug-in, after its audio ports.
enum RenderControl : uint32_t { kRenSpeakerGain, kRenNR, kRenNRAggressive, kRenEQ, kRenBand0, kRenLatency = kRenBand0 + 10,
                                kRenControls };

// The microphone gain takes effect only strictly inside this window, as the
// driver's entry point accepts it; other values keep the last accepted one.
constexpr float kMicGainMin = 1.0f, kMicGainMax = 31.7f;
// The speaker gain the render filter accepts: strictly between these.
constexpr float kSpeakerGainMin = 0.0f, kSpeakerGainMax = 6.3f;
// The settings pane's slider range for a band, in dB.
constexpr float kBandMinDB = -15.0f, kBandMaxDB = 15.0f;

inline constexpr PortInfo kCaptureControlPorts[kCapControls] = {
    {PortType::ControlIn, "nr", "Noise reduction", 1, 0, 1, true},
    {PortType::ControlIn, "nr_aggressive", "Aggressive noise reduction", 0, 0, 1, true},
    {PortType::ControlIn, "fft_beamformer", "FFT beamformer", 0, 0, 1, true},
    {PortType::ControlIn, "multiband_beamformer", "Multi-band beamformer", 0, 0, 1, true},
    {PortType::ControlIn, "anc", "ANC", 0, 0, 1, true},
    {PortType::ControlIn, "mic_gain", "Microphone gain", 1.0f, kMicGainMin, kMicGainMax, false},
    {PortType::ControlIn, "low_latency", "Low latency", 0, 0, 1, true},
    {PortType::ControlIn, "constant_latency", "Same latency for every path", 0, 0, 1, true},
    {PortType::ControlOut, "latency", "Latency", 0, 0, 0, false},
};

inline constexpr PortInfo kRenderControlPorts[kRenControls] = {
    {PortType::ControlIn, "speaker_gain", "Speaker gain", 1.0f, kSpeakerGainMin, kSpeakerGainMax, false},
    {PortType::ControlIn, "nr", "Noise reduction", 0, 0, 1, true},
    {PortType::ControlIn, "nr_aggressive", "Aggressive noise reduction", 0, 0, 1, true},
    {PortType::ControlIn, "eq", "Equalizer", 0, 0, 1, true},
    {PortType::ControlIn, "eq_31hz", "31 Hz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_62hz", "62 Hz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_125hz", "125 Hz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_250hz", "250 Hz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_500hz", "500 Hz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_1khz", "1 kHz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_2khz", "2 kHz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_4khz", "4 kHz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_8khz", "8 kHz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlIn, "eq_16khz", "16 kHz", 0, kBandMinDB, kBandMaxDB, false},
    {PortType::ControlOut, "latency", "Latency", 0, 0, 0, false},
};

struct PluginInfo {
    const char* slug;  // the URI is kUriBase + slug
    const char* name;
    Kind kind;
    uint32_t channels;
};

inline constexpr PluginInfo kPlugins[] = {
    {"capture-mono", "Tavio microphone (mono)", Kind::Capture, 1},
    {"capture-stereo", "Tavio microphone (stereo)", Kind::Capture, 2},
    {"render-mono", "Tavio playback (mono)", Kind::Render, 1},
    {"render-stereo", "Tavio playback (stereo)", Kind::Render, 2},
};
constexpr uint32_t kNumPlugins = sizeof kPlugins / sizeof kPlugins[0];

// Audio ports come first: the inputs, then the outputs; control ports follow.
inline const char* AudioSymbol(uint32_t channels, uint32_t channel, bool input) {
    static const char* const mono[2] = {"in", "out"};
    static const char* const stereo[2][2] = {{"in_l", "in_r"}, {"out_l", "out_r"}};
    return channels == 1 ? mono[input ? 0 : 1] : stereo[input ? 0 : 1][channel];
}
constexpr uint32_t FirstControl(uint32_t channels) { return 2 * channels; }

}  // namespace tavio::lv2
