// Throughput of the sub-band filter bank (CSplit + CRecom) and of the noise
// reducer CLumora2, as audio seconds per CPU second for one channel.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "KVFilters/Lumora2.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"
#include "common/Signals.h"

namespace {

// Speech-like signal in white noise, 16-bit scale.
std::vector<float> Scene(int rate, int samples) {
    return sig::Sum(sig::SpeechLike(rate, samples, 8000.0, 1), sig::GaussianNoise(samples, 1000.0, 2));
}

}  // namespace

// The bank at the rate it runs at for a 44100 or 48000 Hz stream (14700 or
// 16000 Hz after decimation by 3): 32 bands, hop 16, N 256. range(1): gates
// (0 none, 1 recombiner, 2 both).
static void BM_SplitRecom(benchmark::State& st) {
    const int streamRate = static_cast<int>(st.range(0));
    const int bankRate = streamRate / 3;
    const int gates = static_cast<int>(st.range(1));
    const int block = 512 / 3 / 16 * 16;  // the bank's share of a 512-frame buffer, whole frames
    std::vector<std::unique_ptr<CBuffer>> owned;
    std::vector<CBuffer*> fifos;
    for (int k = 0; k < 32; ++k) {
        owned.push_back(std::make_unique<CBuffer>(256, 0));
        fifos.push_back(owned.back().get());
    }
    CSplit split;
    CRecom recom;
    split.Init(32, 16, 128, fifos.data(), gates == 2 ? 1 : 0);
    recom.Init(32, 16, 128, fifos.data());
    recom.EnableLumora(gates >= 1 ? 1 : 0);
    const auto signal = Scene(bankRate, bankRate * 4);
    std::vector<float> in(static_cast<size_t>(block)), out(260 * 16);
    size_t pos = 0;
    for (auto _ : st) {
        if (pos + static_cast<size_t>(block) > signal.size()) pos = 0;
        std::copy(signal.begin() + static_cast<long>(pos), signal.begin() + static_cast<long>(pos) + block, in.begin());
        pos += static_cast<size_t>(block);
        float* p = in.data();
        int count = block;
        while (count > 0) {
            split.Split(p, count, 1);
            int produced = 0;
            recom.Recom(out.data(), produced);
        }
        benchmark::ClobberMemory();
    }
    st.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(st.iterations()) * block / bankRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitRecom)->ArgsProduct({{44100, 48000}, {0, 1, 2}})->ArgNames({"stream_rate", "gates"});

// The noise reducer on 512-frame buffers. range(1): mode (0 off, 1 normal,
// 2 aggressive); range(2): channels (1 mono, 2 an interleaved pair). The
// counter counts channel seconds: per channel.
static void BM_Lumora2(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    const int mode = static_cast<int>(st.range(1));
    const int channels = static_cast<int>(st.range(2));
    const int frames = 512;
    std::vector<std::unique_ptr<CLumora2>> objs;
    for (int c = 0; c < channels; ++c) {
        objs.push_back(std::make_unique<CLumora2>());
        objs.back()->Init(rate, 0, 0);
        objs.back()->EnableLumora(mode >= 1 ? 1 : 0, mode == 2 ? 1 : 0);
        if (channels > 1) objs.back()->SetInterleave(c, channels);
    }
    auto mono = Scene(rate, rate * 4);
    const auto signal = channels == 2 ? sig::Interleave(mono, sig::GaussianNoise(rate * 4, 1000.0, 3)) : mono;
    const size_t block = static_cast<size_t>(frames * channels);
    std::vector<float> in(block), out(block);
    size_t pos = 0;
    for (auto _ : st) {
        if (pos + block > signal.size()) pos = 0;
        std::copy(signal.begin() + static_cast<long>(pos), signal.begin() + static_cast<long>(pos + block), in.begin());
        pos += block;
        for (auto& o : objs)
            benchmark::DoNotOptimize(o->FilterStream(in.data(), static_cast<int>(block), out.data(), static_cast<int>(block)));
        benchmark::ClobberMemory();
    }
    st.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(st.iterations()) * frames * channels / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Lumora2)
    ->ArgsProduct({{44100, 48000}, {0, 1, 2}, {1, 2}})
    ->ArgNames({"rate", "mode", "channels"});
