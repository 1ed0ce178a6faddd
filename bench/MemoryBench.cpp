// Memory one plug-in object's processing costs: the capture chain, the render
// filter, the render equalizer and the capture equalizer, built as the entry
// points build them (48000 Hz, two channels, ten render bands, ten capture
// bands). Heap is counted by the tests' allocation counter, which replaces
// malloc/calloc/realloc/free in this program and sums usable block sizes
// while the objects are built and then driven through every capture
// routing row and the render path with blocks of 4096 frames, so that scratch
// that grows on first use is included. Not a speed benchmark: it runs once.
//   bytes_objects     sizeof of the four objects
//   bytes_heap_built  heap live after construction and configuration
//   bytes_heap_peak   highest live heap while every path ran
//   bytes_total       bytes_objects + bytes_heap_peak
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/KV_EQ.h"
#include "common/AllocationCounter.h"
#include "common/Signals.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 4096;

void SetOption(CKVFilters& chain, int id, bool on, int mode = 1) {
    tagFILTERINFO r{};
    r.identifier = id;
    r.enabled = on ? 1 : 0;
    r.mode = mode;
    chain.SetFilterOptions(&r);
}

void BM_PluginProcessingMemory(benchmark::State& st) {
    const auto input = sig::Scaled(
        sig::TwoMicScene(sig::Sum(sig::SpeechLike(kRate, kRate, 0.3, 3), sig::Noise(kRate, 0.02, 4)),
                         sig::Noise(kRate, 0.02, 5), 3),
        32767.0f);
    std::vector<float> buf(2 * kFrames);
    const float dB[10] = {3, 2, 1, 0, -1, -2, 0, 4, 5, 6};
    int32_t capCentres[10];
    float capGains[10], capWidths[10];
    for (int i = 0; i < 10; ++i) {
        capCentres[i] = 100 * (i + 1) * (i + 1);
        capGains[i] = static_cast<float>(i % 3) - 1.0f;
        capWidths[i] = 0.5f;
    }
    long long built = 0, peak = 0;
    for (auto _ : st) {
        g_liveBytes = 0;
        g_peakBytes = 0;
        g_counting = true;
        {
            auto chain = std::make_unique<CKVFilters>();
            auto render = std::make_unique<CKVFilterLumora>();
            auto eq = std::make_unique<CEQ>();
            auto eqCap = std::make_unique<CEQ>();
            chain->SetAudioProperties(kRate, 2, 32);
            chain->ShutdownFilters(1);
            render->SetAudioProperties(kRate, 2);
            eq->Init(kRate, 2, 32, 0.6f);
            eq->SetGain(dB);
            eqCap->Init(kRate, 2, 32, 10, capCentres, capWidths);
            eqCap->SetGain(capGains);
            built = g_liveBytes.load();

            const struct { bool lumora, aggressive, v2, v3, anc; } rows[] = {
                {true, false, false, true, false}, {false, false, false, true, false},
                {true, true, true, false, false},  {true, false, true, false, false},
                {false, false, true, false, false}, {true, false, false, false, false},
                {true, true, false, false, false},  {true, true, false, false, true},
                {false, false, false, false, false},
            };
            for (const auto& r : rows) {
                SetOption(*chain, 0, r.lumora, r.aggressive ? 2 : 1);
                SetOption(*chain, 1, r.v2);
                SetOption(*chain, 3, r.v3);
                SetOption(*chain, 4, r.anc);
                for (int i = 0; i < 4; ++i) {
                    std::copy_n(input.begin() + i * 2 * kFrames, 2 * kFrames, buf.begin());
                    chain->ProcessData(buf.data(), buf.data(), 2 * kFrames);
                    eqCap->FilterAudio(buf.data(), buf.data(), 2 * kFrames);
                }
            }
            for (int nr = 0; nr < 3; ++nr) {
                render->EnableLumora(nr != 0, nr == 2);
                for (int i = 0; i < 4; ++i) {
                    std::copy_n(input.begin() + i * 2 * kFrames, 2 * kFrames, buf.begin());
                    for (float& v : buf) v /= 32767.0f;
                    render->ProcessData(buf.data(), buf.data(), 2 * kFrames);
                    eq->FilterAudio(buf.data(), buf.data(), 2 * kFrames);
                }
            }
            peak = g_peakBytes.load();
        }
        g_counting = false;
    }
    const double objects = static_cast<double>(sizeof(CKVFilters) + sizeof(CKVFilterLumora) + 2 * sizeof(CEQ));
    st.counters["bytes_objects"] = objects;
    st.counters["bytes_heap_built"] = static_cast<double>(built);
    st.counters["bytes_heap_peak"] = static_cast<double>(peak);
    st.counters["bytes_total"] = objects + static_cast<double>(peak);
    if (!TAVIO_COUNT_ALLOCATIONS) st.SkipWithError("byte counting needs the plain allocator");
}
BENCHMARK(BM_PluginProcessingMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
