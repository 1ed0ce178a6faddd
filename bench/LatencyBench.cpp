// Delay of every capture path, 44100 and 48000 Hz, in the default and the
// low-latency mode, measured by cross-correlation of the delivered channel 0
// against the input's channel 0 (2 s of speech over noise, buffers of 512
// frames, the chain reset first as the start hook does). Counters per row:
// delay_ms and delay_frames measured, declared_frames as the chain reports it.
//   ./LatencyBench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

constexpr int kFrames = 512;
constexpr int kMaxLag = 4800;

std::vector<float> Input(int rate, int channels) {
    const int frames = 2 * rate;
    const auto talk = sig::Sum(sig::SpeechLike(rate, frames, 0.3, 11), sig::Noise(frames, 0.02, 12));
    if (channels == 1) return sig::Scaled(talk, 32767.0f);
    return sig::Scaled(sig::TwoMicScene(talk, sig::Noise(frames, 0.02, 13), 3), 32767.0f);
}

// Lag in frames with the largest normalised correlation over the last second.
int MeasuredLag(const std::vector<float>& in, const std::vector<float>& out, int channels, int rate) {
    const int frames = static_cast<int>(in.size()) / channels;
    const int from = frames - rate, to = frames;
    int best = 0;
    double bestCorr = -2.0;
    for (int lag = 0; lag <= kMaxLag; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int t = from; t < to; ++t) {
            const double x = in[static_cast<size_t>(t - lag) * channels];
            const double y = out[static_cast<size_t>(t) * channels];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = xy / std::sqrt(xx * yy + 1e-30);
        if (c > bestCorr) {
            bestCorr = c;
            best = lag;
        }
    }
    return best;
}

void Delay(benchmark::State& state, CaptureRow row, int rate, bool low) {
    const auto input = Input(rate, row.channels);
    int lag = 0, declared = 0;
    for (auto _ : state) {
        CKVFilters chain;
        chain.SetAudioProperties(rate, row.channels, 32);
        tagFILTERINFO rec{};
        rec.mode = row.aggressive ? 2 : 1;
        const struct { int32_t id; bool on; } calls[] = {{0, row.lumora}, {1, row.vextor2}, {3, row.vextor3}, {4, row.anc}};
        for (const auto& c : calls) {
            rec.identifier = c.id;
            rec.enabled = c.on ? 1 : 0;
            chain.SetFilterOptions(&rec);
        }
        chain.SetLatencyMode(low ? 1 : 0, 0);
        chain.ShutdownFilters(1);
        std::vector<float> out(input.size());
        const size_t n = static_cast<size_t>(kFrames) * row.channels;
        for (size_t pos = 0; pos + n <= input.size(); pos += n) {
            std::memcpy(out.data() + pos, input.data() + pos, n * sizeof(float));
            chain.ProcessData(out.data() + pos, out.data() + pos, static_cast<int>(n));
        }
        lag = MeasuredLag(input, out, row.channels, rate);
        declared = chain.LatencyFrames(chain.ActivePath());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["delay_ms"] = 1000.0 * lag / rate;
    state.counters["delay_frames"] = lag;
    state.counters["declared_frames"] = declared;
}

const bool kRegistered = [] {
    for (const CaptureRow& r : kCaptureRows)
        for (int rate : {44100, 48000})
            for (bool low : {false, true})
                benchmark::RegisterBenchmark(
                    (std::string("Delay/") + r.name + "/" + std::to_string(rate) + (low ? "/low" : "/default")).c_str(),
                    Delay, r, rate, low)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
