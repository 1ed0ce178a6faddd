/*
 * Finds how many frames a path through the plug-in delays its signal, and keeps the result for
 * later calls. Generated noise goes block by block through a scratch plug-in object set up like
 * the live one, and EstimateDelay compares the noise with the first channel of what comes out. The
 * table reduces the settings to a mask of path switches, so settings that differ only in other
 * values share one measurement.
 */
#include "host/ProcessingDelay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "driver/Correlation.h"

namespace tavio {

namespace {

// The switches that select a path on each side; their values form the table's key.
constexpr const char* kCaptureSwitches[] = {"ANC",     "Lumora",     "LumoraAggressive", "Vextor2",
                                            "Vextor3", "LowLatency", "ConstantLatency"};
constexpr const char* kRenderSwitches[] = {"LumoraRender", "LumoraAggressiveRender"};

// Gives each switch the bit of its place in the list: ANC and Vextor2 on make 1 | 8 = 9. The bit
// moves on for an absent key too, so the places stay fixed. A setting that belongs to a band never
// counts.
uint32_t PathBits(bool capture, const std::vector<Setting>& settings) {
    uint32_t bits = 0, bit = 1;
    auto add = [&](const char* key) {
        for (const Setting& s : settings)
            if (!s.band && s.key == key && s.value != 0) bits |= bit;
        bit <<= 1;
    };
    if (capture)
        for (const char* k : kCaptureSwitches) add(k);
    else
        for (const char* k : kRenderSwitches) add(k);
    return bits;
}

// Pink noise (white noise through Paul Kellet's economy filter), the kind of
// broadband signal a noise reducer passes and a delay estimate needs.
std::vector<float> TestSignal(uint32_t frames, uint32_t seed) {
    std::vector<float> x(frames);
    uint32_t state = seed;
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
    for (uint32_t f = 0; f < frames; ++f) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state, 0 to 16777215, are scaled to the range from -1 up to but
        // not including 1.
        const float white = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        b0 = 0.99765f * b0 + white * 0.0990460f;
        b1 = 0.96300f * b1 + white * 0.2965164f;
        b2 = 0.57000f * b2 + white * 1.0526913f;
        x[f] = 0.1f * (b0 + b1 + b2 + white * 0.1848f);
    }
    return x;
}

}  // namespace

uint32_t MeasureProcessingDelay(bool capture, uint32_t rate, uint32_t channels, const std::vector<Setting>& settings) {
    constexpr uint32_t kBlock = 512;
    // One and a half seconds of signal: 72000 frames at 48000 Hz.
    const uint32_t frames = rate * 3 / 2;
    const std::vector<float> mono = TestSignal(frames, 12345u);
    std::vector<float> buffer(static_cast<size_t>(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) buffer[f * channels + c] = mono[f];

    OSPtr<com_Korvane_driver_TavioUSBAudioPlugin> plugin =
        OSPtr<com_Korvane_driver_TavioUSBAudioPlugin>::adopt(new com_Korvane_driver_TavioUSBAudioPlugin());
    if (plugin->pluginInit(nullptr, com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 0) != kIOReturnSuccess)
        return 0;
    IOAudioStreamFormat format{};
    format.fNumChannels = channels;
    format.fBitDepth = 32;
    format.fBitWidth = 32;
    const IOAudioSampleRate sampleRate{rate, 0};
    plugin->pluginSetFormat(&format, &sampleRate);
    plugin->pluginStart();
    // Bands and EQEnabled are left out of the measurement; PathBits does not put them in the
    // table's key either.
    for (const Setting& s : settings)
        if (!s.band && s.key != "EQEnabled") ApplySetting(*plugin, s);
    // One block buffer, as a driver hands them: on older kernels the plug-in
    // keeps a capture chain per buffer address.
    std::vector<float> block(static_cast<size_t>(kBlock) * channels);
    for (uint32_t f = 0; f < frames; f += kBlock) {
        // The last block may be short: 72000 frames are 140 blocks of 512 and one of 320.
        const uint32_t n = std::min(kBlock, frames - f);
        float* p = buffer.data() + static_cast<size_t>(f) * channels;
        std::copy(p, p + static_cast<size_t>(n) * channels, block.begin());
        if (capture)
            plugin->pluginProcessInput(block.data(), n, channels);
        else
            plugin->pluginProcess(block.data(), n, channels);
        std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n) * channels, p);
    }
    plugin->pluginStop();
    plugin->terminate();

    std::vector<float> out(frames);
    for (uint32_t f = 0; f < frames; ++f) out[f] = buffer[f * channels];
    const int lag = EstimateDelay(mono, out, static_cast<int>(rate / 4));
    // A negative lag counts as no delay.
    return lag < 0 ? 0 : static_cast<uint32_t>(lag);
}

// The first call for a path runs the whole measurement on the caller's thread. Later calls take
// the stored value, and a stored 0 counts as a result too.
uint32_t ProcessingDelayTable::delay(bool capture, uint32_t rate, uint32_t channels, const std::vector<Setting>& settings) {
    const auto key = std::make_tuple(capture, rate, channels, PathBits(capture, settings));
    const auto it = measured_.find(key);
    if (it != measured_.end()) return it->second;
    const uint32_t d = MeasureProcessingDelay(capture, rate, channels, settings);
    measured_[key] = d;
    return d;
}

}  // namespace tavio
