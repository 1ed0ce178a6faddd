// Throughput of the multi-band beamformer on a two-microphone scene (talker on
// axis, interferer delayed by 3 samples in microphone 1), in capture blocks of
// 512 frames, with and without the recombiner's noise reduction. The block is
// copied in first each time, as the decimated path overwrites its input.
// x_realtime: audio seconds per CPU second for one stereo stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "KVFilters/MultiBandVextor.h"
#include "common/Signals.h"

namespace {

constexpr int kFrames = 512;

void BM_MultiBandVextor(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    const int lumora = static_cast<int>(st.range(1));
    const int frames = 4 * rate;
    const auto scene = sig::TwoMicScene(sig::SpeechLike(rate, frames, 10000.0, 1), sig::GaussianNoise(frames, 1000.0, 2), 3);
    CMultiBandVextor v;
    v.Init(rate, 0);
    v.EnableLumora(lumora);
    std::vector<float> in(2 * kFrames), out(kFrames);
    const size_t blocks = scene.size() / in.size();
    size_t next = 0;
    auto one = [&] {
        const auto from = scene.begin() + static_cast<long>(next * in.size());
        std::copy(from, from + static_cast<long>(in.size()), in.begin());
        next = (next + 1) % blocks;
        return v.FilterStream(in.data(), 2 * kFrames, out.data(), kFrames);
    };
    for (size_t i = 0; i < blocks / 2; ++i) one();  // past the calibration and the gate's start-up
    for (auto _ : st) {
        benchmark::DoNotOptimize(one());
        benchmark::ClobberMemory();
    }
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * kFrames / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MultiBandVextor)
    ->ArgNames({"rate", "lumora"})
    ->Args({44100, 0})
    ->Args({44100, 1})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Args({16000, 0});

}  // namespace
