// CVextor3: framing, offset and gain of the analysis-synthesis chain, the
// average path, steering, the two-microphone scene, numerical robustness,
// block-size invariance and the 16-bit variant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KVFilters/Vextor3.h"
#include "common/Signals.h"
#include "tests/KVFilters/KernelVariants.h"

// Test arithmetic runs in double on purpose (the suite means to allow promotion).
#pragma GCC diagnostic ignored "-Wdouble-promotion"

namespace {

constexpr double kChainGain = 1.3553;  // 0.45 x the sum of eight overlapped squared windows

// Feeds `x` (interleaved pairs) in blocks cycling through `blocks`, with
// outMax = n/2 as the capture chain passes it; returns the concatenated output.
std::vector<float> RunBlocks(CVextor3& bf, const std::vector<float>& x, const std::vector<int>& blocks) {
    std::vector<float> out, in, o;
    size_t pos = 0;
    for (size_t i = 0; pos < x.size(); ++i) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(blocks[i % blocks.size()]), x.size() - pos));
        in.assign(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + n);
        o.assign(static_cast<size_t>(n / 2 + 1), 0.0f);
        const int m = bf.FilterStream(in.data(), n, o.data(), n / 2);
        out.insert(out.end(), o.begin(), o.begin() + m);
        pos += static_cast<size_t>(n);
    }
    return out;
}

std::unique_ptr<CVextor3> Make(int rate, int preFilter = 0) {
    auto bf = std::make_unique<CVextor3>(rate);
    bf->preFilter = preFilter;  // as the capture chain configures it
    return bf;
}

// White Gaussian noise low-passed below `cutHz` (255-tap Hamming sinc, double precision),
// so that a scene keeps its level through the decimation to 8000 Hz.
std::vector<float> BandNoise(int rate, int samples, double sigma, uint32_t seed, double cutHz = 3400.0) {
    const auto w = sig::GaussianNoise(samples + 254, sigma, seed);
    std::vector<double> h(255);
    double sum = 0.0;
    for (int k = 0; k < 255; ++k) {
        const double t = k - 127;
        const double fc = cutHz / rate;
        const double sinc = t == 0 ? 2.0 * fc : std::sin(2.0 * sig::kPi * fc * t) / (sig::kPi * t);
        h[static_cast<size_t>(k)] = sinc * (0.54 - 0.46 * std::cos(2.0 * sig::kPi * k / 254.0));
        sum += h[static_cast<size_t>(k)] * h[static_cast<size_t>(k)];
    }
    std::vector<float> out(static_cast<size_t>(samples));
    for (int t = 0; t < samples; ++t) {
        double acc = 0.0;
        for (int k = 0; k < 255; ++k) acc += h[static_cast<size_t>(k)] * w[static_cast<size_t>(t + k)];
        out[static_cast<size_t>(t)] = static_cast<float>(acc / std::sqrt(sum));  // unit power gain
    }
    return out;
}

// RMS after removing the mean, over the samples of [begin, end) where keep[i] is set.
double AcRms(const std::vector<float>& v, size_t begin, size_t end, const std::vector<uint8_t>& keep) {
    double s = 0.0, s2 = 0.0;
    size_t c = 0;
    for (size_t i = begin; i < end && i < v.size(); ++i)
        if (keep[i]) {
            s += v[i];
            s2 += static_cast<double>(v[i]) * v[i];
            ++c;
        }
    if (c == 0) return 0.0;
    const double mean = s / static_cast<double>(c);
    return std::sqrt(std::max(0.0, s2 / static_cast<double>(c) - mean * mean));
}

// Lag (output behind reference) in [0, maxLag] with the largest correlation.
int BestLag(const std::vector<float>& out, const std::vector<float>& ref, size_t begin, size_t end, int maxLag) {
    int best = 0;
    double bestC = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0.0;
        for (size_t i = begin; i + static_cast<size_t>(lag) < end && i + static_cast<size_t>(lag) < out.size(); ++i)
            c += static_cast<double>(out[i + static_cast<size_t>(lag)]) * ref[i];
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Window and analysis-synthesis gain, from the closed form in double precision.

TEST(Vextor3Window, HannTableAndOverlapGain) {
    CVextor3 bf(8000);  // the table is ready once an instance exists
    const float* w = g_pHanning256;
    for (int t = 0; t < 256; ++t) {
        const double ref = 0.5 - 0.5 * std::cos(2.0 * sig::kPi * (t + 1) / 257.0);
        ASSERT_NEAR(w[t], ref, 1e-6) << "t=" << t;
        ASSERT_NEAR(w[t], w[255 - t], 5e-7) << "t=" << t;  // symmetric up to float rounding
    }
    EXPECT_NEAR(w[0], 0.000149, 1e-6);
    EXPECT_NEAR(w[127], 0.999963, 1e-6);
    // 0.45 x the sum of the eight squared windows over a sample: about 1.3553, flat to 3e-5.
    double lo = 1e9, hi = -1e9;
    for (int t = 0; t < 32; ++t) {
        double s = 0.0;
        for (int j = 0; j < 8; ++j) s += static_cast<double>(w[t + 32 * j]) * w[t + 32 * j];
        lo = std::min(lo, 0.45 * s);
        hi = std::max(hi, 0.45 * s);
    }
    EXPECT_NEAR(lo, kChainGain, 1e-4);
    EXPECT_NEAR(hi, kChainGain, 1e-4);
    EXPECT_LT(hi - lo, 3.1e-5);
}

// ---------------------------------------------------------------------------
// Initialisation and rate selection.

TEST(Vextor3Init, RatesAndDecimation) {
    struct Case { int rate; int result; int decimating; };
    const Case cases[] = {{7999, 0, -1}, {48001, 0, -1}, {8000, 1, 0}, {16000, 1, 1}, {44100, 1, 1}, {48000, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        CVextor3 bf(8000);
        bf.fallback = 1;
        EXPECT_EQ(bf.Init(c.rate), c.result);
        EXPECT_EQ(bf.fallback, 0);  // cleared even when the rate is refused
        EXPECT_EQ(bf.firstFrame, 1);
        if (c.decimating >= 0) {
            EXPECT_EQ(bf.decimating, c.decimating);
        }
        for (int k = 0; k < CVextor3::kBins; ++k) {
            ASSERT_EQ(bf.W.re[k], 1.0f);
            ASSERT_EQ(bf.W.im[k], 0.0f);
            ASSERT_EQ(bf.G.re[k], 0.0f);
            ASSERT_EQ(bf.G.im[k], 0.0f);
        }
    }
}

// ---------------------------------------------------------------------------
// Framing at 8000 Hz: 255 pairs give nothing, the 256th completes the first
// frame, then every 32 pairs give 32 samples.

TEST(Vextor3Framing, FirstFrameThenOneHopPer32Pairs) {
    auto bf = Make(8000);
    const auto x = sig::Interleave(sig::Noise(2000, 500.0, 1), sig::Noise(2000, 500.0, 2));
    struct Step { int pairs; int want; };
    const Step steps[] = {{255, 0}, {1, 32}, {31, 0}, {1, 32}, {32, 32}, {64, 64}, {16, 0}, {48, 64}, {0, 0}};
    size_t pos = 0;
    std::vector<float> out(512);
    for (const Step& s : steps) {
        SCOPED_TRACE("pairs " + std::to_string(s.pairs) + " at pair " + std::to_string(pos / 2));
        std::vector<float> in(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 2 * s.pairs);
        EXPECT_EQ(bf->FilterStream(in.data(), 2 * s.pairs, out.data(), 512), s.want);
        pos += static_cast<size_t>(2 * s.pairs);
    }
}

// The first eight output blocks after Reset carry offsets 0.5, 1.0 .. 4.0 as
// the overlap-add fills; silent input isolates the offset exactly. The silent
// first frame then hands over to the average path from the next call.
TEST(Vextor3Framing, ConstantOffsetGrowsToFour) {
    auto bf = Make(8000);
    std::vector<float> in(2 * (224 + 32 * 10), 0.0f);
    std::vector<float> out(400, -1.0f);
    ASSERT_EQ(bf->FilterStream(in.data(), static_cast<int>(in.size()), out.data(), 400), 320);
    for (int blk = 0; blk < 10; ++blk) {
        const float want = 0.5f * static_cast<float>(std::min(blk + 1, 8));
        for (int t = 0; t < 32; ++t) ASSERT_EQ(out[static_cast<size_t>(32 * blk + t)], want) << "block " << blk;
    }
    EXPECT_EQ(bf->fallback, 1);  // 0/0 signal-to-noise quotients on a first frame of zeros
}

// When outMax is smaller than what the frames produce, the excess waits in the
// output FIFO and leaves first at the next call; n = 0 returns only that.
TEST(Vextor3Framing, ExcessOutputWaitsForNextCall) {
    const auto x = sig::Interleave(sig::Noise(256, 500.0, 3), sig::Noise(256, 500.0, 4));
    auto ref = Make(8000);
    std::vector<float> in = x, refOut(64);
    ASSERT_EQ(ref->FilterStream(in.data(), 512, refOut.data(), 64), 32);

    auto bf = Make(8000);
    in = x;
    std::vector<float> out(64, 0.0f);
    ASSERT_EQ(bf->FilterStream(in.data(), 512, out.data(), 10), 10);
    EXPECT_EQ(bf->outFifo.count, 22);
    ASSERT_EQ(bf->FilterStream(nullptr, 0, out.data() + 10, 5), 5);
    ASSERT_EQ(bf->FilterStream(nullptr, 0, out.data() + 15, 54), 17);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], refOut[static_cast<size_t>(i)]) << i;
}

// ---------------------------------------------------------------------------
// Average path: set by a silent first frame, exact averages, never beyond
// outMax, FIFO held back, ended by Init.

TEST(Vextor3Fallback, AveragePathUntilInit) {
    auto bf = Make(8000);
    std::vector<float> zeros(512, 0.0f), out(300, 0.0f);
    ASSERT_EQ(bf->FilterStream(zeros.data(), 512, out.data(), 10), 10);  // 22 samples wait in the FIFO
    ASSERT_EQ(bf->fallback, 1);

    struct Case { int outMax; int want; };
    for (const Case c : {Case{3, 3}, Case{5, 3}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE("outMax " + std::to_string(c.outMax));
        float in[6] = {100.0f, 300.0f, -7.0f, 8.0f, 32767.0f, -32767.0f};
        std::vector<float> o(8, 12345.0f);
        ASSERT_EQ(bf->FilterStream(in, 6, o.data(), c.outMax), c.want);
        const float want[3] = {200.0f, 0.5f, 0.0f};
        for (int i = 0; i < c.want; ++i) EXPECT_EQ(o[static_cast<size_t>(i)], want[i]);
        for (size_t i = static_cast<size_t>(c.want); i < o.size(); ++i) EXPECT_EQ(o[i], 12345.0f);  // untouched
        EXPECT_EQ(bf->outFifo.count, 22);  // the FIFO is not drained while averaging
    }

    ASSERT_EQ(bf->Init(8000), 1);
    EXPECT_EQ(bf->fallback, 0);
    const auto x = sig::Interleave(sig::Noise(256, 500.0, 5), sig::Noise(256, 500.0, 6));
    std::vector<float> in = x;
    EXPECT_EQ(bf->FilterStream(in.data(), 510, out.data(), 300), 0);  // framing again
    EXPECT_EQ(bf->FilterStream(in.data() + 510, 2, out.data(), 300), 32);
}

// ---------------------------------------------------------------------------
// Steering delay lines, observed in the frames.

TEST(Vextor3Steering, DelaysAndChange) {
    auto bf = Make(8000);
    std::vector<float> ch0(288), ch1(288);
    for (int t = 0; t < 288; ++t) {
        ch0[static_cast<size_t>(t)] = static_cast<float>(t + 1);
        ch1[static_cast<size_t>(t)] = static_cast<float>(-(t + 1));
    }
    const auto x = sig::Interleave(ch0, ch1);
    std::vector<float> out(64);
    EXPECT_EQ(bf->SetSteering(3), 1);
    std::vector<float> in(x.begin(), x.begin() + 512);
    ASSERT_EQ(bf->FilterStream(in.data(), 512, out.data(), 64), 32);
    EXPECT_EQ(bf->steerCurrent, 3);
    EXPECT_EQ(bf->steerPending, 0);
    for (int t = 0; t < 256; ++t) {
        ASSERT_EQ(bf->frame0[t], ch0[static_cast<size_t>(t)]) << t;
        ASSERT_EQ(bf->frame1[t], t < 3 ? 0.0f : ch1[static_cast<size_t>(t - 3)]) << t;
    }
    // -2: channel 1's three waiting samples go, two zeros enter channel 0.
    bf->SetSteering(-2);
    in.assign(x.begin() + 512, x.begin() + 576);
    ASSERT_EQ(bf->FilterStream(in.data(), 64, out.data(), 64), 32);
    for (int t = 0; t < 32; ++t) {
        ASSERT_EQ(bf->frame0[224 + t], t < 2 ? 0.0f : ch0[static_cast<size_t>(256 + t - 2)]) << t;
        ASSERT_EQ(bf->frame1[224 + t], ch1[static_cast<size_t>(256 + t)]) << t;
    }
}

// ---------------------------------------------------------------------------
// Spectral processing properties.

// Identical channels: W stays 1, the canceller never adapts, D is 0 and no
// output bin exceeds the input bin.
TEST(Vextor3Spectral, IdenticalChannelsNeverExceedInput) {
    auto bf = Make(8000);
    const int n = 8000 * 3;
    const auto s = sig::Sum(sig::SpeechLike(8000, n, 8000.0, 21), sig::GaussianNoise(n, 50.0, 22));
    const auto x = sig::Interleave(s, s);
    std::vector<float> out(64);
    int frames = 0;
    for (size_t pos = 0; pos + 64 <= x.size(); pos += 64) {
        std::vector<float> in(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 64);
        if (bf->FilterStream(in.data(), 64, out.data(), 64) == 0) continue;
        ++frames;
        for (int k = 0; k < CVextor3::kBins; ++k) {
            ASSERT_EQ(bf->W.re[k], 1.0f);
            ASSERT_EQ(bf->W.im[k], 0.0f);
            ASSERT_EQ(bf->G.re[k], 0.0f);
            ASSERT_EQ(bf->G.im[k], 0.0f);
            ASSERT_EQ(bf->MD[k], 0.0f);
            ASSERT_EQ(bf->PA[k], 0.0f);
            const float zin = std::hypot(bf->Z[k].re, bf->Z[k].im);
            ASSERT_LE(zin, bf->M0[k] * 1.00001f) << "bin " << k << " frame " << frames;
        }
    }
    EXPECT_GT(frames, 700);
    EXPECT_EQ(bf->fallback, 0);
}

// Channel matching learns a gain mismatch only from a talker that fills the
// look direction above bin 16; a talker below 500 Hz leaves W at 1.
TEST(Vextor3Spectral, ChannelMatchingNeedsBroadbandTalker) {
    const int n = 8000 * 6;
    struct Case { const char* name; double cutHz; bool adapts; };
    for (const Case c : {Case{"broadband", 3400.0, true}, Case{"below_bin_16", 400.0, false}}) {
        SCOPED_TRACE(c.name);
        auto bf = Make(8000);
        std::vector<uint8_t> mask;
        auto talker = sig::SpeechLike(8000, n, 12000.0, 31, &mask);
        if (c.cutHz < 1000.0) {  // 150, 250 and 350 Hz in smooth syllables: nothing above bin 15
            for (size_t i = 0; i < talker.size(); ++i) {
                const double t = static_cast<double>(i) / 8000.0;
                const double env = std::pow(std::sin(sig::kPi * t / 0.35), 2.0);
                double v = 0.0;
                for (double f : {150.0, 250.0, 350.0}) v += std::sin(2.0 * sig::kPi * f * t + f);
                talker[i] = static_cast<float>(3000.0 * env * v);
            }
        }
        const auto m0 = sig::Sum(talker, sig::GaussianNoise(n, 20.0, 32));
        const auto m1 = sig::Sum(sig::Scaled(talker, 0.8f), sig::GaussianNoise(n, 20.0, 34));
        RunBlocks(*bf, sig::Interleave(m0, m1), {1024});
        ASSERT_EQ(bf->fallback, 0);
        int moved = 0, near = 0;
        for (int k = 16; k < 100; ++k) {
            const double dw = std::hypot(bf->W.re[k] - 1.0, bf->W.im[k]);
            if (dw > 0.0) ++moved;
            if (std::hypot(bf->W.re[k] - 1.25, bf->W.im[k]) < 0.1) ++near;
        }
        std::printf("[ matching ] %s: %d of 84 bins moved, %d within 0.1 of 1.25\n", c.name, moved, near);
        if (c.adapts) {
            EXPECT_GT(near, 60) << "bins 16..99 with W within 0.1 of 1/0.8";
        } else {
            EXPECT_EQ(moved, 0);
            for (int k = 0; k < CVextor3::kBins; ++k) ASSERT_EQ(bf->W.re[k], 1.0f) << k;
        }
    }
}

// Minimum windows: the channel window changes first on the 23rd frame, the
// output window on the 89th (stationary noise: nothing holds them).
TEST(Vextor3Spectral, MinimumWindowCounters) {
    auto bf = Make(8000);
    const auto x = sig::Interleave(sig::GaussianNoise(8000, 300.0, 41), sig::GaussianNoise(8000, 300.0, 42));
    std::vector<float> in(x.begin(), x.begin() + 2 * 224), out(64);
    bf->FilterStream(in.data(), static_cast<int>(in.size()), out.data(), 64);
    for (int frame = 1; frame <= 100; ++frame) {
        in.assign(x.begin() + 2 * (224 + 32 * (frame - 1)), x.begin() + 2 * (224 + 32 * frame));
        ASSERT_EQ(bf->FilterStream(in.data(), 64, out.data(), 64), 32);
        const int wantKX = frame <= 22 ? 22 - frame : 88 + 22 - frame;
        const int wantKE = frame <= 88 ? 88 - frame : 264 + 88 - frame;
        ASSERT_EQ(bf->KX, wantKX) << "frame " << frame;
        ASSERT_EQ(bf->KE, wantKE) << "frame " << frame;
    }
}

// With preFilter set, every frame is high-passed over all 256 samples at every
// hop, the filter state running on from the previous frame (double model).
TEST(Vextor3Spectral, PreFilterRunsOverEveryFrame) {
    auto bf = Make(8000, 1);
    const auto a = sig::Noise(288, 1000.0, 51), b = sig::Noise(288, 1000.0, 52);
    auto x = sig::Interleave(a, b);
    std::vector<float> out(64);
    ASSERT_EQ(bf->FilterStream(x.data(), 576, out.data(), 64), 64);  // frames at pairs 0 and 32
    double x1 = 0.0, y1 = 0.0;
    std::vector<double> xw(256);
    for (int f = 0; f < 2; ++f)
        for (int t = 0; t < 256; ++t) {
            const double v = a[static_cast<size_t>(32 * f + t)];
            const double yv = 0.98 * (v - x1 + y1);
            x1 = v;
            y1 = yv;
            xw[static_cast<size_t>(t)] = yv * (0.5 - 0.5 * std::cos(2.0 * sig::kPi * (t + 1) / 257.0));
        }
    for (int t = 0; t < 256; ++t) ASSERT_NEAR(bf->xw0[t], xw[static_cast<size_t>(t)], 2e-3) << t;
}

// ---------------------------------------------------------------------------
// Two-microphone scene: a talker on the look axis plus an interferer off axis.
// Off-axis attenuation is measured in the talker's pauses (interferer alone),
// the talker's level as the coherent gain of the output on the talker in the
// voiced parts, both relative to the chain's nominal gain 1.3553.

struct SceneCase {
    const char* name;
    int rate;
    int delay;         // interferer delay in microphone 1, device-rate samples; -1: uncorrelated
    double maxInterfDb;  // off-axis residual in dB at most this (measured values in the report line)
    double minTalkerDb;  // on-axis coherent gain in dB at least this
};
std::ostream& operator<<(std::ostream& os, const SceneCase& c) { return os << c.name; }

class Vextor3Scene : public ::testing::TestWithParam<SceneCase> {};

TEST_P(Vextor3Scene, OffAxisAttenuatedTalkerKept) {
    const SceneCase& c = GetParam();
    const int n = c.rate * 12;
    std::vector<uint8_t> voiced;
    const auto talker = sig::SpeechLike(c.rate, n, 10000.0, 7, &voiced);
    const auto interf = BandNoise(c.rate, n, 300.0, 11);
    const auto scene = c.delay >= 0 ? sig::TwoMicScene(talker, interf, c.delay)
                                    : sig::Interleave(sig::Sum(talker, interf),
                                                      sig::Sum(talker, BandNoise(c.rate, n, 300.0, 12)));
    auto bf = Make(c.rate);
    const auto out = RunBlocks(*bf, scene, {1024});
    ASSERT_TRUE(sig::AllFinite(out));
    ASSERT_EQ(bf->fallback, 0);
    ASSERT_GT(out.size(), static_cast<size_t>(n - c.rate / 10));

    const size_t begin = static_cast<size_t>(c.rate) * 6;  // after convergence
    const size_t end = out.size() - static_cast<size_t>(c.rate / 10);
    const int lag = BestLag(out, talker, begin, end, c.rate / 100);

    // Pause interiors: no voiced sample within 40 ms.
    const int guard = c.rate / 25;
    std::vector<uint8_t> pauseIn(static_cast<size_t>(n), 0), pauseOut(static_cast<size_t>(n), 0), voicedOut(static_cast<size_t>(n), 0);
    for (int i = guard; i + guard < n; ++i) {
        bool quiet = true;
        for (int j = i - guard; j <= i + guard && quiet; j += 8) quiet = voiced[static_cast<size_t>(j)] == 0;
        pauseIn[static_cast<size_t>(i)] = quiet ? 1 : 0;
    }
    for (int i = 0; i + lag < n; ++i) {
        pauseOut[static_cast<size_t>(i + lag)] = pauseIn[static_cast<size_t>(i)];
        voicedOut[static_cast<size_t>(i + lag)] = voiced[static_cast<size_t>(i)];
    }
    const double interfDb = sig::Db(AcRms(out, begin, end, pauseOut) / AcRms(interf, begin, end, pauseIn) / kChainGain);

    double num = 0.0, den = 0.0;
    for (size_t i = begin; i < end; ++i)
        if (voicedOut[i] && i >= static_cast<size_t>(lag)) {
            num += static_cast<double>(out[i]) * talker[i - static_cast<size_t>(lag)];
            den += static_cast<double>(talker[i - static_cast<size_t>(lag)]) * talker[i - static_cast<size_t>(lag)];
        }
    const double talkerDb = sig::Db(num / den / kChainGain);

    std::printf("[ scene    ] %s: off-axis residual %.2f dB, on-axis talker %.2f dB, lag %d\n", c.name, interfDb,
                talkerDb, lag);
    RecordProperty("offAxisDb", std::to_string(interfDb));
    RecordProperty("talkerDb", std::to_string(talkerDb));
    EXPECT_LT(interfDb, c.maxInterfDb);
    EXPECT_GT(talkerDb, c.minTalkerDb);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, Vextor3Scene,
    // A delay of 2 samples at 8000 Hz is about the largest a 10 cm pair sees; 3 samples alias
    // spatially (the interferer's phase slope wraps to look on axis near 2.7 kHz).
    ::testing::Values(SceneCase{"delayed2_8k", 8000, 2, -12.0, -3.0},
                      SceneCase{"delayed3_8k", 8000, 3, -5.0, -3.0},
                      SceneCase{"uncorrelated_8k", 8000, -1, -6.0, -4.0},
                      SceneCase{"delayed12_48k", 48000, 12, -12.0, -3.0},
                      SceneCase{"delayed18_48k", 48000, 18, -5.0, -3.0},
                      SceneCase{"uncorrelated_48k", 48000, -1, -6.0, -4.0}),
    [](const auto& i) { return std::string(i.param.name); });

// The talker alone on the look axis passes at the chain's nominal gain.
TEST(Vextor3SceneTalker, OnAxisAloneKeepsLevel) {
    for (int rate : {8000, 48000}) {
        SCOPED_TRACE(rate);
        const int n = rate * 6;
        std::vector<uint8_t> voiced;
        const auto s = sig::Sum(sig::SpeechLike(rate, n, 10000.0, 7, &voiced), sig::GaussianNoise(n, 1.0, 3));
        auto bf = Make(rate);
        const auto out = RunBlocks(*bf, sig::Interleave(s, s), {1024});
        ASSERT_EQ(bf->fallback, 0);
        std::vector<uint8_t> all(static_cast<size_t>(n), 1);
        const size_t begin = static_cast<size_t>(rate) * 3, end = out.size() - static_cast<size_t>(rate / 10);
        const double db = sig::Db(AcRms(out, begin, end, all) / AcRms(s, begin, end, all) / kChainGain);
        EXPECT_NEAR(db, 0.0, 0.5);
    }
}

// Steering moves the look direction: a talker reaching microphone 1 two samples
// late is treated as off axis unless channel 0 is delayed to match.
TEST(Vextor3SceneTalker, SteeringBringsDelayedTalkerOnAxis) {
    const int n = 8000 * 6;
    const auto talker = sig::SpeechLike(8000, n, 10000.0, 7);
    const auto x = sig::Interleave(sig::Sum(talker, sig::GaussianNoise(n, 1.0, 3)),
                                   sig::Sum(sig::Delayed(talker, 2), sig::GaussianNoise(n, 1.0, 4)));
    std::vector<uint8_t> all(static_cast<size_t>(n), 1);
    double db[2];
    for (int steer : {0, -2}) {
        auto bf = Make(8000);
        bf->SetSteering(steer);
        const auto out = RunBlocks(*bf, x, {1024});
        ASSERT_EQ(bf->fallback, 0);
        db[steer == 0 ? 0 : 1] = sig::Db(AcRms(out, 8000 * 3, out.size() - 800, all) / AcRms(talker, 8000 * 3, out.size() - 800, all) / kChainGain);
    }
    std::printf("[ steering ] talker 2 samples late: %.2f dB unsteered, %.2f dB with SetSteering(-2)\n", db[0], db[1]);
    EXPECT_NEAR(db[1], 0.0, 1.0);
    EXPECT_LT(db[0], -10.0);
}

// ---------------------------------------------------------------------------
// Numerical robustness: no NaN or infinity. The average path takes over where
// both channels' signal-to-noise quotients of a bin are not finite or above
// 1000000: after a first frame of exact zeros, and when signal returns after
// a long digital silence (the noise floors have decayed towards 0 meanwhile).

struct RobustCase {
    const char* name;
    int rate;
    int preFilter;
    int wantFallback;
    bool averageAfterFirstCall;  // the first frame already set fallback
};
std::ostream& operator<<(std::ostream& os, const RobustCase& c) { return os << c.name; }

std::vector<float> RobustInput(const std::string& name, int rate) {
    const int n = rate * 4;
    const auto speech = sig::SpeechLike(rate, n, 10000.0, 61);
    const auto noise0 = sig::GaussianNoise(n, 100.0, 62), noise1 = sig::GaussianNoise(n, 100.0, 63);
    const auto m0 = sig::Sum(speech, noise0), m1 = sig::Sum(sig::Delayed(speech, 1), noise1);
    if (name.rfind("silent", 0) == 0) return std::vector<float>(static_cast<size_t>(2 * n), 0.0f);
    if (name.rfind("constant", 0) == 0) return std::vector<float>(static_cast<size_t>(2 * n), 1000.0f);
    if (name.rfind("clipping", 0) == 0) {
        auto a = sig::Scaled(m0, 40.0f), b = sig::Scaled(m1, 40.0f);
        for (auto* v : {&a, &b})
            for (auto& s : *v) s = std::clamp(s, -32767.0f, 32767.0f);
        return sig::Interleave(a, b);
    }
    if (name.rfind("square", 0) == 0) {
        auto a = sig::Sine(440.0, rate, n);
        for (auto& s : a) s = s >= 0.0f ? 32767.0f : -32767.0f;
        return sig::Interleave(a, a);
    }
    if (name.rfind("dead1", 0) == 0) return sig::Interleave(m0, std::vector<float>(static_cast<size_t>(n), 0.0f));
    if (name.rfind("dead0", 0) == 0) return sig::Interleave(std::vector<float>(static_cast<size_t>(n), 0.0f), m1);
    if (name.rfind("gap", 0) == 0) {  // signal, 2 s of digital silence, signal
        auto a = m0, b = m1;
        for (int i = rate; i < 3 * rate; ++i) a[static_cast<size_t>(i)] = b[static_cast<size_t>(i)] = 0.0f;
        return sig::Interleave(a, b);
    }
    return {};
}

class Vextor3Robust : public ::testing::TestWithParam<RobustCase> {};

TEST_P(Vextor3Robust, FiniteOutputAndFallbackWhereDue) {
    const RobustCase& c = GetParam();
    auto x = RobustInput(c.name, c.rate);
    ASSERT_FALSE(x.empty());
    auto bf = Make(c.rate, c.preFilter);
    const auto out = RunBlocks(*bf, x, {1024});
    EXPECT_TRUE(sig::AllFinite(out));
    EXPECT_GT(out.size(), x.size() / 2 - static_cast<size_t>(c.rate / 10));
    EXPECT_EQ(bf->fallback, c.wantFallback);
    for (int k = 0; k < CVextor3::kBins; ++k) {
        ASSERT_TRUE(std::isfinite(bf->G.re[k]) && std::isfinite(bf->G.im[k])) << k;
        ASSERT_TRUE(std::isfinite(bf->W.re[k]) && std::isfinite(bf->W.im[k])) << k;
        ASSERT_TRUE(std::isfinite(bf->H[k])) << k;
    }
    if (c.averageAfterFirstCall) {
        // After the first call everything is the plain average of the two channels.
        for (size_t i = 512; i < out.size(); ++i) ASSERT_EQ(out[i], (x[2 * i] + x[2 * i + 1]) * 0.5f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Vextor3Robust,
                         ::testing::Values(RobustCase{"silent_8k", 8000, 0, 1, true},
                                           RobustCase{"silent_48k", 48000, 0, 1, true},
                                           RobustCase{"constant_8k", 8000, 0, 0, false},
                                           RobustCase{"constant_prefilter_8k", 8000, 1, 0, false},
                                           RobustCase{"clipping_8k", 8000, 0, 0, false},
                                           RobustCase{"clipping_48k", 48000, 0, 0, false},
                                           RobustCase{"square_fullscale_8k", 8000, 0, 0, false},
                                           RobustCase{"dead1_8k", 8000, 0, 0, false},
                                           RobustCase{"dead0_48k", 48000, 0, 0, false},
                                           RobustCase{"gap_8k", 8000, 0, 1, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Blocks cut anywhere give the same samples as one long block.

TEST(Vextor3Blocks, SameOutputForAnyEvenBlocking) {
    struct Case { const char* name; int rate; std::vector<int> blocks; };
    const Case cases[] = {
        {"8k_2_34_254_4096", 8000, {2, 34, 254, 4096}},
        {"8k_2", 8000, {2}},
        {"8k_66_1000", 8000, {66, 1000}},
        {"48k_34_254_4096", 48000, {34, 254, 4096}},
        {"48k_2_34_254_4096", 48000, {2, 34, 254, 4096}},
        {"48k_1024", 48000, {1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.rate * 2;
        const auto x = sig::TwoMicScene(sig::SpeechLike(c.rate, n, 8000.0, 71), BandNoise(c.rate, n, 300.0, 72), 3);
        auto whole = Make(c.rate);
        const auto ref = RunBlocks(*whole, x, {static_cast<int>(x.size())});
        auto cut = Make(c.rate);
        const auto got = RunBlocks(*cut, x, c.blocks);
        const size_t common = std::min(ref.size(), got.size());
        EXPECT_GT(common, static_cast<size_t>(n - c.rate / 20));
        size_t mismatches = 0;
        for (size_t i = 0; i < common; ++i) mismatches += ref[i] != got[i] ? 1 : 0;
        EXPECT_EQ(mismatches, 0u);
    }
}

// ---------------------------------------------------------------------------
// 16-bit variant: the float path's samples, saturated to +-32767 and truncated.

TEST(Vextor3Short, MatchesFloatPathWithSaturation) {
    for (int rate : {8000, 48000}) {
        SCOPED_TRACE(rate);
        const int n = rate;
        const auto speech = sig::Scaled(sig::SpeechLike(rate, n, 10000.0, 81), 10.0f);
        auto a = sig::Sum(speech, sig::GaussianNoise(n, 200.0, 82));
        auto b = sig::Sum(speech, sig::GaussianNoise(n, 200.0, 83));
        for (auto* v : {&a, &b})
            for (auto& s : *v) s = std::trunc(std::clamp(s, -32767.0f, 32767.0f));
        const auto x = sig::Interleave(a, b);
        auto fbf = Make(rate);
        auto sbf = Make(rate);
        size_t saturated = 0, truncated = 0;
        for (size_t pos = 0; pos + 2048 <= x.size(); pos += 2048) {
            std::vector<float> fin(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 2048);
            std::vector<short> sIn(2048);
            for (size_t i = 0; i < 2048; ++i) sIn[i] = static_cast<short>(fin[i]);
            std::vector<float> fout(1024);
            std::vector<short> sout(1024);
            const int m = fbf->FilterStream(fin.data(), 2048, fout.data(), 1024);
            ASSERT_EQ(sbf->FilterStream(sIn.data(), 2048, sout.data(), 1024), m);
            for (int i = 0; i < m; ++i) {
                const float v = fout[static_cast<size_t>(i)];
                const short want = v > 32767.0f ? 32767 : (v < -32767.0f ? -32767 : static_cast<short>(std::trunc(v)));
                ASSERT_EQ(sout[static_cast<size_t>(i)], want) << "sample " << i << " value " << v;
                if (std::fabs(v) > 32767.0f) ++saturated;
                if (v < 0.0f && v != std::trunc(v) && v > -32767.0f) ++truncated;
            }
        }
        EXPECT_GT(saturated, 0u);  // the loud input reaches the clamps
        EXPECT_GT(truncated, 0u);  // and negative fractions truncate toward zero
    }
}

// Every kernel variant (forced before the beamformers are made) must give the
// scalar variant's output samples and trackers bit for bit, over scenes at a
// decimating rate that reach the talker, interference and fallback branches.
class Vextor3Variants : public kvtest::VariantTest {};

TEST_P(Vextor3Variants, SameOutputAndTrackersAsTheScalarVariant) {
    const int n = 16000 * 3;
    const auto talk = sig::SpeechLike(16000, n, 9000.0, 5);
    const struct {
        const char* name;
        std::vector<float> x;
    } scenes[] = {
        {"talker with delayed interferer", sig::TwoMicScene(talk, sig::GaussianNoise(n, 400.0, 6), 2)},
        {"dead second microphone", sig::Interleave(sig::Sum(talk, sig::GaussianNoise(n, 80.0, 7)),
                                                   std::vector<float>(static_cast<size_t>(n), 0.0f))},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        auto tested = Make(16000);
        std::unique_ptr<CVextor3> reference;
        {
            KVUnforceIsa();
            kvtest::ForcedIsa scalar(KVIsa::Scalar);
            reference = Make(16000);
        }
        ASSERT_TRUE(KVForceIsa(GetParam()));
        std::vector<float> a(scene.x), b(scene.x), outA(4096), outB(4096);
        for (size_t pos = 0; pos + 506 <= a.size(); pos += 506) {
            const int ka = tested->FilterStream(a.data() + pos, 506, outA.data(), 4096);
            const int kb = reference->FilterStream(b.data() + pos, 506, outB.data(), 4096);
            ASSERT_EQ(ka, kb);
            ASSERT_EQ(std::memcmp(outA.data(), outB.data(), static_cast<size_t>(ka) * sizeof(float)), 0) << pos;
        }
        EXPECT_EQ(std::memcmp(&tested->G, &reference->G, sizeof tested->G), 0);
        EXPECT_EQ(std::memcmp(tested->H, reference->H, sizeof tested->H), 0);
        EXPECT_EQ(std::memcmp(tested->NE, reference->NE, sizeof tested->NE), 0);
        EXPECT_EQ(tested->fallback, reference->fallback);
    }
}

INSTANTIATE_VARIANTS(Vextor3Variants);
