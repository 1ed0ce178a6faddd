// The level meter's cost on the audio thread, per buffer, as a multiple of real
// time: one 20 ms block's history update (the floor's partial sort of 150
// values) is included at its real rate.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/Signals.h"
#include "driver/LevelMeter.h"

namespace {

void BM_LevelMeter(benchmark::State& state) {
    const int rate = 48000;
    const auto frames = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    const std::vector<float> x = sig::GaussianNoise(static_cast<int>(frames * channels), 0.1, 1);
    tavio::LevelMeter meter(rate);
    for (auto _ : state) {
        meter.Process(x.data(), frames, channels);
        benchmark::ClobberMemory();
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * frames / rate;
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LevelMeter)->Args({128, 1})->Args({256, 2})->Args({1024, 2})->Args({8192, 2});

}  // namespace
