// The LV2 plug-ins' run at host blocks of 64 and 512 frames, beside the same
// path through the driver's entry points at the same buffer size. Both at
// 48 kHz on speech + noise (1.0 scale), the input copied in before each call.
// x_realtime: audio seconds per CPU second. The plug-in processes in its own
// 256-frame blocks whatever the host's block; the entry points take the
// host's buffer as it comes.
#include <benchmark/benchmark.h>
#include <lv2/core/lv2.h>

#include <cstring>
#include <string>
#include <vector>

#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "common/Signals.h"
#include "lv2/Ports.h"

extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace {

namespace tl = tavio::lv2;
constexpr int kRate = 48000;
constexpr int kSeconds = 4;

// One row of the comparison, read by both BM_Lv2Run and BM_EntryPoints. kPaths fills it by
// position, so reordering or inserting a field silently changes what the rows switch on.
struct Path {
    const char* name;
    bool capture;
    bool nr, aggressive, multiBand, fft, eq;
};

// range(0) of both benchmarks is an index into this table.
const Path kPaths[] = {
    {"capture NR", true, true, false, false, false, false},
    {"capture multi-band + NR", true, true, false, true, false, false},
    {"capture FFT beamformer + NR", true, true, false, false, true, false},
    {"render EQ", false, false, false, false, false, true},
    {"render NR + EQ", false, true, false, false, false, true},
};

// For two channels the result is an interleaved pair, 192000 frames or 384000 floats, so callers
// must keep frame counts and float counts apart.
std::vector<float> Input(int channels) {
    const int frames = kRate * kSeconds;
    const auto talk = sig::Sum(sig::SpeechLike(kRate, frames, 0.3, 7), sig::GaussianNoise(frames, 0.03, 8));
    if (channels == 1) return talk;
    return sig::TwoMicScene(talk, sig::GaussianNoise(frames, 0.03, 9), 3);
}

// kIsRate divides the audio seconds by the measured time. One iteration of 512 frames adds 512 /
// 48000, about 10.7 ms of audio.
void Counters(benchmark::State& st, int frames) {
    st.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * frames / kRate, benchmark::Counter::kIsRate);
}

void BM_Lv2Run(benchmark::State& st) {
    const Path& p = kPaths[st.range(0)];
    const auto frames = static_cast<uint32_t>(st.range(1));
    st.SetLabel(p.name);
    const std::string uri = std::string(tl::kUriBase) + (p.capture ? "capture-stereo" : "render-stereo");
    const LV2_Descriptor* d = nullptr;
    for (uint32_t i = 0; (d = lv2_descriptor(i)) != nullptr; ++i)
        if (uri == d->URI) break;
    LV2_Handle h = d->instantiate(d, kRate, "", nullptr);
    const uint32_t n = p.capture ? uint32_t{tl::kCapControls} : uint32_t{tl::kRenControls};
    // Sized once and never resized: the ports are given the addresses of these elements, and a
    // reallocation would leave them dangling.
    std::vector<float> controls(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Each control is connected and starts at its declared default, so the path flags below
        // only need to override the ones they concern.
        controls[i] = (p.capture ? tl::kCaptureControlPorts : tl::kRenderControlPorts)[i].def;
        d->connect_port(h, tl::FirstControl(2) + i, &controls[i]);
    }
    if (p.capture) {
        // The ports carry floats, so a flag becomes 0.0 or 1.0. Writing after connect_port is
        // enough, since the plug-in reads through the pointer.
        controls[tl::kCapNR] = p.nr;
        controls[tl::kCapMultiBand] = p.multiBand;
        controls[tl::kCapFFTBeamformer] = p.fft;
    } else {
        controls[tl::kRenNR] = p.nr;
        controls[tl::kRenEQ] = p.eq;
        // Bands 2 and 7 get the same gains as dB[2] and dB[7] in BM_EntryPoints, which keeps the
        // two equalizer loads alike.
        controls[tl::kRenBand0 + 2] = 4.5f;
        controls[tl::kRenBand0 + 7] = -3.0f;
    }
    d->activate(h);
    const std::vector<float> input = Input(2);
    std::vector<float> left(frames), right(frames), outL(frames), outR(frames);
    d->connect_port(h, 0, left.data());
    d->connect_port(h, 1, right.data());
    d->connect_port(h, 2, outL.data());
    d->connect_port(h, 3, outR.data());
    size_t pos = 0;
    auto next = [&] {
        // pos counts frames, hence the halved size. With 512 frames the input holds exactly 375
        // blocks, and the 376th call starts over.
        if (pos + frames > input.size() / 2) pos = 0;
        for (uint32_t f = 0; f < frames; ++f) {
            left[f] = input[2 * (pos + f)];
            right[f] = input[2 * (pos + f) + 1];
        }
        pos += frames;
        d->run(h, frames);
    };
    // 128 calls at 64 frames or 16 at 512: the warm-up is 8192 frames at either block size.
    for (uint32_t i = 0; i < 8192 / frames; ++i) next();  // past the queue priming
    for (auto _ : st) {
        next();
        benchmark::ClobberMemory();
    }
    d->cleanup(h);
    Counters(st, static_cast<int>(frames));
}

// The entry points take no instance handle, so settings outlast a row. Every option is therefore
// set again here, including those that are off, before the warm-up.
void BM_EntryPoints(benchmark::State& st) {
    const Path& p = kPaths[st.range(0)];
    const int frames = static_cast<int>(st.range(1));
    st.SetLabel(p.name);
    setKernelVersion(13);
    setProcessingParameters(kRate, 2);
    setFilterOptions(p.nr, p.aggressive, p.multiBand, p.fft, false);
    setFilterRenOptions(p.nr, p.aggressive);
    float dB[10] = {};
    dB[2] = 4.5f;
    dB[7] = -3.0f;
    setEQValues(dB);
    setEQEnabled(p.eq);
    resetProcessingState();
    const std::vector<float> input = Input(2);
    std::vector<float> buf(static_cast<size_t>(frames) * 2);
    size_t pos = 0;
    auto next = [&] {
        const size_t m = buf.size();
        // Here pos and m count floats, two per frame, unlike the frame count in BM_Lv2Run; both
        // wrap after the same number of blocks.
        if (pos + m > input.size()) pos = 0;
        std::memcpy(buf.data(), input.data() + pos, m * sizeof(float));
        pos += m;
        if (p.capture)
            processSamples(buf.data(), static_cast<uint32_t>(frames), 2);
        else
            processSamplesRender(buf.data(), static_cast<uint32_t>(frames), 2);
    };
    for (int i = 0; i < 8192 / frames; ++i) next();
    for (auto _ : st) {
        next();
        benchmark::ClobberMemory();
    }
    Counters(st, frames);
}

// instantiate measures the delay of every path on a probe: its cost, per plug-in.
void BM_Lv2Instantiate(benchmark::State& st) {
    const std::string uri = std::string(tl::kUriBase) + tl::kPlugins[st.range(0)].slug;
    st.SetLabel(tl::kPlugins[st.range(0)].slug);
    const LV2_Descriptor* d = nullptr;
    for (uint32_t i = 0; (d = lv2_descriptor(i)) != nullptr; ++i)
        if (uri == d->URI) break;
    for (auto _ : st) {
        LV2_Handle h = d->instantiate(d, kRate, "", nullptr);
        benchmark::DoNotOptimize(h);
        d->cleanup(h);
    }
}
// DenseRange includes its upper end, hence the minus one.
BENCHMARK(BM_Lv2Instantiate)->DenseRange(0, static_cast<int>(tl::kNumPlugins) - 1)->Unit(benchmark::kMillisecond);

void Args(benchmark::internal::Benchmark* b) {
    // The count comes from the table, so a new row in kPaths is measured without a change here;
    // five paths at two sizes give ten rows.
    for (int path = 0; path < static_cast<int>(sizeof kPaths / sizeof kPaths[0]); ++path)
        for (int frames : {64, 512}) b->Args({path, frames});
}

// Both benchmarks take the same arguments, so rows with equal numbers can be compared directly.
BENCHMARK(BM_Lv2Run)->Apply(Args);
BENCHMARK(BM_EntryPoints)->Apply(Args);

}  // namespace
