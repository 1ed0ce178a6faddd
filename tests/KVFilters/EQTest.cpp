#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "KVFilters/EQ.h"
#include "KVFilters/KV_EQ.h"
#include "common/Signals.h"

namespace {

constexpr int kCentres[10] = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// The 22 pane presets, tenths of a dB, band 0 (31 Hz) first.
struct Preset { const char* name; int tenths[10]; };
const Preset kPresets[22] = {
    {"Acoustic", {45, 45, 40, 10, 15, 15, 30, 40, 30, 20}},
    {"Bass Booster", {50, 40, 30, 20, 10, 0, 0, 0, 0, 0}},
    {"Bass Reducer", {-60, -45, -40, -30, -15, 0, 0, 0, 0, 0}},
    {"Classical", {45, 40, 30, 20, -15, -15, 0, 20, 30, 40}},
    {"Dance", {30, 60, 45, 0, 15, 30, 45, 40, 30, 0}},
    {"Deep", {45, 30, 15, 10, 30, 20, 10, -20, -40, -45}},
    {"Electronic", {40, 35, 10, 0, -20, 20, 5, 10, 40, 45}},
    {"Flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Hip-Hop", {45, 40, 15, 30, -15, -15, 10, -5, 15, 30}},
    {"Jazz", {40, 30, 15, 20, -15, -15, 0, 12, 30, 40}},
    {"Latin", {42, 30, 0, 0, -15, -15, -15, 0, 30, 45}},
    {"Loudness", {60, 40, 0, 0, -20, 0, -15, -50, 45, 10}},
    {"Lounge", {-30, -15, -10, 12, 40, 20, 0, -15, 15, 10}},
    {"Piano", {25, 15, 0, 20, 25, 13, 35, 42, 25, 35}},
    {"Pop", {-15, -12, 0, 17, 40, 40, 17, 0, -12, -15}},
    {"R&B", {20, 70, 55, 13, -25, -15, 20, 25, 28, 35}},
    {"Rock", {45, 35, 30, 13, -10, -15, 5, 20, 32, 35}},
    {"Small Speakers", {50, 40, 30, 20, 10, 0, -15, -25, -35, -45}},
    {"Spoken Word", {-40, -10, 0, 10, 35, 45, 45, 40, 20, 0}},
    {"Treble Booster", {0, 0, 0, 0, 0, 10, 20, 30, 40, 50}},
    {"Treble Reducer", {0, 0, 0, 0, 0, -15, -25, -35, -45, -55}},
    {"Vocal Booster", {-15, -30, -30, 13, 35, 35, 28, 13, 0, -15}},
};

void PresetDb(const Preset& p, float out[10]) {
    for (int i = 0; i < 10; ++i) out[i] = static_cast<float>(p.tenths[i]) / 10.0f;
}

// One boost-form Regalia-Mitra band (the form every equalizer band runs in,
// since gains arrive through changeGain), analytic, double precision.
std::complex<double> BandResponse(double gainDb, double fc, double bw, double fs, double f) {
    const double V = std::pow(10.0, gainDb / 20.0);
    const double t = std::tan(sig::kPi * bw / fs);
    const double a = (t - 1.0) / (t + 1.0);
    const double d = -std::cos(2.0 * sig::kPi * fc / fs);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * sig::kPi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> A = (-a + d * (1.0 - a) * z1 + z2) / (1.0 + d * (1.0 - a) * z1 - a * z2);
    return 1.0 + (V - 1.0) / 2.0 * (1.0 - A);
}

// The ten-band graphic equalizer (width 0.6) at f: the product of the bands.
double GraphicDb(const float gains[10], double fs, double f) {
    std::complex<double> h = 1.0;
    for (int k = 0; k < 10; ++k) h *= BandResponse(gains[k], kCentres[k], 0.6 * kCentres[k], fs, f);
    return sig::Db(std::abs(h));
}

// Sum of one sine per band centre (integer Hz, so any whole-second window
// separates them exactly), amplitude kToneAmp each.
constexpr double kToneAmp = 0.04;
std::vector<float> MultiTone(int rate, int samples) {
    std::vector<float> out(static_cast<size_t>(samples), 0.0f);
    for (int k = 0; k < 10; ++k) {
        const auto s = sig::Sine(kCentres[k], rate, samples, kToneAmp, 0.3 * k);
        for (size_t i = 0; i < out.size(); ++i) out[i] += s[i];
    }
    return out;
}

double WorstError(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i])));
    return worst;
}

}  // namespace

// Every preset through the two-channel render equalizer: the level of each band
// centre after 1 s of settling, fitted over the next second, against the
// analytic cascade of the ten bands. Measured worst deviation: 0.012 dB (the
// 31 and 62 Hz bands, whose single-precision coefficients shift their flanks).
TEST(GraphicEQ, EveryPresetGivesTheAnalyticLevelAtEachCentre) {
    constexpr double kTolDb = 0.025;
    for (int rate : {44100, 48000}) {
        const auto tones = MultiTone(rate, 2 * rate);
        const auto input = sig::Interleave(tones, sig::Scaled(tones, -0.5f));
        for (const Preset& p : kPresets) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, " << p.name);
            float gains[10];
            PresetDb(p, gains);
            CEQ eq;
            ASSERT_EQ(eq.Init(rate, 2, 32, 0.6f), 1);
            eq.SetGain(gains);
            auto buf = input;
            for (size_t at = 0; at < buf.size(); at += 1024) {  // render-sized buffers, in place
                const int n = static_cast<int>(std::min<size_t>(1024, buf.size() - at));
                eq.FilterAudio(buf.data() + at, buf.data() + at, n);
            }
            const auto left = sig::Channel(buf, 0, 2), right = sig::Channel(buf, 1, 2);
            for (int k = 0; k < 10; ++k) {
                SCOPED_TRACE(kCentres[k]);
                const double want = GraphicDb(gains, rate, kCentres[k]);
                const size_t from = static_cast<size_t>(rate), to = 2u * static_cast<size_t>(rate);
                EXPECT_NEAR(sig::Db(sig::ToneAmplitude(left, kCentres[k], rate, from, to) / kToneAmp), want, kTolDb);
                EXPECT_NEAR(sig::Db(sig::ToneAmplitude(right, kCentres[k], rate, from, to) / (0.5 * kToneAmp)), want,
                            kTolDb);
            }
        }
    }
}

// All bands at 0 dB: only rounding remains, amplified by the 31 and 62 Hz
// bands' poles near z = 1. Measured for 4 s of unit-amplitude noise: worst
// error 7.0e-4 at 44100 Hz and 9.7e-4 at 48000 Hz (-63 and -60 dB), RMS error
// -67.8 and -66.8 dB relative to the signal's RMS, concentrated near 31 Hz.
TEST(GraphicEQ, ZeroDbEverywhereIsTransparent) {
    constexpr double kMaxError = 2e-3;
    constexpr double kMaxRmsErrorDb = -63.0;
    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const auto input = sig::Noise(4 * rate, 1.0, 21);
        CEQ eq;
        eq.Init(rate, 2, 32, 0.6f);
        const float zero[10] = {};
        eq.SetGain(zero);
        auto buf = input;
        eq.FilterAudio(buf.data(), buf.data(), static_cast<int>(buf.size()));
        EXPECT_LT(WorstError(buf, input), kMaxError);
        const auto err = sig::Sum(buf, sig::Scaled(input, -1.0f));
        EXPECT_LT(sig::Db(sig::Rms(err) / sig::Rms(input)), kMaxRmsErrorDb);
    }
}

TEST(GraphicEQ, FormatChangeRebuildsAtZeroDb) {
    float loud[10];
    PresetDb(kPresets[1], loud);  // Bass Booster, +5 dB at 31 Hz
    struct Case { const char* what; int rate, channels, bits; float width; };
    const Case changes[] = {
        {"rate", 44100, 2, 32, 0.6f},
        {"channels", 48000, 1, 32, 0.6f},
        {"bits", 48000, 2, 16, 0.6f},
        {"width", 48000, 2, 32, 0.5f},
    };
    for (const Case& c : changes) {
        SCOPED_TRACE(c.what);
        CEQ eq;
        ASSERT_EQ(eq.Init(48000, 2, 32, 0.6f), 1);
        eq.SetGain(loud);
        ASSERT_EQ(eq.Init(48000, 2, 32, 0.6f), 0);  // same format: kept, gains too
        EXPECT_EQ(eq.bandSets[0]->bands[0]->G, 5.0f);
        EXPECT_EQ(eq.bandSets[1]->bands[0]->G, 5.0f);

        ASSERT_EQ(eq.Init(c.rate, c.channels, c.bits, c.width), 1);
        for (int s = 0; s < CEQ::kMaxSets && eq.bandSets[s]; ++s)
            for (int k = 0; k < 10; ++k) EXPECT_EQ(eq.bandSets[s]->bands[k]->G, 0.0f);
        // ... and it filters like a flat equalizer (worst error bound as for 0 dB
        // everywhere, scaled to the amplitude).
        const auto input = sig::Noise(2 * c.rate * c.channels, 0.5, 4);
        auto buf = input;
        eq.FilterAudio(buf.data(), buf.data(), static_cast<int>(buf.size()));
        EXPECT_LT(WorstError(buf, input), 1e-3);
    }
}

TEST(GraphicEQ, FreeFormKeepsItsBandsForTheSameFormat) {
    const int centresA[3] = {100, 1000, 10000};
    const int centresB[2] = {300, 3000};
    const float widths[3] = {0.5f, 0.5f, 0.5f};
    CEQ eq;
    ASSERT_EQ(eq.Init(44100, 2, 32, 3, centresA, widths), 1);
    ASSERT_EQ(eq.Init(44100, 2, 32, 2, centresB, widths), 0);
    EXPECT_EQ(eq.bandSets[0]->numBands, 3);
    ASSERT_EQ(eq.Init(48000, 2, 32, 2, centresB, widths), 1);
    EXPECT_EQ(eq.bandSets[0]->numBands, 2);
    EXPECT_EQ(eq.bandSets[1]->centre[1], 3000.0f);
}

// Free form: band k is centres[k] wide centres[k] * factor; its response is
// the analytic one of that geometry.
TEST(NBandEQ, FreeFormBandGeometry) {
    const int centres[3] = {100, 1000, 10000};
    const float widths[3] = {0.5f, 0.5f, 0.5f};
    const float wantWidth[3] = {50.0f, 500.0f, 5000.0f};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(centres[k]);
        NBandEQ eq(48000.0f, 32, 3, centres, widths);
        EXPECT_EQ(eq.width[k], wantWidth[k]);
        eq.changeGain(9.0f, k);
        for (double probe : {centres[k] * 1.0, centres[k] * 1.25}) {
            auto x = sig::Sine(probe, 48000, 72000, 0.5);
            eq.update(x.data(), x.data(), static_cast<int>(x.size()));
            const double got = sig::Db(sig::ToneAmplitude(x, probe, 48000, 24000, 72000) / 0.5);
            EXPECT_NEAR(got, sig::Db(std::abs(BandResponse(9.0, centres[k], wantWidth[k], 48000, probe))), 0.005);
        }
    }
    const int many[12] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200};
    const float manyWidths[12] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_EQ(NBandEQ(48000.0f, 32, 12, many, manyWidths).numBands, 10);
    EXPECT_EQ(NBandEQ(48000.0f, 32, -1, nullptr, nullptr).numBands, 0);
}

// Which channels a stream's band sets reach: each equalized channel equals a
// mono equalizer run on that channel alone; the others stay bit-identical.
TEST(GraphicEQ, ChannelLayout) {
    struct Case { int channels, extra; std::vector<bool> equalized; };
    const Case cases[] = {
        {1, 0, {true}},
        {2, 1, {true, true}},  // odd length: the last sample is channel 0's
        {3, 0, {true, true, false}},
        {4, 0, {true, true, true, true}},
        {5, 0, {true, true, true, true, false}},
        {6, 0, {true, true, true, true, true, true}},
        {7, 0, {true, true, true, true, true, true, false}},
        {8, 0, {true, true, true, true, true, true, true, true}},
    };
    float gains[10];
    PresetDb(kPresets[0], gains);  // Acoustic: every band boosted
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        const int frames = 3000;
        const int n = frames * c.channels + c.extra;
        const auto input = sig::Noise(n, 0.5, 31u + static_cast<uint32_t>(c.channels));
        CEQ eq;
        eq.Init(48000, c.channels, 32, 0.6f);
        eq.SetGain(gains);
        auto buf = input;
        eq.FilterAudio(buf.data(), buf.data(), n);
        for (int ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            std::vector<float> mono;
            for (int i = ch; i < n; i += c.channels) mono.push_back(input[static_cast<size_t>(i)]);
            if (c.equalized[static_cast<size_t>(ch)]) {
                NBandEQ ref(48000.0f, 32, 0.6f);
                ref.changeGain(gains);
                ref.update(mono.data(), mono.data(), static_cast<int>(mono.size()));
            }
            size_t j = 0;
            for (int i = ch; i < n; i += c.channels, ++j) ASSERT_EQ(buf[static_cast<size_t>(i)], mono[j]) << i;
        }
    }
}

// The equalizer runs its bands one after the other over the block; the result
// is that of the sample-by-sample cascade with the clip after the last band.
TEST(NBandEQ, MatchesTheSampleBySampleCascade) {
    float gains[10];
    PresetDb(kPresets[11], gains);  // Loudness: boosts and cuts
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        NBandEQ eq(44100.0f, bits, 0.6f);
        eq.changeGain(gains);
        eq.SetInterleave(1, 2);
        std::vector<PeakFilter> ref;
        for (int k = 0; k < 10; ++k) {
            ref.emplace_back(0.0f, static_cast<float>(kCentres[k]), 0.6f * static_cast<float>(kCentres[k]), 44100.0f);
            ref.back().changeGain(gains[k]);
        }
        const auto input = sig::Noise(8001, 30000.0, 17);  // loud enough to clip at 16 bits
        auto got = input;
        eq.update(got.data(), got.data(), static_cast<int>(got.size()));
        const float lim = bits == 16 ? 32767.0f : 2147483648.0f;
        for (size_t i = 0; i < input.size(); ++i) {
            float want = input[i];
            if (i % 2 == 1) {
                for (PeakFilter& b : ref) want = b.update(want);
                want = want > lim ? lim : (want < -lim ? -lim : want);
            }
            ASSERT_EQ(got[i], want) << i;
        }
    }
}

TEST(GraphicEQ, HistoryCarriesAcrossBlocks) {
    float gains[10];
    PresetDb(kPresets[15], gains);  // R&B
    const auto input = sig::Interleave(sig::Noise(20000, 0.5, 1), sig::Noise(20000, 0.5, 2));
    CEQ whole, pieces;
    whole.Init(44100, 2, 32, 0.6f);
    pieces.Init(44100, 2, 32, 0.6f);
    whole.SetGain(gains);
    pieces.SetGain(gains);
    auto a = input, b = input;
    whole.FilterAudio(a.data(), a.data(), static_cast<int>(a.size()));
    for (size_t at = 0; at < b.size(); at += 512)
        pieces.FilterAudio(b.data() + at, b.data() + at, static_cast<int>(std::min<size_t>(512, b.size() - at)));
    EXPECT_EQ(a, b);
}

TEST(NBandEQ, ClipsToTheSampleFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { int bits; float in, want; };
    const Case cases[] = {
        {16, 40000.0f, 32767.0f},
        {16, -40000.0f, -32767.0f},
        {16, 32767.0f, 32767.0f},
        {16, 1.5f, 1.5f},
        {32, 3.0e9f, 2147483648.0f},
        {32, -3.0e9f, -2147483648.0f},
        {32, 40000.0f, 40000.0f},
        {24, 3.0e9f, 2147483648.0f},  // anything but 16 is 32-bit data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.in);
        NBandEQ eq(44100.0f, c.bits, 0, nullptr, nullptr);  // no bands: only the clip
        float x = c.in;
        eq.update(&x, &x, 1);
        EXPECT_EQ(x, c.want);
    }
    NBandEQ eq(44100.0f, 16, 0, nullptr, nullptr);
    float x = nan;
    eq.update(&x, &x, 1);
    EXPECT_TRUE(std::isnan(x));
}

TEST(GraphicEQ, SixteenKilohertzBandFollowsTheNyquistGuard) {
    float gains[10] = {};
    gains[9] = 6.0f;
    // Active at 44100 Hz: the 16 kHz tone rises by the analytic amount.
    {
        CEQ eq;
        eq.Init(44100, 1, 32, 0.6f);
        eq.SetGain(gains);
        auto x = sig::Sine(16000, 44100, 88200, 0.5);
        eq.FilterAudio(x.data(), x.data(), static_cast<int>(x.size()));
        EXPECT_NEAR(sig::Db(sig::ToneAmplitude(x, 16000, 44100, 44100, 88200) / 0.5), GraphicDb(gains, 44100, 16000),
                    0.005);
    }
    // Bypassed at 32000 Hz: the gain changes nothing.
    {
        CEQ boosted, flat;
        boosted.Init(32000, 1, 32, 0.6f);
        flat.Init(32000, 1, 32, 0.6f);
        boosted.SetGain(gains);
        auto a = sig::Noise(32000, 0.5, 8), b = a;
        boosted.FilterAudio(a.data(), a.data(), static_cast<int>(a.size()));
        flat.FilterAudio(b.data(), b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(a, b);
    }
}

// A format nobody set (rate or channels 0, as before the first format call):
// the samples stay as they came, and nothing loops or reads out of bounds.
TEST(GraphicEQ, UnsetFormatLeavesSamplesAlone) {
    struct Case { int rate, channels; };
    const Case cases[] = {{0, 0}, {44100, 0}, {44100, -2}, {0, 2}};
    float gains[10];
    PresetDb(kPresets[0], gains);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        CEQ eq;
        eq.Init(c.rate, c.channels, 32, 0.6f);
        eq.SetGain(gains);
        const auto input = sig::Noise(1000, 0.5, 3);
        auto buf = input;
        eq.FilterAudio(buf.data(), buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(buf, input);
    }
}

TEST(NBandEQ, ChangeSampleRateKeepsTheFsField) {
    NBandEQ eq(44100.0f, 32, 0.6f);
    eq.changeSampleRate(48000.0f, 16);
    EXPECT_EQ(eq.fs, 44100.0f);
    EXPECT_EQ(eq.clipMax, 32767.0f);
    EXPECT_EQ(eq.clipMin, -32767.0f);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(eq.bands[k]->fs, 48000.0f);
}
