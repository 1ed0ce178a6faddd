// First-order high-pass and the peak limiter state, against double-precision
// models and the analytic response.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <vector>

#include "KVFilters/DRC.h"
#include "KVFilters/HighPass.h"
#include "common/Signals.h"

namespace {

double AnalyticGain(double c, double freqHz, int rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * sig::kPi * freqHz / rate);
    return std::abs(c * (1.0 - z1) / (1.0 - c * z1));
}

}  // namespace

TEST(HighPass, CoefficientByRate) {
    struct Case { int rate; float c; };
    const Case cases[] = {{-5, 0.98f},     {0, 0.98f},      {8000, 0.98f},   {8001, 0.985f},
                          {11025, 0.985f}, {11026, 0.99f},  {16000, 0.99f},  {16001, 0.993f},
                          {22050, 0.993f}, {22051, 0.995f}, {44100, 0.995f}, {48000, 0.995f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        CHighPass hp(k.rate);
        EXPECT_EQ(hp.c0, k.c);
        EXPECT_EQ(hp.c1, -k.c);
    }
}

TEST(HighPass, MatchesDoubleModelAndClearsOnRateChange) {
    const auto x = sig::Noise(20000, 30000.0, 1);
    CHighPass hp(48000);
    double x1 = 0.0, y1 = 0.0;
    const double c = 0.995f;
    for (size_t i = 0; i < x.size(); ++i) {
        const double y = c * (static_cast<double>(x[i]) - x1 + y1);
        x1 = x[i];
        y1 = y;
        ASSERT_NEAR(hp.Process(x[i]), y, 0.3) << i;  // 1e-5 of full scale: float rounding, raised up to 200x by the pole
    }
    hp.SetSampleRate(16000);
    EXPECT_EQ(hp.x1, 0.0f);
    EXPECT_EQ(hp.y1, 0.0f);
    EXPECT_FLOAT_EQ(hp.Process(1000.0f), 990.0f);  // fresh history: c * x
}

// The block forms keep the state in registers (the pair form in two lanes);
// over blocks of awkward sizes they must give every bit and the final state of
// the per-sample step, with a different rate per channel.
TEST(HighPass, BlockFormsMatchTheSampleStepBitForBit) {
    const auto x = sig::Interleave(sig::Noise(5000, 30000.0, 2), sig::Noise(5000, 3.0, 3));
    const int blocks[] = {1, 2, 7, 64, 253, 1000};
    CHighPass refA(48000), refB(11025), pairA(48000), pairB(11025), monoA(48000), stepB(11025);
    std::vector<float> ref(x.size()), pair(x), mono(x);
    for (size_t i = 0; i < x.size(); i += 2) {
        ref[i] = refA.Process(x[i]);
        ref[i + 1] = refB.Process(x[i + 1]);
    }
    size_t pos = 0;
    for (int k = 0; pos < x.size(); ++k) {
        const int frames = std::min<int>(blocks[k % 6], static_cast<int>((x.size() - pos) / 2));
        CHighPass::ProcessPairs(pairA, pairB, x.data() + pos, pair.data() + pos, frames);
        monoA.ProcessBlock(mono.data() + pos, mono.data() + pos, 2 * frames, 2);     // left, in place
        stepB.ProcessBlock(x.data() + pos + 1, mono.data() + pos + 1, 2 * frames - 1, 2);  // right
        pos += 2 * static_cast<size_t>(frames);
    }
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::memcmp(&pair[i], &ref[i], 4), 0) << "pairs, sample " << i;
        ASSERT_EQ(std::memcmp(&mono[i], &ref[i], 4), 0) << "block, sample " << i;
    }
    for (const CHighPass* h : {&pairA, &monoA}) {
        EXPECT_EQ(h->x1, refA.x1);
        EXPECT_EQ(h->y1, refA.y1);
    }
    for (const CHighPass* h : {&pairB, &stepB}) {
        EXPECT_EQ(h->x1, refB.x1);
        EXPECT_EQ(h->y1, refB.y1);
    }
}

// The contiguous block form takes four samples at a time; blocks of every
// remainder, in place and out of place, must give the per-sample step's bits.
TEST(HighPass, ContiguousBlockMatchesTheSampleStepBitForBit) {
    const auto x = sig::Noise(6000, 30000.0, 4);
    const int blocks[] = {1, 2, 3, 4, 5, 7, 64, 253};
    CHighPass ref(44100), inPlace(44100), apart(44100);
    std::vector<float> want(x.size()), same(x), other(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = ref.Process(x[i]);
    size_t pos = 0;
    for (int k = 0; pos < x.size(); ++k) {
        const int n = std::min<int>(blocks[k % 8], static_cast<int>(x.size() - pos));
        inPlace.ProcessBlock(same.data() + pos, same.data() + pos, n, 1);
        apart.ProcessBlock(x.data() + pos, other.data() + pos, n, 1);
        pos += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::memcmp(&same[i], &want[i], 4), 0) << "in place, sample " << i;
        ASSERT_EQ(std::memcmp(&other[i], &want[i], 4), 0) << "out of place, sample " << i;
    }
    for (const CHighPass* h : {&inPlace, &apart}) {
        EXPECT_EQ(h->x1, ref.x1);
        EXPECT_EQ(h->y1, ref.y1);
    }
}

TEST(HighPass, StepStartsAtCAndConstantSettlesToZero) {
    CHighPass hp(48000);
    const float h = 12000.0f;
    EXPECT_FLOAT_EQ(hp.Process(h), 0.995f * h);
    float y = 0.0f;
    for (int i = 1; i < 20000; ++i) y = hp.Process(h);
    EXPECT_NEAR(y, 0.0f, 1e-3f * h);  // 0.995^20000 ~ 1e-44
    EXPECT_NEAR(y, 0.0f, 1e-3);
}

TEST(HighPass, ResponseFollowsTheFirstOrderSection) {
    // The -3 dB corners: about 25 Hz up to 22050 Hz, 35 Hz at 44100, 38 Hz at 48000;
    // the pass band sits at about c (0.997 at 1 kHz, 2c / (1 + c) at Nyquist).
    struct Case { int rate; double freq; double wantGain, tolGain; };
    const Case cases[] = {{8000, 25, std::sqrt(0.5), 0.02},  {22050, 25, std::sqrt(0.5), 0.01},
                          {44100, 35, std::sqrt(0.5), 0.01}, {48000, 38, std::sqrt(0.5), 0.01},
                          {48000, 1000, 0.997, 0.001},        {48000, 10, 0.25, 0.01}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, tone " << k.freq);
        CHighPass hp(k.rate);
        auto x = sig::Sine(k.freq, k.rate, 10 * k.rate, 10000.0);
        for (auto& v : x) v = hp.Process(v);
        const double gain = sig::ToneAmplitude(x, k.freq, k.rate, static_cast<size_t>(2 * k.rate), x.size()) / 10000.0;
        EXPECT_NEAR(gain, AnalyticGain(hp.c0, k.freq, k.rate), 1e-4);  // float filter vs exact response
        EXPECT_NEAR(gain, k.wantGain, k.tolGain);
    }
}

// Double-precision model of the limiter step.
struct DrcModel {
    double maxGain, threshold, gain = 1.0;
    explicit DrcModel(int m) : maxGain(m == 0 ? 1.0 : m), threshold(1.0 / maxGain) {}
    double Step(double x, double k) {
        const double level = std::fabs(x) / 32767.0;
        const double target = level < 0.001 ? 1.0 : level < threshold ? maxGain : 1.0 / level;
        if (gain > target && level > threshold) gain = target;
        else gain = gain * 0.9996700286865234 + target * 0.0003299713134765625;
        return x * gain * k;
    }
};

TEST(DRC, UnityLimiterPassesHalfScaleAndCatchesPeaks) {
    CDRC drc;
    drc.Init(1);
    EXPECT_EQ(drc.maxGain, 1.0f);
    EXPECT_EQ(drc.threshold, 1.0f);
    EXPECT_EQ(drc.Process(16383.5f, 1.0f), 16383.5f);
    EXPECT_EQ(drc.gain, 1.0f);

    EXPECT_FLOAT_EQ(drc.Process(65534.0f, 0.5f), 32767.0f * 0.5f);  // level 2: gain 1/2 at once
    EXPECT_EQ(drc.gain, 0.5f);

    // Quiet samples: the distance to 1 shrinks by 0.033 % per sample.
    for (int n = 1; n <= 6000; ++n) {
        drc.Process(n % 2 ? 100.0f : 0.0f, 1.0f);
        if (n % 1000 == 0) {
            SCOPED_TRACE(n);
            EXPECT_NEAR(1.0 - static_cast<double>(drc.gain), 0.5 * std::pow(1.0 - 0.0003299713134765625, n), 1e-5);
        }
    }
}

TEST(DRC, FollowsTheDoubleModel) {
    struct Case { const char* name; int maxGain; double amplitude; float k; };
    const Case cases[] = {{"init0_like_init1", 0, 60000, 1.0f},
                          {"unity", 1, 60000, 0.8f},
                          {"gain4_quiet", 4, 3000, 1.0f},
                          {"gain4_loud", 4, 40000, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDRC drc;
        drc.Init(c.maxGain);
        DrcModel model(c.maxGain);
        EXPECT_EQ(drc.threshold, static_cast<float>(model.threshold));
        const auto x = sig::SpeechLike(16000, 16000 * 3, c.amplitude, 5);
        for (size_t i = 0; i < x.size(); ++i) {
            const double want = model.Step(x[i], static_cast<double>(c.k));
            ASSERT_NEAR(drc.Process(x[i], c.k), want, 1e-4 * 32767.0) << i;
            ASSERT_NEAR(drc.gain, model.gain, 1e-4) << i;
        }
    }
}

TEST(DRC, QuietTargetsForGainFour) {
    CDRC drc;
    drc.Init(4);
    EXPECT_EQ(drc.threshold, 0.25f);
    drc.Process(0.0005f * 32767.0f, 1.0f);  // below 0.001: target 1, gain stays
    EXPECT_FLOAT_EQ(drc.gain, 1.0f);
    drc.Process(0.1f * 32767.0f, 1.0f);      // target 4, approached gradually
    EXPECT_FLOAT_EQ(drc.gain, 1.0f + 3.0f * 0.0003299713134765625f);
    for (int i = 0; i < 30000; ++i) drc.Process(0.1f * 32767.0f, 1.0f);
    EXPECT_NEAR(drc.gain, 4.0f, 4.0f * 1e-3f);  // 3 * e^-9.9 from 4
}
