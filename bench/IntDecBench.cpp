// Rate conversion throughput: one channel decimated to 8000 Hz and
// interpolated back (separate objects per direction, as the callers use
// them), a two-channel block as the capture paths convert it, and the 64/63
// drift corrector alone. x_realtime is audio seconds per CPU second, per
// channel for the one-channel cases and per stream for the two-channel one.
#include <benchmark/benchmark.h>

#include <vector>

#include "KVFilters/DriftCorrection2.h"
#include "KVFilters/IntDec.h"
#include "common/Signals.h"

namespace {

void ReportRealtime(benchmark::State& st, double secondsPerIteration) {
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * secondsPerIteration, benchmark::Counter::kIsRate);
}

// range(0): stream rate; range(1): frames per block.
void BM_DecimateInterpolate(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    const int frames = static_cast<int>(st.range(1));
    CIntDec down, up;
    down.Init(rate, 1, 0);
    up.Init(rate, 1, 0);
    const auto source = sig::Noise(frames, 10000.0, 1);
    std::vector<float> block(source), out(static_cast<size_t>(frames) + 64);
    for (auto _ : st) {
        block = source;
        const int n = down.Decimate(block.data(), frames);
        const int w = up.Interpolate(block.data(), n, out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(w);
        benchmark::ClobberMemory();
    }
    ReportRealtime(st, static_cast<double>(frames) / rate);
}
BENCHMARK(BM_DecimateInterpolate)
    ->Args({44100, 512})->Args({48000, 512})->Args({44100, 4096})->Args({48000, 4096});

// Factor mode as the noise reducer uses it: 48000 Hz by 3, both directions on
// one object; range(0): frames per block.
void BM_FactorThree(benchmark::State& st) {
    const int frames = static_cast<int>(st.range(0));
    CIntDec d;
    d.InitDecFactor(3, 1, 0);
    const auto source = sig::Noise(frames, 10000.0, 2);
    std::vector<float> block(source), out(frames + 64);
    for (auto _ : st) {
        block = source;
        const int n = d.Decimate(block.data(), frames);
        benchmark::DoNotOptimize(d.Interpolate(block.data(), n, out.data(), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    ReportRealtime(st, static_cast<double>(frames) / 48000.0);
}
BENCHMARK(BM_FactorThree)->Arg(64)->Arg(480);

// A two-channel 48000 Hz block of range(1) frames as the capture paths convert it:
// two objects decimate the channels of one interleaved block in place. Noise
// reduction (range(0) = 0): factor 3, and two objects interpolate back into
// the two channels of one block. FFT beamformer (range(0) = 1): rate mode to
// 8000 Hz, and one object interpolates the mono result back.
void BM_CaptureStereo(benchmark::State& st) {
    const bool beamformer = st.range(0) != 0;
    const int frames = static_cast<int>(st.range(1));
    CIntDec d0, d1, u0, u1;
    if (beamformer) {
        d0.Init(48000, 2, 0);
        d1.Init(48000, 2, 1);
        u0.Init(48000, 1, 0);
    } else {
        d0.InitDecFactor(3, 2, 0);
        d1.InitDecFactor(3, 2, 1);
        u0.InitDecFactor(3, 2, 0);
        u1.InitDecFactor(3, 2, 1);
    }
    const auto source = sig::Interleave(sig::Noise(frames, 10000.0, 4), sig::Noise(frames, 10000.0, 5));
    std::vector<float> block(source), out(2 * static_cast<size_t>(frames) + 64);
    const int cap = static_cast<int>(out.size());
    for (auto _ : st) {
        block = source;
        d0.Decimate(block.data(), 2 * frames);
        const int n = d1.Decimate(block.data(), 2 * frames);
        if (beamformer) {
            benchmark::DoNotOptimize(u0.Interpolate(block.data(), n / 2, out.data(), cap));
        } else {
            u0.Interpolate(block.data(), n, out.data(), cap);
            benchmark::DoNotOptimize(u1.Interpolate(block.data(), n, out.data(), cap));
        }
        benchmark::ClobberMemory();
    }
    st.SetLabel(beamformer ? "fft_beamformer" : "nr_per_channel");
    ReportRealtime(st, static_cast<double>(frames) / 48000.0);
}
BENCHMARK(BM_CaptureStereo)->Args({0, 64})->Args({1, 64})->Args({0, 512})->Args({1, 512});

// range(0): ratio (64 drop, -63 add); stream at 8000 Hz, 256-sample blocks.
void BM_DriftCorrection(benchmark::State& st) {
    const int ratio = static_cast<int>(st.range(0));
    const int frames = 256;
    CDriftCorrection2 dc(ratio);
    auto in = sig::Noise(frames, 10000.0, 3);
    std::vector<float> out(frames + 16);
    for (auto _ : st) {
        benchmark::DoNotOptimize(dc.AdjustDrift(in.data(), frames, out.data(), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    ReportRealtime(st, static_cast<double>(frames) / 8000.0);
}
BENCHMARK(BM_DriftCorrection)->Arg(64)->Arg(-63);

}  // namespace
