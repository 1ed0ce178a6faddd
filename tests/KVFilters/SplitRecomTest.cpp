// Sub-band filter bank: analysis and synthesis against double-precision models
// of their defining sums, reconstruction, block-size independence and the gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <memory>
#include <vector>

#include "KVFilters/Buffers.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"
#include "common/Signals.h"

namespace {

using cd = std::complex<double>;

struct Dims {
    const char* name;
    int K, D, L;
};
const Dims kDims[] = {{"K16_D8_N128", 16, 8, 64}, {"K32_D16_N256", 32, 16, 128}};

// K band FIFOs of 256 samples, as the noise reducer makes them.
struct Fifos {
    explicit Fifos(int k) {
        for (int i = 0; i < k; ++i) owned.push_back(std::make_unique<CBuffer>(256, 0));
        for (auto& b : owned) ptrs.push_back(b.get());
    }
    CBuffer** get() { return ptrs.data(); }
    std::vector<std::unique_ptr<CBuffer>> owned;
    std::vector<CBuffer*> ptrs;
};

// Prototype of N + 1 taps: sinc(m / (2K) · widen) times the Hann window without
// zero end points, normalised to unit sum; double precision.
std::vector<double> Prototype(int K, int L, double widen) {
    const int N = 2 * L;
    std::vector<double> h(static_cast<size_t>(N + 1));
    double sum = 0.0;
    for (int m = -L; m <= L; ++m) {
        const double x = widen * m / (2.0 * K);
        const double s = m == 0 ? 1.0 : std::sin(sig::kPi * x) / (sig::kPi * x);
        const double w = 0.5 * (1.0 - std::cos(2.0 * sig::kPi * (m + L + 1) / (N + 2)));
        h[static_cast<size_t>(m + L)] = s * w;
        sum += s * w;
    }
    for (auto& v : h) v /= sum;
    return h;
}

// The per-frame rotation angle 2π·D·d·(k - 1/4)/K, evaluated in float the way
// the tables are built: its rounding (up to 1e-4 rad at the largest angles) is
// part of the result.
double FrameAngle(const Dims& d, int rot, int k) {
    const float twoPi = static_cast<float>(2.0 * sig::kPi);
    const float pi = static_cast<float>(sig::kPi);
    const float a = static_cast<float>(d.D) *
                    ((static_cast<float>(k) + 0.25f) * twoPi / static_cast<float>(d.K) - pi / static_cast<float>(d.K)) *
                    static_cast<float>(rot);
    return static_cast<double>(a);
}

// Band sample of frame f (frame 0 = the zero frame of Init; frame f >= 1 ends
// with input sample f·D - 1): 8·Re(X_k · exp(-j2π·D·(f mod D)·(k - 1/4)/K)).
std::vector<std::vector<double>> ModelSplit(const Dims& d, const std::vector<float>& x, int frames) {
    const int N = 2 * d.L;
    const auto h = Prototype(d.K, d.L, 1.0);
    std::vector<std::vector<double>> bands(static_cast<size_t>(d.K), std::vector<double>(static_cast<size_t>(frames)));
    for (int f = 0; f < frames; ++f)
        for (int k = 0; k < d.K; ++k) {
            cd X = 0.0;
            for (int n = 0; n < N; ++n) {
                const long t = static_cast<long>(f) * d.D - N + n;
                if (t < 0) continue;
                const double a = -2.0 * sig::kPi * (k + 0.25) * n / d.K;
                X += static_cast<double>(x[static_cast<size_t>(t)]) * h[static_cast<size_t>(n)] * cd(std::cos(a), std::sin(a));
            }
            const double r = -FrameAngle(d, f % d.D, k);
            bands[static_cast<size_t>(k)][static_cast<size_t>(f)] = 8.0 * (X * cd(std::cos(r), std::sin(r))).real();
        }
    return bands;
}

// Output of frames 0 .. F-1 from band values: each frame adds
// h_s[n]·(D²/K)·Re(Σ_k y_k·exp(+j2π·D·(f mod D)·(k - 1/4)/K)·exp(+j2π(k + 1/4)n/K))
// at output positions f·D + n.
std::vector<double> ModelRecom(const Dims& d, const std::vector<std::vector<double>>& bands, int frames) {
    const int N = 2 * d.L;
    const auto h = Prototype(d.K, d.L, 2.0);
    std::vector<double> out(static_cast<size_t>(frames * d.D + N), 0.0);
    for (int f = 0; f < frames; ++f)
        for (int n = 0; n < N; ++n) {
            cd s = 0.0;
            for (int k = 0; k < d.K; ++k) {
                const double a = FrameAngle(d, f % d.D, k) + 2.0 * sig::kPi * (k + 0.25) * n / d.K;
                s += bands[static_cast<size_t>(k)][static_cast<size_t>(f)] * cd(std::cos(a), std::sin(a));
            }
            out[static_cast<size_t>(f * d.D + n)] += h[static_cast<size_t>(n)] * d.D * d.D / d.K * s.real();
        }
    out.resize(static_cast<size_t>(frames * d.D));
    return out;
}

// Feeds x in blocks of `block` through a splitter and a recombiner, draining the
// FIFOs after each Split as the noise reducer does. Returns every output sample,
// the zero frame's included.
std::vector<float> RunBank(const Dims& d, const std::vector<float>& x, int block, int splitGate, int recomGate,
                           std::vector<float>* gains = nullptr) {
    Fifos fifos(d.K);
    Fifos gainFifos(d.K), gatedFifos(d.K);
    CSplit split;
    CRecom recom;
    split.Init(d.K, d.D, d.L, fifos.get(), splitGate);
    if (gains)
        recom.Init(d.K, d.D, d.L, fifos.get(), gainFifos.get(), gatedFifos.get());
    else
        recom.Init(d.K, d.D, d.L, fifos.get());
    recom.EnableLumora(recomGate);
    std::vector<float> out;
    std::vector<float> frame(static_cast<size_t>(260 * d.D));
    auto drain = [&] {
        int p = 0;
        recom.Recom(frame.data(), p);
        out.insert(out.end(), frame.begin(), frame.begin() + p);
        // Keep band 3's gains; drop the rest so that no FIFO fills up.
        for (int k = 0; k < d.K; ++k) {
            if (gains && k == 3)
                for (float g; gainFifos.ptrs[3]->Read(g);) gains->push_back(g);
            gainFifos.ptrs[static_cast<size_t>(k)]->EmptyBuffer();
            gatedFifos.ptrs[static_cast<size_t>(k)]->EmptyBuffer();
        }
    };
    std::vector<float> buf(x);
    for (size_t pos = 0; pos < buf.size(); pos += static_cast<size_t>(block)) {
        float* in = buf.data() + pos;
        int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), buf.size() - pos));
        while (count > 0) {
            split.Split(in, count, 1);
            drain();
        }
    }
    drain();
    return out;
}

double MaxAbsDiff(const std::vector<double>& a, const std::vector<float>& b, size_t n) {
    double m = 0.0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - static_cast<double>(b[i])));
    return m;
}

}  // namespace

TEST(SplitRecom, InitEmitsOneZeroFrame) {
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        Fifos fifos(d.K);
        CSplit split;
        split.Init(d.K, d.D, d.L, fifos.get(), 0);
        for (auto* b : fifos.ptrs) {
            ASSERT_EQ(b->count, 1);
        }
        CRecom recom;
        recom.Init(d.K, d.D, d.L, fifos.get());
        std::vector<float> out(static_cast<size_t>(d.D) + 4, 99.0f);
        int produced = -1;
        EXPECT_EQ(recom.Recom(out.data(), produced), 1);
        EXPECT_EQ(produced, d.D);
        for (int i = 0; i < d.D; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f);
        EXPECT_EQ(out[static_cast<size_t>(d.D)], 99.0f);  // nothing beyond F·D
        for (auto* b : fifos.ptrs) EXPECT_EQ(b->count, 0);
        EXPECT_EQ(recom.Recom(out.data(), produced), 0);  // empty FIFOs: nothing
        EXPECT_EQ(produced, 0);
    }
}

TEST(SplitRecom, SplitKeepsPartialFramesAndStopsAtFullFifo) {
    const Dims d = kDims[1];
    Fifos fifos(d.K);
    CSplit split;
    split.Init(d.K, d.D, d.L, fifos.get(), 0);
    auto x = sig::Noise(8192, 1000.0, 3);

    float* in = x.data();
    int count = 3 * d.D + 1;
    EXPECT_EQ(split.Split(in, count, 1), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(in, x.data() + 3 * d.D + 1);
    EXPECT_EQ(fifos.ptrs[0]->count, 1 + 3);
    EXPECT_EQ(split.toGo, d.D - 1);
    count = d.D - 2;
    split.Split(in, count, 1);
    EXPECT_EQ(fifos.ptrs[0]->count, 4);
    count = 1;
    split.Split(in, count, 1);
    EXPECT_EQ(fifos.ptrs[0]->count, 5);

    // Stride 2 takes every other sample and counts interleaved samples.
    count = 2 * d.D;
    split.Split(in, count, 2);
    EXPECT_EQ(fifos.ptrs[0]->count, 6);
    EXPECT_EQ(count, 0);

    // Fill band 0's FIFO to capacity: Split stops there and keeps the rest.
    count = 8192 - static_cast<int>(in - x.data());
    split.Split(in, count, 1);
    EXPECT_EQ(fifos.ptrs[0]->count, fifos.ptrs[0]->capacity);
    EXPECT_GT(count, 0);
    const int before = count;
    float* const at = in;
    EXPECT_EQ(split.Split(in, count, 1), 1);
    EXPECT_EQ(count, before);
    EXPECT_EQ(in, at);
}

TEST(SplitRecom, SplitReportsEmptyFifoAndResetDropsPartialFrame) {
    const Dims d = kDims[0];
    auto x = sig::Noise(64 * d.D, 1000.0, 4);
    auto y = sig::Noise(8 * d.D, 1000.0, 5);
    // a: 3 frames, 5 samples of a fourth, Reset, then y. b: 3 frames, then y.
    Fifos fa(d.K), fb(d.K);
    CSplit a, b;
    a.Init(d.K, d.D, d.L, fa.get(), 0);
    b.Init(d.K, d.D, d.L, fb.get(), 0);
    float* in = x.data();
    int count = 3 * d.D + 5;
    a.Split(in, count, 1);
    in = x.data();
    count = 3 * d.D;
    b.Split(in, count, 1);
    a.Reset();
    EXPECT_EQ(a.toGo, 0);
    for (auto* f : {&fa, &fb})
        for (auto* q : f->ptrs) q->EmptyBuffer();
    // Fewer than D samples into empty FIFOs: no band sample, result 0.
    std::vector<float> ya(y), yb(y);
    in = ya.data();
    count = d.D - 1;
    EXPECT_EQ(a.Split(in, count, 1), 0);
    count = static_cast<int>(ya.size()) - (d.D - 1);
    EXPECT_EQ(a.Split(in, count, 1), 1);
    in = yb.data();
    count = static_cast<int>(yb.size());
    b.Split(in, count, 1);
    for (int k = 0; k < d.K; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(fa.ptrs[static_cast<size_t>(k)]->count, 8);
        ASSERT_EQ(fb.ptrs[static_cast<size_t>(k)]->count, 8);
        for (int f = 0; f < 8; ++f) {
            float va = 0.0f, vb = 1.0f;
            fa.ptrs[static_cast<size_t>(k)]->Read(va);
            fb.ptrs[static_cast<size_t>(k)]->Read(vb);
            ASSERT_EQ(va, vb) << f;
        }
    }
}

TEST(SplitRecom, SplitMatchesDoubleModel) {
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        const int frames = 40;
        auto x = sig::Noise(frames * d.D, 10000.0, 11);
        const auto model = ModelSplit(d, x, frames + 1);
        Fifos fifos(d.K);
        CSplit split;
        split.Init(d.K, d.D, d.L, fifos.get(), 0);
        float* in = x.data();
        int count = static_cast<int>(x.size());
        split.Split(in, count, 1);
        double maxErr = 0.0, power = 0.0;
        for (int k = 0; k < d.K; ++k) {
            ASSERT_EQ(fifos.ptrs[static_cast<size_t>(k)]->count, frames + 1);
            for (int f = 0; f <= frames; ++f) {
                float v = 0.0f;
                fifos.ptrs[static_cast<size_t>(k)]->Read(v);
                const double want = model[static_cast<size_t>(k)][static_cast<size_t>(f)];
                maxErr = std::max(maxErr, std::fabs(static_cast<double>(v) - want));
                power += want * want;
            }
        }
        const double rms = std::sqrt(power / (d.K * (frames + 1)));
        EXPECT_LT(maxErr, 2e-5 * rms) << "rms " << rms;  // float rounding: about 2e-6
    }
}

TEST(SplitRecom, RecomMatchesDoubleModel) {
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        const int frames = 3 * d.D;  // every rotation table, and ring wrap-around
        std::vector<std::vector<double>> bands(static_cast<size_t>(d.K));
        Fifos fifos(d.K);
        for (int k = 0; k < d.K; ++k) {
            const auto v = sig::Noise(frames, 5000.0, static_cast<uint32_t>(100 + k));
            for (float s : v) {
                bands[static_cast<size_t>(k)].push_back(s);
                fifos.ptrs[static_cast<size_t>(k)]->Write(s);
            }
        }
        const auto want = ModelRecom(d, bands, frames);
        CRecom recom;
        recom.Init(d.K, d.D, d.L, fifos.get());
        std::vector<float> out(static_cast<size_t>(frames * d.D));
        int produced = 0;
        EXPECT_EQ(recom.Recom(out.data(), produced), frames);
        EXPECT_EQ(produced, frames * d.D);
        for (auto* b : fifos.ptrs) EXPECT_EQ(b->count, 0);
        EXPECT_LT(MaxAbsDiff(want, out, out.size()), 2e-5 * sig::Rms(out));  // float rounding: about 2e-6
    }
}

// With the gate on, the gain FIFOs receive each frame's gain and the gated
// FIFOs the band sample times that gain.
TEST(SplitRecom, RecomGateWritesGainsAndGatedSamples) {
    const Dims d = kDims[1];
    const int frames = 20;
    Fifos fifos(d.K), gains(d.K), gated(d.K);
    std::vector<std::vector<float>> values(static_cast<size_t>(d.K));
    for (int k = 0; k < d.K; ++k) {
        values[static_cast<size_t>(k)] = sig::Noise(frames, 2000.0, static_cast<uint32_t>(200 + k));
        for (float v : values[static_cast<size_t>(k)]) fifos.ptrs[static_cast<size_t>(k)]->Write(v);
    }
    CRecom recom;
    recom.Init(d.K, d.D, d.L, fifos.get(), gains.get(), gated.get());
    recom.EnableLumora(1);
    std::vector<float> out(static_cast<size_t>(frames * d.D));
    int produced = 0;
    ASSERT_EQ(recom.Recom(out.data(), produced), frames);
    for (int k = 0; k < d.K; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(gains.ptrs[static_cast<size_t>(k)]->count, frames);
        ASSERT_EQ(gated.ptrs[static_cast<size_t>(k)]->count, frames);
        for (int f = 0; f < frames; ++f) {
            float g = 0.0f, y = 0.0f;
            gains.ptrs[static_cast<size_t>(k)]->Read(g);
            gated.ptrs[static_cast<size_t>(k)]->Read(y);
            EXPECT_EQ(g, 0.2f);  // start-up
            EXPECT_EQ(y, 0.2f * values[static_cast<size_t>(k)][static_cast<size_t>(f)]);
        }
    }
}

// Both gates off: the input comes back delayed by N samples (N - D after the
// zero frame's D samples) at about 0.984; for white noise the residual is about
// 40 dB down.
TEST(SplitRecom, ReconstructsDelayedInput) {
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        const int N = 2 * d.L;
        auto x = sig::GaussianNoise(40000, 3000.0, 5);
        const auto outF = RunBank(d, x, 4096, 0, 0);
        ASSERT_EQ(outF.size(), (1 + x.size() / static_cast<size_t>(d.D)) * static_cast<size_t>(d.D));
        const std::vector<double> out(outF.begin(), outF.end());
        const std::vector<double> xd(x.begin(), x.end());
        // Least-squares gain of out[t] against x[t - N], and the residual.
        double xy = 0.0, xx = 0.0;
        for (size_t t = static_cast<size_t>(2 * N); t < out.size(); ++t) {
            xy += out[t] * xd[t - static_cast<size_t>(N)];
            xx += (xd[t - static_cast<size_t>(N)]) * xd[t - static_cast<size_t>(N)];
        }
        const double g = xy / xx;
        double err = 0.0, ref = 0.0;
        for (size_t t = static_cast<size_t>(2 * N); t < out.size(); ++t) {
            const double e = out[t] - g * xd[t - static_cast<size_t>(N)];
            err += e * e;
            ref += g * g * xd[t - static_cast<size_t>(N)] * xd[t - static_cast<size_t>(N)];
        }
        const double residualDb = sig::Db(std::sqrt(err / ref));
        RecordProperty(std::string(d.name) + "_gain", std::to_string(g));
        RecordProperty(std::string(d.name) + "_residual_dB", std::to_string(residualDb));
        std::printf("[ bank %s ] gain %.5f, residual %.1f dB\n", d.name, g, residualDb);
        EXPECT_NEAR(g, 0.984, 0.004);
        EXPECT_LT(residualDb, -35.0);
        // Any other alignment is far worse: the delay is exactly N.
        for (int lag : {N - 1, N + 1}) {
            double c = 0.0;
            for (size_t t = static_cast<size_t>(2 * N); t < out.size(); ++t)
                c += out[t] * xd[t - static_cast<size_t>(lag)];
            EXPECT_LT(std::fabs(c / xx), 0.2) << "lag " << lag;
        }
        // The first D outputs are the zero frame.
        for (int i = 0; i < d.D; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0);
    }
}

TEST(SplitRecom, BlockSizeDoesNotChangeOutput) {
    struct Gates {
        const char* name;
        int split, recom;
    };
    const Gates gates[] = {{"gates_off", 0, 0}, {"recom_gate", 0, 1}, {"both_gates", 1, 1}};
    auto x = sig::Sum(sig::SpeechLike(16000, 30000, 8000.0, 2), sig::GaussianNoise(30000, 300.0, 9));
    for (const Dims& d : kDims)
        for (const Gates& g : gates) {
            SCOPED_TRACE(std::string(d.name) + " " + g.name);
            const auto whole = RunBank(d, x, static_cast<int>(x.size()), g.split, g.recom);
            for (int block : {1, 17, 253, 4096}) {
                SCOPED_TRACE(block);
                const auto cut = RunBank(d, x, block, g.split, g.recom);
                ASSERT_EQ(cut.size(), whole.size());
                EXPECT_EQ(cut, whole);  // bit-identical
            }
        }
}

// The usual banks share their constant tables between objects: rebuilding or
// destroying one object, also for a bank with tables of its own, must leave
// them to the others, and a bank with its own tables must keep working after
// a rebuild.
TEST(SplitRecom, RebuildingOneBankLeavesTheSharedTablesToTheOthers) {
    auto x = sig::Sum(sig::SpeechLike(16000, 6000, 8000.0, 4), sig::GaussianNoise(6000, 300.0, 5));
    const Dims own{"K8_D4_N256", 8, 4, 128};
    const auto ownBefore = RunBank(own, x, 253, 1, 1);
    ASSERT_GT(ownBefore.size(), 5000u);
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        const auto before = RunBank(d, x, 253, 1, 1);
        ASSERT_GT(before.size(), 5000u);
        Fifos fifos(d.K), ownFifos(own.K);
        {
            CSplit split;
            CRecom recom;
            split.Init(d.K, d.D, d.L, fifos.get(), 1);
            recom.Init(d.K, d.D, d.L, fifos.get());
            split.Init(own.K, own.D, own.L, ownFifos.get(), 1);
            recom.Init(own.K, own.D, own.L, ownFifos.get());
            recom.InitRecomVars();
            split.Init(d.K, d.D, d.L, fifos.get(), 1);
            recom.Init(d.K, d.D, d.L, fifos.get());
        }
        EXPECT_EQ(RunBank(d, x, 253, 1, 1), before);  // bit-identical
    }
    EXPECT_EQ(RunBank(own, x, 253, 1, 1), ownBefore);
}

// Gate of the recombiner, observed through its gain FIFO, and of the splitter.
TEST(SubbandGate, GainsStayInRangeAndStartAtTheFloor) {
    const Dims d = kDims[1];
    auto x = sig::Sum(sig::SpeechLike(16000, 48000, 8000.0, 4), sig::GaussianNoise(48000, 300.0, 8));
    std::vector<float> gains;
    RunBank(d, x, 4096, 0, 1, &gains);
    ASSERT_EQ(gains.size(), 1u + x.size() / static_cast<size_t>(d.D));
    bool above = false;
    for (size_t f = 0; f < gains.size(); ++f) {
        ASSERT_GE(gains[f], 0.2f) << f;
        ASSERT_LE(gains[f], 1.0f) << f;
        if (f < 376) {
            ASSERT_EQ(gains[f], 0.2f) << f;
        }
        if (gains[f] > 0.5f) above = true;
    }
    EXPECT_TRUE(above);  // speech opens the gate after start-up
}

TEST(SubbandGate, SilenceStaysSilent) {
    const std::vector<float> zeros(20000, 0.0f);
    for (const Dims& d : kDims) {
        SCOPED_TRACE(d.name);
        std::vector<float> gains;
        const auto out = RunBank(d, zeros, 253, 1, 1, &gains);
        for (float v : out) ASSERT_EQ(v, 0.0f);
        for (float g : gains) ASSERT_EQ(g, 0.2f);
    }
}

TEST(SubbandGate, WindowGrowsAndSetSampleRateRestartsIt) {
    Fifos fifos(16);
    CSplit split;
    split.Init(16, 8, 64, fifos.get(), 0);
    split.EnableLumora(1);
    EXPECT_EQ(split.windowLen, 125);
    EXPECT_EQ(split.frameCount, 0);
    // Boundaries fall every windowLen + 1 frames: after frames 125, 376, 877, 1878.
    const struct {
        int frame, windowAfter;
    } steps[] = {{124, 125}, {125, 250}, {375, 250}, {376, 500}, {876, 500}, {877, 1000}, {1877, 1000}, {1878, 1000}};
    auto noise = sig::Noise(3000 * 16, 500.0, 21);
    size_t step = 0;
    for (int f = 0; f < 1900 && step < std::size(steps); ++f) {
        for (int k = 0; k < 16; ++k) split.NoiseGate(noise[static_cast<size_t>(f * 16 + k)], k);
        if (f == steps[step].frame) {
            EXPECT_EQ(split.windowLen, steps[step].windowAfter) << "frame " << f;
            ++step;
        }
        if (f == 1878) {
            EXPECT_EQ(split.frameCount, 0);
        }
    }
    EXPECT_EQ(step, std::size(steps));
    const int count = split.frameCount;
    const float level3 = split.level[3];
    split.SetSampleRate(44100);
    EXPECT_EQ(split.windowLen, 125);
    EXPECT_EQ(split.frameCount, count);
    EXPECT_EQ(split.level[3], level3);
    // Switching off and on keeps the state.
    split.EnableLumora(0);
    split.EnableLumora(1);
    EXPECT_EQ(split.level[3], level3);
}

// The gate's purpose: low gain on a band that holds only steady noise, close to
// 1 on a strong burst above it.
TEST(SubbandGate, OpensOnBurstsAndClosesOnSteadyNoise) {
    Fifos fifos(16);
    CSplit split;
    split.Init(16, 8, 64, fifos.get(), 1);
    auto noise = sig::GaussianNoise(4000, 100.0, 7);
    float lastNoiseGain = 0.0f;
    for (int f = 0; f < 3000; ++f) {
        const float out = split.NoiseGate(noise[static_cast<size_t>(f)], 0);
        EXPECT_NEAR(out, split.gain[0] * noise[static_cast<size_t>(f)], 1e-6f);
        lastNoiseGain = split.gain[0];
    }
    EXPECT_LT(lastNoiseGain, 0.35f);
    for (int f = 0; f < 100; ++f) split.NoiseGate(f % 2 ? 5000.0f : -5000.0f, 0);
    EXPECT_GT(split.gain[0], 0.9f);
}

TEST(SubbandGate, HannTablesHaveTheirEndAndCentreValues) {
    const float* w = SubbandHannWindow(128);
    const float* w2 = SubbandHannWindow(256);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w2, nullptr);
    EXPECT_FLOAT_EQ(w[0], 0.000583886576f);
    EXPECT_FLOAT_EQ(w[128], 0.000583886576f);
    EXPECT_EQ(w[64], 1.0f);
    EXPECT_FLOAT_EQ(w2[0], 0.000148265084f);
    EXPECT_FLOAT_EQ(w2[256], 0.000148265084f);
    EXPECT_EQ(w2[128], 1.0f);
    EXPECT_EQ(SubbandHannWindow(512), nullptr);
}
