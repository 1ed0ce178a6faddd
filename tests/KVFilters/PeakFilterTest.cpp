#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "KVFilters/PeakFilter.h"
#include "common/Signals.h"

namespace {

// Regalia-Mitra peak filter evaluated analytically in double precision:
// H = 1 + H0/2 (1 - A), A the second-order all-pass with coefficient a (boost
// form (t - 1)/(t + 1), or cut form (t - V)/(t + V)) and d = -cos(wc).
double AnalyticDb(double gainDb, double fc, double bw, double fs, bool cutForm, double f) {
    const double V = std::pow(10.0, gainDb / 20.0);
    const double t = std::tan(sig::kPi * bw / fs);
    const double a = (cutForm && V < 1.0) ? (t - V) / (t + V) : (t - 1.0) / (t + 1.0);
    const double d = -std::cos(2.0 * sig::kPi * fc / fs);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * sig::kPi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> A = (-a + d * (1.0 - a) * z1 + z2) / (1.0 + d * (1.0 - a) * z1 - a * z2);
    return sig::Db(std::abs(1.0 + (V - 1.0) / 2.0 * (1.0 - A)));
}

// Gain in dB of the filter at f: a 1.5 s sine, fitted over its last second.
double MeasuredDb(PeakFilter& pf, double f, int rate) {
    auto x = sig::Sine(f, rate, rate * 3 / 2, 0.5);
    for (auto& v : x) v = pf.update(v);
    return sig::Db(sig::ToneAmplitude(x, f, rate, static_cast<size_t>(rate / 2), x.size()) / 0.5);
}

struct ProbeCase {
    const char* name;
    float fc, bw;    // band, Hz (width 0.6 of the centre, as the render equalizer uses)
    double probeHz;  // where the response is measured
    double tolDb;    // measured vs analytic
};

const ProbeCase kProbes[] = {
    {"31Hz_centre", 31.0f, 18.6f, 31.0, 0.005},
    {"31Hz_far_above", 31.0f, 18.6f, 500.0, 0.002},
    {"1kHz_centre", 1000.0f, 600.0f, 1000.0, 0.002},
    {"1kHz_far_below", 1000.0f, 600.0f, 62.5, 0.002},
    {"1kHz_far_above", 1000.0f, 600.0f, 8000.0, 0.002},
    {"1kHz_edge", 1000.0f, 600.0f, 1300.0, 0.002},
    {"8kHz_centre", 8000.0f, 4800.0f, 8000.0, 0.002},
    {"8kHz_far_below", 8000.0f, 4800.0f, 500.0, 0.002},
    {"16kHz_centre", 16000.0f, 9600.0f, 16000.0, 0.002},
};

}  // namespace

// Both ways a band gets its gain: the full design (cut form for cuts) and
// changeGain from 0 dB (boost form for every gain, as the equalizer runs it).
TEST(PeakFilter, MeasuredResponseMatchesAnalytic) {
    const float gains[] = {-12.0f, -9.0f, -6.0f, -3.0f, -1.0f, 1.0f, 3.0f, 6.0f, 9.0f, 12.0f};
    for (int rate : {44100, 48000}) {
        for (const ProbeCase& c : kProbes) {
            for (float g : gains) {
                for (bool viaChangeGain : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << rate << " Hz, " << c.name << ", " << g << " dB, "
                                                      << (viaChangeGain ? "changeGain" : "changeParameters"));
                    PeakFilter pf(viaChangeGain ? 0.0f : g, c.fc, c.bw, static_cast<float>(rate));
                    if (viaChangeGain) pf.changeGain(g);
                    const double want = AnalyticDb(g, c.fc, c.bw, rate, !viaChangeGain, c.probeHz);
                    EXPECT_NEAR(MeasuredDb(pf, c.probeHz, rate), want, c.tolDb);
                    if (c.probeHz == static_cast<double>(c.fc)) {
                        EXPECT_NEAR(want, static_cast<double>(g), 1e-9);  // the centre gain is G itself
                    }
                }
            }
        }
    }
}

TEST(PeakFilter, ZeroDbIsTransparent) {
    // At 0 dB the numerator equals the denominator, so only rounding remains;
    // the low bands' poles sit close to z = 1 and amplify it. Worst error for
    // one second of unit-amplitude noise, measured at 44100 / 48000 Hz:
    // 31 Hz 5.2e-4 / 7.7e-4, 1 kHz 5.4e-6 / 6.7e-6, 16 kHz 3e-7 / 2.4e-7.
    struct Case { float fc; double maxError; };
    const Case cases[] = {{31.0f, 1.5e-3}, {1000.0f, 2e-5}, {16000.0f, 1e-6}};
    for (int rate : {44100, 48000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, band " << c.fc);
            PeakFilter pf(0.0f, c.fc, 0.6f * c.fc, static_cast<float>(rate));
            EXPECT_EQ(pf.b0, 1.0f);
            EXPECT_EQ(pf.b2, -pf.a);
            EXPECT_EQ(pf.a2, -pf.a);
            const auto x = sig::Noise(rate, 1.0, 5);
            double worst = 0.0;
            for (float v : x)
                worst = std::max(worst, std::fabs(static_cast<double>(pf.update(v)) - static_cast<double>(v)));
            EXPECT_LT(worst, c.maxError);
        }
    }
}

TEST(PeakFilter, NyquistGuardSwitchesHighBandsOff) {
    struct Case { float fs, fc, bw; bool active; };
    const Case cases[] = {
        {44100.0f, 16000.0f, 9600.0f, true},  // 16000 + 9600/2.646 = 19628 < 22050
        {32000.0f, 16000.0f, 9600.0f, false},
        {8000.0f, 2000.0f, 1200.0f, true},
        {8000.0f, 4000.0f, 2400.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fs << " Hz, band " << c.fc);
        PeakFilter pf(6.0f, c.fc, c.bw, c.fs);
        const auto x = sig::Noise(2000, 1.0, 9);
        bool identical = true;
        for (float v : x) identical = identical && pf.update(v) == v;
        EXPECT_EQ(identical, !c.active);
        if (!c.active) {
            EXPECT_EQ(pf.x1, 0.0f);  // a bypassed band keeps its state
        }
    }
    PeakFilter active(6.0f, 16000.0f, 9600.0f, 44100.0f);
    EXPECT_NEAR(MeasuredDb(active, 16000.0, 44100), 6.0, 0.002);
}

TEST(PeakFilter, ChangeGainUsesTheBoostFormForCuts) {
    PeakFilter viaGain(0.0f, 1000.0f, 600.0f, 48000.0f);
    viaGain.changeGain(-6.0f);
    PeakFilter viaParams(0.0f, 1000.0f, 600.0f, 48000.0f);
    viaParams.changeParameters(-6.0f, 1000.0f, 600.0f, 48000.0f);
    EXPECT_EQ(viaGain.a, viaGain.aB);
    EXPECT_EQ(viaParams.a, viaParams.aC);
    EXPECT_NE(viaGain.a, viaParams.a);
    // The cut form is wider: at the band edge it cuts more.
    EXPECT_LT(MeasuredDb(viaParams, 1300.0, 48000), MeasuredDb(viaGain, 1300.0, 48000) - 0.5);

    // The stored gain again: nothing is recomputed, the cut form stays.
    viaParams.changeGain(-6.0f);
    EXPECT_EQ(viaParams.a, viaParams.aC);
}

TEST(PeakFilter, ChangeSampleRateKeepsGainAndHistory) {
    PeakFilter pf(6.0f, 1000.0f, 600.0f, 44100.0f);
    for (float v : sig::Noise(100, 1.0, 3)) pf.update(v);
    const float x1 = pf.x1, x2 = pf.x2, y1 = pf.y1, y2 = pf.y2;
    pf.changeSampleRate(48000.0f);
    EXPECT_EQ(pf.G, 6.0f);
    EXPECT_EQ(pf.x1, x1);
    EXPECT_EQ(pf.x2, x2);
    EXPECT_EQ(pf.y1, y1);
    EXPECT_EQ(pf.y2, y2);
    EXPECT_NEAR(MeasuredDb(pf, 1300.0, 48000), AnalyticDb(6.0, 1000.0, 600.0, 48000.0, false, 1300.0), 0.002);
}
