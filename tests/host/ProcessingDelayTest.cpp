// The delay the live host declares: the cross-correlation lag itself, and the
// measured delay of each path against the delay the tool's own estimator finds
// when the same path processes another signal through the driver session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/KorvaneUSBAudioPlugin.h"
#include "driver/Correlation.h"
#include "driver/DriverSession.h"
#include "host/ProcessingDelay.h"

namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(gen);
    return x;
}

TEST(EstimateDelay, FindsTheShiftOfADelayedAndScaledCopy) {
    const std::vector<float> in = Noise(20000, 7);
    for (const int lag : {0, 1, 773, 2341, 3941}) {
        SCOPED_TRACE(lag);
        std::vector<float> out(in.size(), 0.0f);
        for (size_t i = static_cast<size_t>(lag); i < out.size(); ++i) out[i] = 0.5f * in[i - static_cast<size_t>(lag)];
        EXPECT_EQ(tavio::EstimateDelay(in, out, 4800), lag);
    }
    EXPECT_EQ(tavio::EstimateDelay(in, std::vector<float>(in.size(), 0.0f), 4800), -1);
}

struct PathCase {
    const char* name;
    bool capture;
    uint32_t rate, channels;
    std::vector<tavio::Setting> settings;
    int tolerance = 0;   // frames; the render noise reducer is no pure shift, its estimate depends on the spectrum
};

class ProcessingDelayPaths : public ::testing::TestWithParam<PathCase> {};

// The driver session runs the path on a second signal, the tool's estimator
// finds its delay; the host's measurement must agree.
TEST_P(ProcessingDelayPaths, AgreesWithTheToolsEstimateOnAnotherSignal) {
    const PathCase& c = GetParam();
    const uint32_t frames = c.rate * 2;
    // Low-passed noise: speech-like weight on the low bands, which a noise reducer passes.
    std::vector<float> mono = Noise(frames, 99);
    for (size_t i = 1; i < mono.size(); ++i) mono[i] = 0.9f * mono[i - 1] + 0.3f * mono[i];
    std::vector<float> buffer(static_cast<size_t>(frames) * c.channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t ch = 0; ch < c.channels; ++ch) buffer[f * c.channels + ch] = mono[f];
    {
        tavio::DeviceConfig device;
        device.vendorId = com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID();
        tavio::DriverSession session(device);
        session.SetFormat(static_cast<int>(c.rate), static_cast<int>(c.channels));
        session.Start();
        for (const tavio::Setting& s : c.settings) session.Set(s.key, s.value != 0);
        std::vector<float> block(480 * c.channels);
        for (uint32_t f = 0; f + 480 <= frames; f += 480) {
            float* p = buffer.data() + static_cast<size_t>(f) * c.channels;
            std::copy(p, p + block.size(), block.begin());
            if (c.capture)
                session.ProcessCapture(block.data(), 480, c.channels);
            else
                session.ProcessRender(block.data(), 480, c.channels);
            std::copy(block.begin(), block.end(), p);
        }
        session.Stop();
    }
    std::vector<float> out(frames);
    for (uint32_t f = 0; f < frames; ++f) out[f] = buffer[f * c.channels];
    const int expected = tavio::EstimateDelay(mono, out, static_cast<int>(c.rate / 4));
    ASSERT_GE(expected, 0);
    const auto measured = static_cast<int>(tavio::MeasureProcessingDelay(c.capture, c.rate, c.channels, c.settings));
    EXPECT_NEAR(measured, expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProcessingDelayPaths,
    ::testing::Values(PathCase{"NoiseReductionStereo48k", true, 48000, 2, {{"Lumora", false, 1}}},
                      PathCase{"NoiseReductionMono48k", true, 48000, 1, {{"Lumora", false, 1}}},
                      PathCase{"NoProcessingStereo44k", true, 44100, 2, {{"Lumora", false, 0}}},
                      PathCase{"FftBeamformerStereo48k", true, 48000, 2, {{"Lumora", false, 0}, {"Vextor3", false, 1}}},
                      PathCase{"RenderNoiseReduction48k", false, 48000, 2, {{"LumoraRender", false, 1}}, 40},
                      PathCase{"RenderPlain48k", false, 48000, 2, {}}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

}  // namespace
