// Throughput of the FFT beamformer on a two-microphone scene, per stream, at the
// capture rates. 44100 Hz runs as the capture chain runs it (Init(48000));
// the "native" variant initialises for 44100 Hz and uses the stage chain. The
// "scalar" rows force the portable kernels, as a build without vector
// instruction sets runs them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "KVFilters/Isa.h"
#include "KVFilters/Vextor3.h"
#include "common/Signals.h"

static void BM_Vextor3(benchmark::State& st, int deviceRate, int initRate, bool scalar = false) {
    const int frames = static_cast<int>(st.range(0));  // frames per call
    const int seconds = 4;
    const int n = deviceRate * seconds;
    const auto scene = sig::TwoMicScene(sig::SpeechLike(deviceRate, n, 8000.0, 1),
                                        sig::GaussianNoise(n, 300.0, 2), 6);
    if (scalar && !KVForceIsa(KVIsa::Scalar)) st.SkipWithError("no scalar kernels");
    CVextor3 bf(initRate);
    KVUnforceIsa();
    bf.preFilter = 0;  // as the capture chain configures it
    std::vector<float> in(static_cast<size_t>(2 * frames)), out(static_cast<size_t>(frames));
    size_t pos = 0;
    for (auto _ : st) {
        if (pos + in.size() > scene.size()) pos = 0;
        std::copy(scene.begin() + static_cast<long>(pos), scene.begin() + static_cast<long>(pos + in.size()), in.begin());
        pos += in.size();
        benchmark::DoNotOptimize(bf.FilterStream(in.data(), 2 * frames, out.data(), frames));
        benchmark::ClobberMemory();
    }
    const double audioSeconds = static_cast<double>(st.iterations()) * frames / deviceRate;
    st.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Vextor3, 44100_as_chain, 44100, 48000)->Arg(512)->Arg(2048);
BENCHMARK_CAPTURE(BM_Vextor3, 44100_native, 44100, 44100)->Arg(512)->Arg(2048);
BENCHMARK_CAPTURE(BM_Vextor3, 48000, 48000, 48000)->Arg(512)->Arg(2048);
BENCHMARK_CAPTURE(BM_Vextor3, 8000, 8000, 8000)->Arg(512);
BENCHMARK_CAPTURE(BM_Vextor3, 48000_scalar, 48000, 48000, true)->Arg(512);
