// Throughput of the render equalizer and the render path, beside a plain
// reference: ten RBJ peaking biquads (transposed direct form II, single
// precision) at the same centres and widths.
// x_realtime: audio seconds per CPU second for one stream;
// x_realtime_channel: the same counted per channel (channels × x_realtime).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "KVFilters/EQ.h"
#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/KV_EQ.h"
#include "KVFilters/PeakFilter.h"
#include "common/Signals.h"

namespace {

// Times the equalizer at three levels, with a textbook biquad as the yardstick: one band, ten
// bands on two channels, and the render filter followed by the equalizer. The single-band runs
// share one noise signal and one 6 dB band at 1000 Hz, 600 Hz wide; the ten-band runs share
// another signal and the kRock gains, so their figures compare directly. Filters and signals are
// built before each timed loop, filter state carries on from one iteration to the next, and
// SetCounters converts the iteration count into audio time.
constexpr int kFrames = 512;  // one render buffer
// "Rock", in dB.
constexpr float kRock[10] = {4.5f, 3.5f, 3.0f, 1.3f, -1.0f, -1.5f, 0.5f, 2.0f, 3.2f, 3.5f};

void SetCounters(benchmark::State& st, int rate, int channels) {
    // One iteration is one buffer of kFrames per channel: 512 / 48000 is about 10.7 ms of audio.
    // kIsRate then divides the total by the measured time.
    const double seconds = static_cast<double>(st.iterations()) * kFrames / rate;
    st.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    st.counters["x_realtime_channel"] = benchmark::Counter(seconds * channels, benchmark::Counter::kIsRate);
}

// Audio EQ Cookbook peaking biquad, Q = centre / width.
class RbjPeak {
public:
    // Coefficients are worked out in double, divided by a0 and only then rounded to float. Gain at
    // the centre is A squared: 6 dB gives A = 1.413 and a gain of about 1.995. Keep fc below fs /
    // 2, since above it sin(w0) and alpha turn negative and the filter becomes unstable.
    RbjPeak(double gainDb, double fc, double bw, double fs) {
        const double A = std::pow(10.0, gainDb / 40.0);
        const double w0 = 2.0 * sig::kPi * fc / fs;
        const double alpha = std::sin(w0) / (2.0 * (fc / bw));
        const double a0 = 1.0 + alpha / A;
        b0_ = static_cast<float>((1.0 + alpha * A) / a0);
        b1_ = static_cast<float>(-2.0 * std::cos(w0) / a0);
        b2_ = static_cast<float>((1.0 - alpha * A) / a0);
        // In a peaking filter both middle coefficients are -2 cos(w0) / a0, so one value serves
        // for both.
        a1_ = b1_;
        a2_ = static_cast<float>((1.0 - alpha / A) / a0);
    }
    // n counts floats, not frames, and step is the distance between samples of one channel. Each
    // input is read before its output is written, so in and out may be the same buffer. The state
    // is held in locals during the loop and stored back afterwards, so the next block continues
    // without a break.
    void Process(const float* in, float* out, int n, int step) noexcept {
        float s1 = s1_, s2 = s2_;
        for (int i = 0; i < n; i += step) {
            const float x = in[i];
            const float y = b0_ * x + s1;
            // s1 has to be updated first, because it needs the s2 of the previous sample.
            s1 = b1_ * x - a1_ * y + s2;
            s2 = b2_ * x - a2_ * y;
            out[i] = y;
        }
        s1_ = s1;
        s2_ = s2;
    }

private:
    float b0_, b1_, b2_, a1_, a2_;
    float s1_ = 0.0f, s2_ = 0.0f;
};

void BM_PeakFilter(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    PeakFilter pf(0.0f, 1000.0f, 600.0f, static_cast<float>(rate));
    pf.changeGain(6.0f);
    const auto in = sig::Noise(kFrames, 0.5, 1);
    std::vector<float> out(kFrames);
    for (auto _ : st) {
        // One update call per sample, so the call pattern itself is part of what is compared with
        // BM_PeakFilterBlock.
        for (int i = 0; i < kFrames; ++i) out[static_cast<size_t>(i)] = pf.update(in[static_cast<size_t>(i)]);
        benchmark::ClobberMemory();
    }
    SetCounters(st, rate, 1);
}
BENCHMARK(BM_PeakFilter)->ArgName("rate")->Arg(44100)->Arg(48000);

void BM_RbjPeak(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    RbjPeak pf(6.0, 1000.0, 600.0, rate);
    const auto in = sig::Noise(kFrames, 0.5, 1);
    std::vector<float> out(kFrames);
    for (auto _ : st) {
        pf.Process(in.data(), out.data(), kFrames, 1);
        benchmark::ClobberMemory();
    }
    SetCounters(st, rate, 1);
}
BENCHMARK(BM_RbjPeak)->ArgName("rate")->Arg(44100)->Arg(48000);

void BM_CEQTenBands(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    CEQ eq;
    eq.Init(rate, 2, 32, 0.6f);
    eq.SetGain(kRock);
    const auto in = sig::Noise(2 * kFrames, 0.5, 2);
    std::vector<float> out(in.size());
    for (auto _ : st) {
        // The length passed is the float count of both interleaved channels, 1024, not the frame
        // count.
        eq.FilterAudio(in.data(), out.data(), static_cast<int>(in.size()));
        benchmark::ClobberMemory();
    }
    SetCounters(st, rate, 2);
}
BENCHMARK(BM_CEQTenBands)->ArgName("rate")->Arg(44100)->Arg(48000);

void BM_RbjCascadeTenBands(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    std::vector<RbjPeak> bands;
    // Twenty filters, as each channel needs its own state; band k of channel ch sits at index ch *
    // 10 + k.
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 10; ++k) {
            const double fc = NBandEQ::kGraphicCentres[k];
            bands.emplace_back(kRock[k], fc, 0.6 * fc, rate);
        }
    const auto in = sig::Noise(2 * kFrames, 0.5, 2);
    std::vector<float> out(in.size());
    const int n = static_cast<int>(in.size());
    for (auto _ : st) {
        for (int ch = 0; ch < 2; ++ch) {
            // The first band moves the signal from in to out and the other nine work in place on
            // out. Since the pointers are shifted by ch, n - ch is what remains of the buffer: for
            // channel 1 the last sample touched is float 1023.
            bands[static_cast<size_t>(ch * 10)].Process(in.data() + ch, out.data() + ch, n - ch, 2);
            for (int k = 1; k < 10; ++k)
                bands[static_cast<size_t>(ch * 10 + k)].Process(out.data() + ch, out.data() + ch, n - ch, 2);
        }
        benchmark::ClobberMemory();
    }
    SetCounters(st, rate, 2);
}
BENCHMARK(BM_RbjCascadeTenBands)->ArgName("rate")->Arg(44100)->Arg(48000);

// The render path as the render entry point runs it: the render filter in place,
// then the ten-band equalizer in place. Argument 1: noise reduction off (0),
// normal (1), aggressive (2).
void BM_RenderPath(benchmark::State& st) {
    const int rate = static_cast<int>(st.range(0));
    const int nr = static_cast<int>(st.range(1));
    CKVFilterLumora render;
    render.SetAudioProperties(rate, 2);
    render.EnableLumora(nr != 0, nr == 2);
    CEQ eq;
    eq.Init(rate, 2, 32, 0.6f);
    eq.SetGain(kRock);
    const auto left = sig::Sum(sig::SpeechLike(rate, rate, 0.3, 3), sig::GaussianNoise(rate, 0.02, 4));
    const auto input = sig::Interleave(left, sig::GaussianNoise(rate, 0.02, 5));
    std::vector<float> buf(2 * kFrames);
    size_t at = 0;
    for (auto _ : st) {
        // Both stages overwrite buf, so it is refilled each time; otherwise the filters would run
        // on their own output.
        std::memcpy(buf.data(), input.data() + at, buf.size() * sizeof(float));
        // The modulus keeps at below input.size() - buf.size(), so the next copy always fits. Both
        // sizes are even, so at stays even and left and right never swap, even when it wraps to a
        // position other than 0.
        at = (at + buf.size()) % (input.size() - buf.size());
        render.ProcessData(buf.data(), buf.data(), static_cast<int>(buf.size()));
        eq.FilterAudio(buf.data(), buf.data(), static_cast<int>(buf.size()));
        benchmark::ClobberMemory();
    }
    SetCounters(st, rate, 2);
}
BENCHMARK(BM_RenderPath)->ArgNames({"rate", "nr"})->ArgsProduct({{44100, 48000}, {0, 1, 2}});

}  // namespace
