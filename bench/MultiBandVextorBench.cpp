// Throughput of the multi-band beamformer on a two-microphone scene (talker on
// axis, interferer delayed by 3 samples in microphone 1), in capture blocks of
// 512 frames, with and without the recombiner's noise reduction. The block is
// copied in first each time, as the decimated path overwrites its input.
// x_realtime: audio seconds per CPU second for one stereo stream.
// BM_CancellerGroup: the eight 100-tap cancellers of the 32-band bank (bands
// 1-4 and 29-32) on a correlated reference, 11 band samples per call as the
// 48 kHz path delivers them, run as a group (lockstep) or one by one;
// x_realtime at the band rate of 1000 Hz.
// BM_CancellerBankFrames: the 32 cancellers of the 48 kHz bank in their four
// groups of equal length, through FilterFrames on one or two frames per call
// (1, 1, 2: the frames of 64-frame capture buffers), the first-level cache
// refilled with other data between calls as the rest of the capture chain
// does; x_realtime at the band rate of 1000 Hz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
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

void BM_CancellerGroup(benchmark::State& st) {
    const bool lockstep = st.range(0) != 0;
    constexpr int kBands = 8;
    constexpr int kPerCall = 11;
    const int bandNumbers[kBands] = {1, 2, 3, 4, 29, 30, 31, 32};
    std::vector<std::unique_ptr<CBuffer>> fifos;
    std::vector<std::unique_ptr<CAdaptVextor>> cancellers;
    std::vector<CAdaptVextor*> group;
    std::vector<std::vector<float>> primary, reference;
    const int n = 4000;
    for (int b = 0; b < kBands; ++b) {
        for (int k = 0; k < 3; ++k) fifos.push_back(std::make_unique<CBuffer>(257, 0));
        const std::unique_ptr<CBuffer>* f = &fifos[fifos.size() - 3];
        cancellers.push_back(std::make_unique<CAdaptVextor>(200));
        cancellers.back()->Init(f[0].get(), f[1].get(), f[2].get(), bandNumbers[b], 32);
        group.push_back(cancellers.back().get());
        reference.push_back(sig::GaussianNoise(n, 1000.0, static_cast<uint32_t>(10 + b)));
        auto p = sig::GaussianNoise(n, 300.0, static_cast<uint32_t>(50 + b));
        for (int i = 1; i < n; ++i) p[static_cast<size_t>(i)] += 0.5f * reference.back()[static_cast<size_t>(i)];
        primary.push_back(std::move(p));
    }
    size_t at = 0;
    auto one = [&] {
        for (int b = 0; b < kBands; ++b) {
            for (int i = 0; i < kPerCall; ++i) {
                group[static_cast<size_t>(b)]->primary->Write(primary[static_cast<size_t>(b)][at + static_cast<size_t>(i)]);
                group[static_cast<size_t>(b)]->reference->Write(reference[static_cast<size_t>(b)][at + static_cast<size_t>(i)]);
            }
        }
        at = at + 2 * kPerCall < static_cast<size_t>(n) ? at + kPerCall : 0;
        if (lockstep) {
            CAdaptVextor::FilterGroup(group.data(), kBands);
        } else {
            for (CAdaptVextor* c : group) c->FilterStream();
        }
        float y = 0.0f;
        for (CAdaptVextor* c : group)
            while (c->out->Read(y)) {
            }
        return y;
    };
    for (int i = 0; i < 40; ++i) one();  // past the calibration
    for (auto _ : st) {
        benchmark::DoNotOptimize(one());
        benchmark::ClobberMemory();
    }
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * kPerCall / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CancellerGroup)->ArgNames({"lockstep"})->Arg(0)->Arg(1);

void BM_CancellerBankFrames(benchmark::State& st) {
    constexpr int K = 32;
    constexpr int n = 4000;
    // Grouped by length as the beamformer groups them: bands 1-4 and 29-32
    // (100 taps), 5-8 and 25-28 (80), 9-12 and 21-24 (40), 13-20 (20).
    const int order[K] = {1, 2, 3, 4, 29, 30, 31, 32, 5, 6, 7, 8, 25, 26, 27, 28,
                          9, 10, 11, 12, 21, 22, 23, 24, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<std::unique_ptr<CBuffer>> fifos;
    std::vector<std::unique_ptr<CAdaptVextor>> cancellers;
    std::vector<CAdaptVextor*> grouped;
    for (int band : order) {
        for (int k = 0; k < 3; ++k) fifos.push_back(std::make_unique<CBuffer>(257, 0));
        const std::unique_ptr<CBuffer>* f = &fifos[fifos.size() - 3];
        cancellers.push_back(std::make_unique<CAdaptVextor>(200));
        cancellers.back()->Init(f[0].get(), f[1].get(), f[2].get(), band, K);
        grouped.push_back(cancellers.back().get());
    }
    CAdaptGroup groups[4];
    for (int g = 0; g < 4; ++g) groups[g].Init(grouped.data() + 8 * g, 8);
    // Band k: a reference louder than the primary and correlated with it.
    std::vector<float> v0(static_cast<size_t>(n * K)), v1(v0.size()), y(v0.size());
    for (int k = 0; k < K; ++k) {
        const auto r = sig::GaussianNoise(n, 1000.0, static_cast<uint32_t>(10 + k));
        const auto p = sig::GaussianNoise(n, 300.0, static_cast<uint32_t>(50 + k));
        for (int t = 0; t < n; ++t) {
            const size_t i = static_cast<size_t>(t);
            const float a = p[i] + 0.5f * r[i] + 0.5f * r[i];
            v0[i * K + static_cast<size_t>(k)] = a;
            v1[i * K + static_cast<size_t>(k)] = a - r[i];
        }
    }
    std::vector<float> other(12288, 1.0f);  // 48 KB, read between calls
    int at = 0, call = 0;
    auto one = [&] {
        const int m = call++ % 3 == 2 ? 2 : 1;
        if (at + m > n) at = 0;
        const size_t from = static_cast<size_t>(at * K);
        for (CAdaptGroup& g : groups) g.FilterFrames(v0.data() + from, v1.data() + from, y.data() + from, K, m);
        at += m;
        return m;
    };
    for (int i = 0; i < 400; ++i) one();  // past the calibration
    int64_t frames = 0;
    for (auto _ : st) {
        frames += one();
        float sum = 0.0f;
        for (size_t i = 0; i < other.size(); i += 16) sum += other[i];
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    st.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CancellerBankFrames);

}  // namespace
