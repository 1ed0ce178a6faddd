#include <gtest/gtest.h>

// The suite's -Wno-double-promotion lands before the warning set: test
// arithmetic runs in double on purpose.
#pragma GCC diagnostic ignored "-Wdouble-promotion"

#include <cmath>
#include <complex>
#include <vector>

#include "KVFilters/DriftCorrection2.h"
#include "common/Signals.h"

namespace {

// Runs the whole signal through one corrector in blocks of the given sizes
// (cycled); capacity leaves room for add mode's extra samples.
std::vector<float> RunBlocks(int ratio, const std::vector<float>& x, const std::vector<int>& sizes) {
    CDriftCorrection2 dc(ratio);
    std::vector<float> out;
    std::vector<float> buf;
    size_t at = 0;
    for (size_t k = 0; at < x.size(); ++k) {
        const int n = std::min<int>(sizes[k % sizes.size()], static_cast<int>(x.size() - at));
        std::vector<float> in(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at) + n);
        buf.assign(static_cast<size_t>(n + n / 63 + 2), 0.0f);
        const int r = dc.AdjustDrift(in.data(), n, buf.data(), static_cast<int>(buf.size()));
        out.insert(out.end(), buf.begin(), buf.begin() + r);
        at += static_cast<size_t>(n);
    }
    return out;
}

double TableSum(const float* c) {
    double s = 0.0;
    for (int j = 0; j < 25; ++j) s += c[j];
    return s;
}

}  // namespace

TEST(DriftCorrection, TablesHaveTheirDcGainsAndDelays) {
    // DC gains as documented (4 digits); the phase delay at 0.125 cycles per
    // sample, where all four tables are close to their nominal delays
    // (measured 12.000, 11.750, 11.500, 11.250), within 0.01 sample. The delay
    // check also pins the orientation: coefficient 0 weighs the oldest sample.
    struct Case { const char* name; const float* table; double dcGain, delay; };
    const Case cases[] = {{"CoB1", CoB1, 0.8808, 12.0}, {"CoB2", CoB2, 0.8793, 11.75},
                          {"CoB3", CoB3, 1.1192, 11.5}, {"CoB4", CoB4, 0.8793, 11.25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(TableSum(c.table), c.dcGain, 1e-4);
        const double w = 2.0 * sig::kPi * 0.125;
        std::complex<double> h = 0.0;
        for (int j = 0; j < 25; ++j) h += static_cast<double>(c.table[j]) * std::polar(1.0, -w * (24 - j) + w * 12.0);
        EXPECT_NEAR(12.0 - std::arg(h) / w, c.delay, 0.01);
    }
}

TEST(DriftCorrection, SampleCountsOfWholePeriods) {
    struct Case { int ratio, k; int wantOut; };
    const Case cases[] = {{64, 1, 63}, {64, 5, 315}, {-63, 1, 64}, {-63, 5, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " k " << c.k);
        const int period = std::abs(c.ratio);
        const int n = 12 + period * c.k;
        auto in = sig::Noise(n, 10000.0, 3);
        std::vector<float> out(static_cast<size_t>(12 + 64 * c.k));
        CDriftCorrection2 dc(c.ratio);
        EXPECT_EQ(dc.AdjustDrift(in.data(), n, out.data(), static_cast<int>(out.size())), c.wantOut);
        EXPECT_EQ(dc.position, 0);
        EXPECT_EQ(dc.skipPending, 0);
    }
}

TEST(DriftCorrection, DropModeOwesTheSkipToTheNextCall) {
    auto x = sig::Noise(12 + 63 + 2, 10000.0, 5);
    CDriftCorrection2 dc(64);
    std::vector<float> out(128);
    // Ends right after the 63rd output: the period's skip is owed.
    ASSERT_EQ(dc.AdjustDrift(x.data(), 75, out.data(), 128), 63);
    EXPECT_EQ(dc.skipPending, 1);
    // A call without input keeps it owed.
    EXPECT_EQ(dc.AdjustDrift(x.data() + 75, 0, out.data(), 128), 0);
    EXPECT_EQ(dc.skipPending, 1);
    // The next sample is consumed without output, the one after produces one.
    EXPECT_EQ(dc.AdjustDrift(x.data() + 75, 1, out.data(), 128), 0);
    EXPECT_EQ(dc.skipPending, 0);
    EXPECT_EQ(dc.AdjustDrift(x.data() + 76, 1, out.data(), 128), 1);
    // That output is the CoB1 filter over the 25 newest inputs x[52..76].
    double want = 0.0;
    for (int j = 0; j < 25; ++j) want += static_cast<double>(CoB1[j]) * x[static_cast<size_t>(52 + j)];
    EXPECT_NEAR(out[0], want, 1e-3);
}

TEST(DriftCorrection, AddModeWritesTheDueExtraSampleInTheNextCall) {
    auto x = sig::Noise(12 + 15, 10000.0, 7);
    CDriftCorrection2 dc(-63);
    std::vector<float> out(64);
    // Capacity equal to the count stops the call after the 15th output.
    ASSERT_EQ(dc.AdjustDrift(x.data(), 27, out.data(), 27), 15);
    const float last = out[14];
    // A call without input writes the due extra sample: CoB4 over the same
    // 25 samples (inputs 2..26) as the 15th output, which used CoB1.
    ASSERT_EQ(dc.AdjustDrift(x.data(), 0, out.data(), 64), 1);
    double want4 = 0.0, want1 = 0.0;
    for (int j = 0; j < 25; ++j) {
        want4 += static_cast<double>(CoB4[j]) * x[static_cast<size_t>(2 + j)];
        want1 += static_cast<double>(CoB1[j]) * x[static_cast<size_t>(2 + j)];
    }
    EXPECT_NEAR(out[0], want4, 1e-3);
    EXPECT_NEAR(last, want1, 1e-3);
    // Nothing else is due.
    EXPECT_EQ(dc.AdjustDrift(x.data(), 0, out.data(), 64), 0);
}

TEST(DriftCorrection, ConstantInputGivesTheTableGainsInScheduleOrder) {
    // Gains of one period, from the documented schedule: drop mode (64 in,
    // 63 out) 16 x CoB1, 16 x CoB2, 16 x CoB3, 15 x CoB4; add mode (63 in,
    // 64 out) 15 x CoB1, the extra and 15 more with CoB4, 15 x CoB3, 18 x CoB2.
    struct Run { int count; double gain; };
    struct Case { int ratio; std::vector<Run> period; };
    const Case cases[] = {
        {64, {{16, 0.8808}, {16, 0.8793}, {16, 1.1192}, {15, 0.8793}}},
        {-63, {{15, 0.8808}, {16, 0.8793}, {15, 1.1192}, {18, 0.8793}}},
    };
    const float v = 1000.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        std::vector<float> in(12 + 64 * 4, v);
        std::vector<float> out(in.size() + 16);
        CDriftCorrection2 dc(c.ratio);
        const int n = dc.AdjustDrift(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
        std::vector<double> gains;
        while (static_cast<int>(gains.size()) < n)
            for (const Run& r : c.period) gains.insert(gains.end(), static_cast<size_t>(r.count), r.gain);
        // The first 12 outputs still see primed zeros in the delay line.
        for (int i = 12; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(out[static_cast<size_t>(i)], v * gains[static_cast<size_t>(i)], v * 1e-4);
        }
        // 40000 exceeds the clamp with every table.
        std::fill(in.begin(), in.end(), 40000.0f);
        dc.Init(c.ratio);
        const int m = dc.AdjustDrift(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
        for (int i = 12; i < m; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 32767.0f) << i;
    }
}

TEST(DriftCorrection, OutputIsTwelveSamplesLateAndStartsOverAfterInit) {
    // The first quarter filters with CoB1, a linear-phase filter centred on
    // its 13th tap: a tone at 0.125 cycles/sample comes out 12 samples late,
    // scaled by CoB1's response there (double-precision model, real).
    const auto x = sig::Sine(1000.0, 8000, 40, 1000.0);
    for (int ratio : {64, -63}) {
        SCOPED_TRACE(ratio);
        CDriftCorrection2 dc(ratio);
        std::vector<float> out(64);
        std::vector<float> in(x);
        // 28 inputs after priming; add mode also writes the extra after the 15th.
        const int want = ratio > 0 ? 28 : 29;
        ASSERT_EQ(dc.AdjustDrift(in.data(), 40, out.data(), 64), want);
        std::complex<double> h = 0.0;
        const double w = 2.0 * sig::kPi * 0.125;
        for (int j = 0; j < 25; ++j) h += static_cast<double>(CoB1[j]) * std::polar(1.0, -w * (24 - j) + w * 12.0);
        // Outputs 12..14 see a full line of the tone: y[i] = |H| x[i].
        for (int i = 12; i < 15; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], h.real() * x[static_cast<size_t>(i)], 0.2);
        // Init starts the cycle again: the same call gives the same outputs.
        std::vector<float> again(64);
        dc.Init(ratio);
        in = x;
        ASSERT_EQ(dc.AdjustDrift(in.data(), 40, again.data(), 64), want);
        for (int i = 0; i < want; ++i) EXPECT_EQ(again[static_cast<size_t>(i)], out[static_cast<size_t>(i)]) << i;
    }
}

TEST(DriftCorrection, BlocksCutAnywhereGiveTheSameOutput) {
    // Also covers first calls shorter than the 12 priming samples.
    const auto x = sig::Noise(20000, 10000.0, 11);
    const std::vector<std::vector<int>> splits = {{1}, {17}, {253}, {4096}, {1, 17, 253, 4096, 5, 63, 64, 2}};
    for (int ratio : {64, -63}) {
        const auto whole = RunBlocks(ratio, x, {static_cast<int>(x.size())});
        const size_t expect = ratio > 0 ? (x.size() - 12) * 63 / 64 : (x.size() - 12) * 64 / 63;
        EXPECT_NEAR(static_cast<double>(whole.size()), static_cast<double>(expect), 1.0);
        for (const auto& s : splits) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << " first block " << s[0] << " sizes " << s.size());
            const auto got = RunBlocks(ratio, x, s);
            ASSERT_EQ(got.size(), whole.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], whole[i]) << i;
        }
    }
}

TEST(DriftCorrection, ShiftsATonesFrequencyByTheRatio) {
    // A 500 Hz tone at 8000 Hz, read back at 8000*63/64 (drop) or 8000*64/63
    // (add), stays at 500 Hz: the fit at 500 Hz holds the level, while a fit at
    // the unconverted rate (frequency off by 1/64) finds almost nothing. The
    // quarter-sample steps and the table gains modulate the level: measured
    // fitted level -0.2 dB (drop) and -0.3 dB (add); bound 1 dB.
    const int n = 16000;
    const auto x = sig::Sine(500.0, 8000, n, 10000.0);
    struct Case { int ratio; int outRate; };
    for (const Case c : {Case{64, 7875}, Case{-63, 8127}}) {
        SCOPED_TRACE(c.ratio);
        const auto y = RunBlocks(c.ratio, x, {n});
        const double rate = 8000.0 * (c.ratio > 0 ? 63.0 / 64.0 : 64.0 / 63.0);
        // ToneAmplitude takes an integer rate: scale the frequency instead.
        const double f = 500.0 * c.outRate / rate;
        const double level = sig::Db(sig::ToneAmplitude(y, f, c.outRate, 1000, y.size()) / 10000.0);
        EXPECT_NEAR(level, 0.0, 1.0);
        const double wrong = sig::Db(sig::ToneAmplitude(y, 500.0 * c.outRate / 8000.0, c.outRate, 1000, y.size()) / 10000.0);
        EXPECT_LT(wrong, -20.0);
    }
}
