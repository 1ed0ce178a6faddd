// Throughput of the radix-2 FFT at the lengths the processing classes use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "KVFilters/KV_FFT.h"
#include "common/Signals.h"

// Times CKV_FFT in two uses: a real 256-point forward transform with its inverse, and an in-place
// complex forward transform at several lengths. An item is one loop pass, so in the real case it
// covers both directions.
static void BM_RealForwardInverse256(benchmark::State& st) {
    CKV_FFT fft;
    fft.Init(2, 256);
    auto x = sig::Noise(256, 1000.0, 1);
    // A real input of 256 samples has 256 / 2 + 1 = 129 distinct bins.
    std::vector<KVComplex> spec(129);
    for (auto _ : st) {
        fft.FFT(x.data(), spec.data());
        fft.FFT_Inv(spec.data(), x.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RealForwardInverse256);

static void BM_ComplexForward(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    CKV_FFT fft;
    fft.Init(1, n);
    std::vector<KVComplex> x(static_cast<size_t>(n), KVComplex{1.0f, 0.5f});
    for (auto _ : st) {
        fft.FFT(1, x.data(), x.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ComplexForward)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Arg(1024);

// In place, as the filter banks' synthesis runs it; each run starts from the
// same input, or the repeated 1/n would soon reach subnormal values.
static void BM_ComplexInverse(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    CKV_FFT fft;
    fft.Init(1, n);
    const std::vector<KVComplex> input(static_cast<size_t>(n), KVComplex{1.0f, 0.5f});
    std::vector<KVComplex> x(input);
    for (auto _ : st) {
        std::copy(input.begin(), input.end(), x.begin());
        fft.FFT(0, x.data(), x.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ComplexInverse)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
