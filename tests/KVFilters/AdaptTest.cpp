#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "KVFilters/Adapt.h"
#include "common/Signals.h"

namespace {

// One canceller with its three FIFOs, sized as the beamformer sizes them.
struct Rig {
    CBuffer primary{257, 0};
    CBuffer reference{257, 0};
    CBuffer out{257, 0};
    CAdaptVextor canceller{200};

    Rig(int band, int numBands) { canceller.Init(&primary, &reference, &out, band, numBands); }

    // Feeds both streams in chunks of `chunk` samples and collects the output.
    std::vector<float> Run(const std::vector<float>& p, const std::vector<float>& r, size_t chunk = 128) {
        std::vector<float> result;
        result.reserve(p.size());
        for (size_t at = 0; at < p.size(); at += chunk) {
            const size_t end = std::min(p.size(), at + chunk);
            for (size_t i = at; i < end; ++i) {
                primary.Write(p[i]);
                reference.Write(r[i]);
            }
            canceller.FilterStream();
            float y;
            while (out.Read(y)) result.push_back(y);
        }
        return result;
    }
    std::vector<float> Weights() const {
        return std::vector<float>(canceller.weights.start, canceller.weights.start + canceller.weights.size);
    }
};

// y[n] = sum_k h[k] x[n-k], computed in double.
std::vector<float> Fir(const std::vector<float>& x, const std::vector<double>& h) {
    std::vector<float> y(x.size());
    for (size_t n = 0; n < x.size(); ++n) {
        double s = 0.0;
        for (size_t k = 0; k < h.size() && k <= n; ++k) s += h[k] * static_cast<double>(x[n - k]);
        y[n] = static_cast<float>(s);
    }
    return y;
}

// Straight model of the canceller as described, without any runaway fallback:
// a deque for the delay line, every step in the described order and precision.
// `wouldRestartOld` counts the samples on which a restart at once at 24 dB
// (error level above 16 x primary level + 16) would have fired.
struct Model {
    int L;
    float scale, twoMu;
    int initPhase = 1, toggle = 0, accCleared = 0, initCount = 0, sampleCount = 0, winCount = 0, adapt = 0;
    float initSum0 = 0, initSum1 = 0, errLevel = 0, level0 = 0, level1 = 0, step = 0, x0 = 0, x1 = 0, e = 0;
    std::vector<float> w, acc;
    std::deque<float> d;
    float sm[2] = {0, 0}, nz[2] = {0, 0}, m1[2] = {32767, 32767}, m2[2] = {32767, 32767};
    const float c1 = 1.0f - 0.9f, c2 = 1.0f - 0.995f, c3 = 1.0f - 0.999f;
    long wouldRestartOld = 0;

    Model(int band, int nb) {
        if (nb == 16) {
            const int t[] = {200, 200, 160, 160, 80, 80, 40, 40, 40, 40, 80, 80, 160, 160};
            L = band <= 14 ? t[band - 1] : 200;
        } else {
            L = band <= 4 ? 100 : band <= 8 ? 80 : band <= 12 ? 40 : band <= 20 ? 20 : band <= 24 ? 40 : band <= 28 ? 80 : 100;
        }
        const bool half = nb == 32 ? (band == 3 || band == 30 || band == 31) : (band == 3 || band == 14 || band == 15);
        scale = band == 2 ? 0.75f : half ? 0.5f : 1.0f;
        twoMu = 2.0f * (0.0225f / static_cast<float>(L));
        w.assign(static_cast<size_t>(L), 0.0f);
        acc.assign(static_cast<size_t>(L), 0.0f);
        d.assign(static_cast<size_t>(L), 0.0f);
    }
    void Noise(float x, int c, float& lev, float& no) {
        sm[c] = 0.9f * sm[c] + c1 * std::fabs(x);
        lev = sm[c];
        bool change;
        if (c == 0) {
            change = winCount >= 1000;
            winCount = change ? 0 : winCount + 1;
        } else {
            change = winCount == 0;
        }
        if (change) { m1[c] = m2[c]; m2[c] = sm[c]; }
        else { m1[c] = std::min(m1[c], sm[c]); m2[c] = std::min(m2[c], sm[c]); }
        no = nz[c];
        if (static_cast<double>(m1[c]) > 0.5 * static_cast<double>(sm[c])) { nz[c] = 0.995f * nz[c] + c2 * sm[c]; no = nz[c]; }
        if (sampleCount <= 9) { nz[c] = sm[c]; no = sm[c]; }
    }
    int Flag() {
        float l0, n0, l1, n1;
        Noise(x0, 0, l0, n0);
        Noise(x1, 1, l1, n1);
        const int r = 2 * n0 > l0 && l1 > l0 * scale;
        ++sampleCount;
        return r;
    }
    void Push(float v) { d.push_front(v); d.pop_back(); }
    void Filter(std::vector<float>& out) {
        float y = 0;
        for (int i = 0; i < L; ++i) y += w[static_cast<size_t>(i)] * d[static_cast<size_t>(i)];
        e = x0 - y;
        if (0.9f * errLevel + c1 * std::fabs(e) > 16.0f * sm[0] + 16.0f) ++wouldRestartOld;
        step = ((level0 / level1) * (level0 / level1)) / errLevel;
        if (adapt) {
            accCleared = 0;
            const float v = step * (e > 0 ? 1.0f : e < 0 ? -1.0f : 0.0f);
            for (size_t i = 0; i < static_cast<size_t>(L); ++i) {
                if (toggle) { acc[i] = acc[i] + d[i] * v; w[i] = acc[i] * twoMu + w[i]; }
                else acc[i] = d[i] * v;
            }
            toggle = !toggle;
        } else if (!accCleared) {
            accCleared = 1;
            std::fill(acc.begin(), acc.end(), 0.0f);
        }
        errLevel = 0.9f * errLevel + c1 * std::fabs(e);
        if (adapt) { level1 = 0.999f * level1 + c3 * std::fabs(x1); level0 = 0.999f * level0 + c3 * std::fabs(x0); }
        out.push_back(e);
    }
    // Runs the whole streams (they are of equal length, so no FIFO limits apply).
    std::vector<float> Run(const std::vector<float>& p, const std::vector<float>& r) {
        std::vector<float> out;
        for (size_t i = 0; i < p.size(); ++i) {
            x0 = p[i];
            x1 = r[i];
            Push(x1);
            if (initPhase) {
                initSum0 += std::fabs(x0);
                initSum1 += std::fabs(x1);
                adapt = Flag();
                if (initCount <= 203) out.push_back(x0);
                if (++initCount < 205) continue;
                errLevel = level0 = std::max(1.0f, initSum0 / 205);
                level1 = initSum1 / 205;
                if (level1 == 0) level1 = 1;
                initPhase = 0;
            } else {
                adapt = Flag();
            }
            Filter(out);
        }
        return out;
    }
};

bool AllZero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

}  // namespace

TEST(AdaptVextor, FilterLengthAndScaleByBand) {
    struct Case { int band, numBands, length; float scale; };
    const Case cases[] = {
        {1, 16, 200, 1.0f}, {2, 16, 200, 0.75f}, {3, 16, 160, 0.5f}, {5, 16, 80, 1.0f}, {7, 16, 40, 1.0f},
        {10, 16, 40, 1.0f}, {11, 16, 80, 1.0f}, {14, 16, 160, 0.5f}, {15, 16, 200, 0.5f}, {16, 16, 200, 1.0f},
        {1, 32, 100, 1.0f}, {2, 32, 100, 0.75f}, {3, 32, 100, 0.5f}, {8, 32, 80, 1.0f}, {9, 32, 40, 1.0f},
        {13, 32, 20, 1.0f}, {20, 32, 20, 1.0f}, {24, 32, 40, 1.0f}, {28, 32, 80, 1.0f}, {30, 32, 100, 0.5f},
        {31, 32, 100, 0.5f}, {32, 32, 100, 1.0f}, {14, 8, 20, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << c.band << " of " << c.numBands);
        Rig rig(c.band, c.numBands);
        EXPECT_EQ(rig.canceller.length, c.length);
        EXPECT_EQ(rig.canceller.Lane(AdaptLanes::kScale), c.scale);
        EXPECT_EQ(rig.canceller.twoMu, 2.0f * (0.0225f / static_cast<float>(c.length)));
        EXPECT_EQ(rig.canceller.weights.size, c.length);
    }
}

// The calibration passes 205 primary samples through whatever the reference
// does, and sets the levels from the mean magnitudes (floors of 1).
TEST(AdaptVextor, CalibrationPassesPrimaryAndSetsLevels) {
    struct Case { const char* name; float primaryAmp, referenceAmp; size_t chunk; };
    const Case cases[] = {
        {"silence", 0.0f, 0.0f, 205},
        {"loud_reference", 100.0f, 3000.0f, 7},
        {"quiet_reference", 3000.0f, 0.25f, 1},
        {"zero_reference", 500.0f, 0.0f, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(5, 16);
        const auto p = sig::Noise(205, c.primaryAmp, 11);
        const auto r = sig::Noise(205, c.referenceAmp, 12);
        const auto out = rig.Run(p, r, c.chunk);
        ASSERT_EQ(out.size(), 205u);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], p[i]) << "sample " << i;
        EXPECT_EQ(rig.canceller.Count(AdaptLanes::kInitPhase), 0);
        double sum0 = 0.0, sum1 = 0.0;
        for (size_t i = 0; i < 205; ++i) { sum0 += std::fabs(static_cast<double>(p[i])); sum1 += std::fabs(static_cast<double>(r[i])); }
        double want0 = std::max(1.0, sum0 / 205.0);
        double want1 = sum1 == 0.0 ? 1.0 : sum1 / 205.0;
        if (rig.canceller.Count(AdaptLanes::kAdapt)) {  // the 205th sample is filtered and may already adapt
            want1 = 0.999 * want1 + 0.001 * std::fabs(static_cast<double>(r[204]));
            want0 = 0.999 * want0 + 0.001 * std::fabs(static_cast<double>(p[204]));
        }
        // The running sums are single precision: relative 1e-5.
        EXPECT_NEAR(rig.canceller.Lane(AdaptLanes::kLevel0), want0, 1e-5 * want0);
        EXPECT_NEAR(rig.canceller.Lane(AdaptLanes::kLevel1), want1, 1e-5 * want1);
    }
}

// Weights move only while the level detector lets them: a zero reference has
// no gradient, and a primary louder than the reference (a talker in the look
// direction) blocks the adaptation; in both cases the primary passes unchanged.
TEST(AdaptVextor, NoAdaptationPassesPrimary) {
    struct Case { const char* name; float primaryAmp, referenceAmp; };
    const Case cases[] = {
        {"zero_reference", 1000.0f, 0.0f},
        {"primary_dominates", 4000.0f, 400.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(9, 32);
        const auto p = sig::GaussianNoise(5000, c.primaryAmp, 21);
        const auto r = sig::GaussianNoise(5000, c.referenceAmp, 22);
        const auto out = rig.Run(p, r);
        ASSERT_EQ(out.size(), p.size());
        EXPECT_TRUE(AllZero(rig.Weights()));
        // After the calibration's first 10 samples the detector needs the
        // reference louder than the primary; neither case gets there.
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], p[i]) << "sample " << i;
    }
}

// An identifiable case: the primary is a short FIR of a white reference that
// is louder than the primary, so the canceller adapts all the time and its
// weights approach the true response.
TEST(AdaptVextor, ConvergesToKnownResponse) {
    struct Case { int band, numBands; std::vector<double> h; double maxResidualDb, maxWeightError; };
    const Case cases[] = {
        // The sign-error step, normalised by the error level, settles where the
        // error is a fixed fraction of the primary level: a residual of about
        // -14 dB whatever the filter. Measured: -14.0 dB / -14.2 dB, largest
        // weight error 0.045 / 0.013.
        {13, 32, {0.5, 0.0, -0.25, 0.1}, -11.0, 0.1},
        {1, 16, {0.0, 0.3, 0.2, 0.0, 0.0, -0.15}, -11.0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << c.band << " of " << c.numBands);
        Rig rig(c.band, c.numBands);
        const int n = 60000;
        const auto r = sig::GaussianNoise(n, 1000.0, 31);
        const auto p = Fir(r, c.h);
        const auto out = rig.Run(p, r);
        ASSERT_EQ(out.size(), p.size());
        const double residualDb = sig::Db(sig::Rms(out, n - 10000) / sig::Rms(p, n - 10000));
        const auto w = rig.Weights();
        double weightError = 0.0;
        for (size_t k = 0; k < w.size(); ++k) {
            const double want = k < c.h.size() ? c.h[k] : 0.0;
            weightError = std::max(weightError, std::fabs(static_cast<double>(w[k]) - want));
        }
        std::printf("band %d of %d: residual %.1f dB, largest weight error %.3f\n", c.band, c.numBands,
                    residualDb, weightError);
        EXPECT_LT(residualDb, c.maxResidualDb);
        EXPECT_LT(weightError, c.maxWeightError);
    }
}

// The minimum windows of both channels change together on every 1001st call
// of the detector, the first on the 1001st call after Init.
TEST(AdaptVextor, MinimumWindowsChangeEvery1001Samples) {
    Rig rig(5, 16);
    CAdaptVextor& a = rig.canceller;
    a.Count(AdaptLanes::kSampleCount) = 100;  // past the start-up rule
    float level, noise;
    for (int call = 1; call <= 2002; ++call) {
        const float x = static_cast<float>(call);  // rising: the running minimum lags the level
        a.GetNoise(x, 0, level, noise);
        a.GetNoise(2.0f * x, 1, level, noise);
        const bool change = call == 1001 || call == 2002;
        SCOPED_TRACE(call);
        if (call == 1) continue;  // the first level is its own minimum
        if (change) {
            ASSERT_EQ(a.Lane(AdaptLanes::kMin20), a.Lane(AdaptLanes::kSmooth0));
            ASSERT_EQ(a.Lane(AdaptLanes::kMin21), a.Lane(AdaptLanes::kSmooth1));
            ASSERT_LT(a.Lane(AdaptLanes::kMin10), a.Lane(AdaptLanes::kSmooth0));
        } else {
            ASSERT_LT(a.Lane(AdaptLanes::kMin20), a.Lane(AdaptLanes::kSmooth0));
            ASSERT_LT(a.Lane(AdaptLanes::kMin21), a.Lane(AdaptLanes::kSmooth1));
        }
    }
}

// Degenerate level histories must leave the output finite and, once the
// canceller has settled, no louder than the primary plus a margin. Where the
// described algorithm runs away (the model stays far too loud), the runaway
// fallback must have restarted the filter.
TEST(AdaptVextor, DegenerateLevelsStayBounded) {
    struct Case { const char* name; int band; std::vector<float> p, r; double maxGainDb; bool runsAway; };
    const int n = 40000;
    const auto loud = sig::GaussianNoise(n, 20000.0, 43);
    // Reference silent or quiet during the calibration, loud and uncorrelated
    // with the primary afterwards: the calibrated reference level is orders of
    // magnitude too small and the first steps explode.
    auto appears = [&](double quiet, uint32_t seed) {
        auto r = sig::GaussianNoise(n, quiet, seed);
        for (int i = 300; i < n; ++i) r[static_cast<size_t>(i)] = loud[static_cast<size_t>(i)];
        return r;
    };
    const auto fullScale = [](std::vector<float> v) {
        for (auto& x : v) x = std::clamp(x * 1e9f, -32767.0f, 32767.0f);
        return v;
    };
    std::vector<Case> cases;
    // Measured gains over the second half: +0.1, +0.2, +0.2, +0.3 dB, silence,
    // +1.3 dB (the sign-error jitter on an uncorrelated reference). The model
    // without the fallback stays +45, +46 and +33 dB too loud in the three
    // runaway cases; +0.3 dB in the fourth, which recovers by itself.
    cases.push_back({"reference_appears_after_silence", 2, sig::GaussianNoise(n, 2000.0, 44), appears(0.0, 42), 3.0, true});
    cases.push_back({"reference_appears_after_1e-3", 2, sig::GaussianNoise(n, 2000.0, 45), appears(1e-3, 46), 3.0, true});
    cases.push_back({"reference_appears_after_100_band_9", 9, sig::GaussianNoise(n, 2000.0, 44), appears(100.0, 42), 3.0, true});
    cases.push_back({"reference_appears_after_100", 2, sig::GaussianNoise(n, 2000.0, 47), appears(100.0, 48), 3.0, false});
    // Primary exactly zero, loud reference: nothing to cancel, nothing added.
    cases.push_back({"silent_primary", 2, std::vector<float>(n, 0.0f), sig::GaussianNoise(n, 3000.0, 41), -200.0, false});
    cases.push_back({"full_scale_squares", 2, fullScale(sig::Sine(30, 1000, n)), fullScale(sig::Sine(7, 1000, n)), 3.0, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.band, 16);
        const auto out = rig.Run(c.p, c.r);
        ASSERT_EQ(out.size(), c.p.size());
        EXPECT_TRUE(sig::AllFinite(out));
        EXPECT_TRUE(sig::AllFinite(rig.Weights()));
        const double inRms = std::max(1e-30, sig::Rms(c.p, n / 2));
        const double gainDb = sig::Db(sig::Rms(out, n / 2) / inRms);
        std::printf("%s: gain %.1f dB, %d restarts\n", c.name, gainDb, rig.canceller.Count(AdaptLanes::kRestarts));
        EXPECT_LE(gainDb, c.maxGainDb);
        if (c.runsAway) {
            Model model(c.band, 16);
            const double modelGainDb = sig::Db(sig::Rms(model.Run(c.p, c.r), n / 2) / inRms);
            EXPECT_GT(modelGainDb, 30.0);
            EXPECT_GT(rig.canceller.Count(AdaptLanes::kRestarts), 0);
        }
    }
}

// Reset restarts the calibration (204 + 1 pass-through samples) and zeroes the
// filter; the detector keeps its state.
TEST(AdaptVextor, ResetRestartsCalibration) {
    Rig rig(13, 32);
    const auto r = sig::GaussianNoise(4000, 1000.0, 51);
    const auto p = Fir(r, {0.5});
    rig.Run(p, r);
    ASSERT_FALSE(AllZero(rig.Weights()));
    const int winCount = rig.canceller.Count(AdaptLanes::kWinCount);
    rig.canceller.Reset();
    EXPECT_TRUE(AllZero(rig.Weights()));
    EXPECT_EQ(rig.canceller.Count(AdaptLanes::kWinCount), winCount);
    const auto out = rig.Run(p, r);
    ASSERT_EQ(out.size(), p.size());
    for (size_t i = 0; i < 205; ++i) ASSERT_EQ(out[i], p[i]) << "sample " << i;
    EXPECT_NE(out[300], p[300]);
}

// The runaway fallback leaves ordinary streams to the described algorithm: the
// output equals the model's bit for bit, including scenes where the error
// briefly rises far above a primary that has just gone quiet (a talker pausing
// over a quiet reference, where a restart at once at 24 dB would fire).
TEST(AdaptVextor, MatchesModelWithoutRestartsOnOrdinaryStreams) {
    struct Case { const char* name; int band, numBands; bool oldRuleFires; };
    const Case cases[] = {
        {"correlated_reference", 1, 16, false}, {"correlated_reference", 9, 32, false},
        {"uncorrelated_reference", 14, 16, false}, {"uncorrelated_reference", 30, 32, false},
        {"intermittent_reference", 2, 16, false}, {"intermittent_reference", 20, 32, false},
        {"talker_pauses", 2, 16, true}, {"talker_pauses", 9, 32, true},
    };
    const int n = 30000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", band " << c.band << " of " << c.numBands);
        const std::string name = c.name;
        auto r = sig::GaussianNoise(n, 1000.0, static_cast<uint32_t>(c.band * 7));
        auto p = sig::GaussianNoise(n, 300.0, static_cast<uint32_t>(c.band * 11));
        for (size_t i = 1; i < static_cast<size_t>(n); ++i) {
            if (name == "correlated_reference") p[i] += 0.5f * r[i] - 0.2f * r[i - 1];
            if (name == "intermittent_reference" && (i / 2000) % 2) p[i] += 3.0f * r[i];
        }
        if (name == "talker_pauses") {
            // A loud primary for 500 samples, then 500 samples of a faint one;
            // the reference carries only faint noise.
            const auto talk = sig::GaussianNoise(n, 3000.0, 5);
            for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
                p[i] = 0.01f * p[i] + ((i / 500) % 2 ? 0.0f : talk[i]);
                r[i] = 0.01f * r[i];
            }
        }
        Rig rig(c.band, c.numBands);
        Model model(c.band, c.numBands);
        const auto got = rig.Run(p, r, 100);
        const auto want = model.Run(p, r);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
        EXPECT_EQ(rig.canceller.Count(AdaptLanes::kRestarts), 0);
        EXPECT_EQ(model.wouldRestartOld > 0, c.oldRuleFires) << model.wouldRestartOld;
    }
}
