// The audio entry points with arbitrary samples (any bit pattern: NaN,
// infinities, huge values), buffer sizes, formats and switches, then 2 s of
// quiet input: from 0.1 s into the quiet stretch every output sample of capture
// and render must be finite.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "FuzzInput.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"

namespace {

constexpr uint32_t kMaxFrames = 4096;
constexpr uint32_t kQuietFrames = 512;

void CheckFinite(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int32_t rate = in.byte() & 1 ? 48000 : 44100;
    const uint32_t channels = 1 + (in.byte() & 1);
    const uint8_t cap = in.byte();
    const uint8_t ren = in.byte();
    setKernelVersion(in.byte() & 1 ? 12 : 13);
    setProcessingParameters(rate, static_cast<int32_t>(channels));
    setFilterOptions(cap & 1, cap & 2, cap & 4, cap & 8, cap & 16);
    setFilterRenOptions(ren & 1, ren & 2);
    setMicBoost(1.0f + static_cast<float>(in.byte() % 31));
    setSpkrBoost(0.1f + static_cast<float>(in.byte() % 60) / 10.0f);
    // Band gains within the range every user entrance accepts (+-15 dB).
    float dB[10];
    for (float& g : dB) g = static_cast<float>(static_cast<int>(in.byte() % 31) - 15);
    setEQValues(dB);
    setEQEnabled(ren & 4);
    resetProcessingState();

    static std::vector<float> buf(kMaxFrames * 2);
    for (int calls = 0; calls < 16 && in.left() >= 4; ++calls) {
        const uint32_t frames = 1 + in.word() % kMaxFrames;
        const size_t n = static_cast<size_t>(frames) * channels;
        for (size_t i = 0; i < n; ++i) buf[i] = in.empty() ? 0.0f : in.sample();
        if (calls % 2 == 0)
            processSamples(buf.data(), frames, channels);
        else
            processSamplesRender(buf.data(), frames, channels);
    }

    // Quiet noise, not digital silence: the filters run on it.
    uint32_t seed = 12345;
    const uint32_t quietBuffers = static_cast<uint32_t>(2 * rate) / kQuietFrames;
    const uint32_t settle = static_cast<uint32_t>(rate / 10) / kQuietFrames + 1;
    std::vector<float> render(kQuietFrames * 2);
    for (uint32_t b = 0; b < quietBuffers; ++b) {
        const size_t n = static_cast<size_t>(kQuietFrames) * channels;
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            buf[i] = static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) * 1e-3f / static_cast<float>(1 << 23);
            render[i] = buf[i];
        }
        processSamples(buf.data(), kQuietFrames, channels);
        processSamplesRender(render.data(), kQuietFrames, channels);
        if (b >= settle) {
            CheckFinite(buf.data(), n);
            CheckFinite(render.data(), n);
        }
    }
    return 0;
}
