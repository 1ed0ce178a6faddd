// Whole paths through the entry points, configured the way the plug-in does it:
// every capture routing row at 44100 and 48000 Hz (two channels, and mono noise
// reduction) and the render path with the equalizer and with noise reduction,
// at buffers of 64, 253, 512 and 4096 frames. Input: speech + noise on the 1.0
// scale, copied into the buffer before each call (the copy is part of the time).
// x_realtime: audio seconds per CPU second for the stream (a two-channel capture
// stream is one beamformer stream); x_realtime_channel: the same per channel
// (channels × x_realtime), the measure for the per-channel noise reducers and
// equalizers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

constexpr int kSeconds = 4;
constexpr float kRock[10] = {4.5f, 3.5f, 3.0f, 1.3f, -1.0f, -1.5f, 0.5f, 2.0f, 3.2f, 3.5f};


// Speech over noise, 1.0 scale; two channels form a two-microphone scene.
std::vector<float> Input(int rate, int channels) {
    const int frames = rate * kSeconds;
    const auto talk = sig::SpeechLike(rate, frames, 0.3, 7);
    const auto noise0 = sig::GaussianNoise(frames, 0.03, 8);
    if (channels == 1) return sig::Sum(talk, noise0);
    return sig::TwoMicScene(sig::Sum(talk, noise0), sig::GaussianNoise(frames, 0.03, 9), 3);
}

void SetCounters(benchmark::State& st, int frames, int rate, int channels) {
    const double seconds = static_cast<double>(st.iterations()) * frames / rate;
    st.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    st.counters["x_realtime_channel"] = benchmark::Counter(seconds * channels, benchmark::Counter::kIsRate);
}

// Calls entry(buf, frames, channels) on consecutive buffers of the input.
template <typename Entry>
void Run(benchmark::State& st, const std::vector<float>& input, int frames, int channels, Entry entry) {
    const size_t n = static_cast<size_t>(frames * channels);
    std::vector<float> buf(n);
    size_t pos = 0;
    auto next = [&](int f) {
        const size_t m = static_cast<size_t>(f * channels);
        if (pos + m > input.size()) pos = 0;
        std::memcpy(buf.data(), input.data() + pos, m * sizeof(float));
        pos += m;
        entry(buf.data(), static_cast<uint32_t>(f), static_cast<uint32_t>(channels));
    };
    // Warm-up: the largest block first, then the benchmark's size past the queue priming.
    if (buf.size() < 4096u * static_cast<size_t>(channels)) buf.resize(4096u * static_cast<size_t>(channels));
    next(4096);
    for (int i = 0; i < 20; ++i) next(frames);
    for (auto _ : st) {
        next(frames);
        benchmark::ClobberMemory();
    }
}

void BM_Capture(benchmark::State& st) {
    const CaptureRow& r = kCaptureRows[st.range(0)];
    const int rate = static_cast<int>(st.range(1));
    const int frames = static_cast<int>(st.range(2));
    st.SetLabel(r.name);
    setKernelVersion(13);
    setCapAfterEQValues(0, nullptr, nullptr, nullptr);
    setProcessingParameters(rate, r.channels);
    setFilterOptions(r.lumora, r.aggressive, r.vextor2, r.vextor3, r.anc);
    resetProcessingState();
    Run(st, Input(rate, r.channels), frames, r.channels, processSamples);
    SetCounters(st, frames, rate, r.channels);
}

struct RenderRow {
    const char* name;
    int channels;
    bool lumora, aggressive, eq;
};
const RenderRow kRenderRows[] = {
    {"render_eq", 2, false, false, true},
    {"render_nr", 2, true, false, false},
    {"render_nr_aggressive", 2, true, true, false},
    {"render_nr_eq", 2, true, false, true},
};
constexpr int kNumRenderRows = static_cast<int>(sizeof kRenderRows / sizeof kRenderRows[0]);

void BM_Render(benchmark::State& st) {
    const RenderRow& r = kRenderRows[st.range(0)];
    const int rate = static_cast<int>(st.range(1));
    const int frames = static_cast<int>(st.range(2));
    st.SetLabel(r.name);
    setProcessingParameters(rate, r.channels);
    setFilterRenOptions(r.lumora, r.aggressive);
    setSpkrBoost(1.0f);
    setEQValues(kRock);
    setEQEnabled(r.eq);
    Run(st, Input(rate, r.channels), frames, r.channels, processSamplesRender);
    SetCounters(st, frames, rate, r.channels);
    setEQEnabled(false);
    setFilterRenOptions(false, false);
}

void Sizes(benchmark::internal::Benchmark* b, int rows) {
    b->ArgNames({"row", "rate", "frames"});
    for (int row = 0; row < rows; ++row)
        for (int rate : {44100, 48000})
            for (int frames : {64, 253, 512, 4096}) b->Args({row, rate, frames});
}

BENCHMARK(BM_Capture)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, kNumCaptureRows); });
BENCHMARK(BM_Render)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, kNumRenderRows); });

}  // namespace
