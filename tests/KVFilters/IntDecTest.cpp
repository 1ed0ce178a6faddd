#include <gtest/gtest.h>

// The suite's -Wno-double-promotion lands before the warning set: test
// arithmetic runs in double on purpose.
#pragma GCC diagnostic ignored "-Wdouble-promotion"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KVFilters/IntDec.h"
#include "common/Signals.h"

namespace {

using Vec = std::vector<float>;

// The low-pass design in double precision: Hamming-windowed sinc, 8*M taps,
// cut-off 0.95/(2M) cycles per sample, unit DC gain.
std::vector<double> CoDecModel(int m) {
    const int n = 8 * m;
    const double fc = 0.95 / (2.0 * m);
    std::vector<double> g(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = i - (n - 1) / 2.0;
        const double w = 0.54 - 0.46 * std::cos(2.0 * sig::kPi * i / (n - 1));
        g[static_cast<size_t>(i)] = w * std::sin(2.0 * sig::kPi * fc * t) / (sig::kPi * t);
        sum += g[static_cast<size_t>(i)];
    }
    for (auto& v : g) v /= sum;
    return g;
}

const float* Table(int m) {
    const float* t[] = {CoDec2, CoDec3, CoDec4, CoDec5, CoDec6, CoDec7};
    return t[m - 2];
}

double At(const Vec& x, long i) { return i >= 0 && i < static_cast<long>(x.size()) ? x[static_cast<size_t>(i)] : 0.0; }

// Plain decimation by m: output i has input (i+1)m-1 as its newest sample.
std::vector<double> ModelDecimate(const Vec& x, int m) {
    const auto c = CoDecModel(m);
    std::vector<double> y;
    for (long n = m - 1; n < static_cast<long>(x.size()); n += m) {
        double acc = 0.0;
        for (int k = 0; k < 8 * m; ++k) acc += c[static_cast<size_t>(k)] * At(x, n - k);
        y.push_back(acc);
    }
    return y;
}

// Polyphase interpolation by l: l outputs per input, phase 0 first.
std::vector<double> ModelInterpolate(const Vec& x, int l) {
    const auto c = CoDecModel(l);
    std::vector<double> y;
    for (long n = 0; n < static_cast<long>(x.size()); ++n)
        for (int p = 0; p < l; ++p) {
            double acc = 0.0;
            for (int k = 0; k < 8; ++k) acc += c[static_cast<size_t>(p + k * l)] * At(x, n - k);
            y.push_back(l * acc);
        }
    return y;
}

// Feeds x (mono) in blocks of the given sizes, cycled; returns all outputs.
Vec RunDown(CIntDec& d, const Vec& x, int block) {
    Vec out, buf;
    for (size_t at = 0; at < x.size(); at += static_cast<size_t>(block)) {
        const size_t n = std::min(static_cast<size_t>(block), x.size() - at);
        buf.assign(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + n));
        const int r = d.Decimate(buf.data(), static_cast<int>(n));
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
}

Vec RunUp(CIntDec& u, const Vec& x, int block, double ratio) {
    Vec out, buf(static_cast<size_t>(std::ceil(block * ratio)) + 1);
    for (size_t at = 0; at < x.size(); at += static_cast<size_t>(block)) {
        const int n = static_cast<int>(std::min(static_cast<size_t>(block), x.size() - at));
        // Just enough room on average: production beyond it waits in the held-back store.
        const int cap = static_cast<int>(std::ceil(n * ratio));
        const int w = u.Interpolate(const_cast<float*>(x.data() + at), n, buf.data(), cap);
        out.insert(out.end(), buf.begin(), buf.begin() + w);
    }
    return out;
}

// Frequency of the strongest tone near f0, by maximising the fitted amplitude.
double EstimateFrequency(const Vec& v, int rate, double f0, size_t begin) {
    auto best = [&](double lo, double hi, double step) {
        double bf = lo, ba = -1.0;
        for (double f = lo; f <= hi; f += step) {
            const double a = sig::ToneAmplitude(v, f, rate, begin, v.size());
            if (a > ba) { ba = a; bf = f; }
        }
        return bf;
    };
    const double coarse = best(f0 - 20.0, f0 + 20.0, 0.5);
    return best(coarse - 0.5, coarse + 0.5, 0.01);
}

struct RateCase {
    int rate;
    int special;
    int factor[3];
    int coefLen[3];
    int decLen[3];
    int intLen[3];
};

// The supported rates with their stage layout; 0 marks a stage that is not built.
const RateCase kRates[] = {
    {16000, 0, {2, 1, 1}, {16, 0, 0}, {16, 0, 0}, {8, 0, 0}},
    {24000, 0, {3, 1, 1}, {24, 0, 0}, {24, 0, 0}, {8, 0, 0}},
    {32000, 0, {4, 1, 1}, {32, 0, 0}, {32, 0, 0}, {8, 0, 0}},
    {48000, 0, {6, 1, 1}, {48, 0, 0}, {48, 0, 0}, {8, 0, 0}},
    {12000, 1, {3, 2, 1}, {24, 16, 0}, {16, 24, 0}, {8, 8, 0}},
    {11025, 1, {7, 5, 1}, {56, 40, 0}, {40, 56, 0}, {8, 8, 0}},
    {22050, 1, {7, 5, 2}, {56, 40, 16}, {40, 56, 16}, {8, 8, 8}},
    {44100, 1, {7, 5, 4}, {56, 40, 32}, {40, 56, 32}, {8, 8, 8}},
};

}  // namespace

TEST(IntDecTables, MatchTheDesignAndTheCheckValues) {
    const float check2[8] = {-0.00334250834f, -0.00159799634f, 0.0126549555f, 0.0118260644f,
                             -0.0468386002f,  -0.0546713136f,  0.152576894f,  0.429392517f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(CoDec2[i], check2[i]) << i;
        EXPECT_FLOAT_EQ(CoDec2[15 - i], check2[i]) << i;
    }
    const float centre[5] = {0.303375125f, 0.232107610f, 0.187389135f, 0.156929374f, 0.134909570f};
    for (int m = 3; m <= 7; ++m) {
        SCOPED_TRACE(m);
        EXPECT_FLOAT_EQ(Table(m)[4 * m - 1], centre[m - 3]);
        EXPECT_FLOAT_EQ(Table(m)[4 * m], centre[m - 3]);
    }
    for (int m = 2; m <= 7; ++m) {
        SCOPED_TRACE(m);
        const auto model = CoDecModel(m);
        // Every entry is the double design rounded to float (half an ulp of 0.43 is 1.5e-8).
        for (int i = 0; i < 8 * m; ++i) EXPECT_NEAR(Table(m)[i], model[static_cast<size_t>(i)], 3e-8) << i;
        // Each polyphase branch, scaled by m, has unit DC gain within 0.1 %.
        for (int p = 0; p < m; ++p) {
            double s = 0.0;
            for (int k = 0; k < 8; ++k) s += Table(m)[p + k * m];
            EXPECT_NEAR(m * s, 1.0, 1e-3) << "phase " << p;
        }
    }
}

TEST(IntDecConfig, InitByRateBuildsTheStages) {
    for (const RateCase& c : kRates) {
        SCOPED_TRACE(c.rate);
        CIntDec d;
        d.Init(c.rate, 2, 1);
        EXPECT_EQ(d.byRate, 1);
        EXPECT_EQ(d.special, c.special);
        EXPECT_EQ(d.sampleRate, c.rate);
        EXPECT_EQ(d.stride, 2);
        EXPECT_EQ(d.offset, 1);
        CCoefficient* coefs[3] = {&d.coef1, &d.coef2, &d.coef3};
        CIntDec::History* decs[3] = {&d.decHist1, &d.decHist2, &d.decHist3};
        CIntDec::History* ints[3] = {&d.intHist1, &d.intHist2, &d.intHist3};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(d.factor[i], c.factor[i]);
            EXPECT_EQ(d.phase[i], c.factor[i]);
            EXPECT_EQ(coefs[i]->size, c.coefLen[i]);
            EXPECT_EQ(decs[i]->size, c.decLen[i]);
            EXPECT_EQ(ints[i]->size, c.intLen[i]);
            // Stage i's table is CoDec of its own factor.
            if (c.coefLen[i] > 0) {
                const int m = c.coefLen[i] / 8;
                for (int k = 0; k < 8 * m; ++k) ASSERT_EQ(coefs[i]->start[k], Table(m)[k]);
            }
        }
        EXPECT_EQ(d.addDrift.ratio, -63);
        EXPECT_EQ(d.dropDrift.ratio, 64);
    }
}

TEST(IntDecConfig, OtherRatesPassThroughAndOutOfRangeArgumentsAreIgnored) {
    for (int rate : {8000, 20000, 11024, 44099}) {
        SCOPED_TRACE(rate);
        CIntDec d;
        d.Init(16000, 1, 0);
        d.Init(rate, 1, 0);
        EXPECT_EQ(d.factor[0], 1);
        EXPECT_EQ(d.special, 0);
    }
    CIntDec d;
    d.Init(16000, 2, 1);
    for (int rate : {7999, 48001, 0, -44100}) d.Init(rate, 1, 0);
    for (int f : {8, 1, 0, -3}) d.InitDecFactor(f, 1, 0);
    EXPECT_EQ(d.factor[0], 2);
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.byRate, 1);
    EXPECT_EQ(d.stride, 2);
    EXPECT_EQ(d.offset, 1);

    d.InitDecFactor(5, 1, 0);
    EXPECT_EQ(d.byRate, 0);
    EXPECT_EQ(d.sampleRate, 0);
    EXPECT_EQ(d.special, 0);
    EXPECT_EQ(d.factor[0], 5);
    EXPECT_EQ(d.phase[0], 5);
    EXPECT_EQ(d.coef1.size, 40);
    EXPECT_EQ(d.decHist1.size, 40);
    EXPECT_EQ(d.intHist1.size, 8);
}

TEST(IntDecConfig, FactorOnePassesSamplesThrough) {
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "new object" : "Init(8000)");
        CIntDec d;
        if (!fresh) d.Init(8000, 2, 1);
        Vec block = sig::Noise(10, 1000.0, 1);
        const Vec orig = block;
        EXPECT_EQ(d.Decimate(block.data(), 10), 10);
        EXPECT_EQ(block, orig);
        for (int cap : {7, 20}) {
            Vec out(20, -1.0f);
            const int n = std::min(10, cap);
            EXPECT_EQ(d.Interpolate(block.data(), 10, out.data(), cap), n);
            for (int i = 0; i < 20; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], i < n ? orig[static_cast<size_t>(i)] : -1.0f);
        }
    }
}

TEST(IntDecPlain, DecimationAndInterpolationMatchADoubleModel) {
    // Float arithmetic against the double model: |error| < 2e-6 of full scale.
    const Vec x = sig::Noise(1000, 10000.0, 21);
    for (int m = 2; m <= 7; ++m) {
        SCOPED_TRACE(m);
        CIntDec d;
        d.InitDecFactor(m, 1, 0);
        Vec buf = x;
        const int n = d.Decimate(buf.data(), static_cast<int>(buf.size()));
        const auto want = ModelDecimate(x, m);
        ASSERT_EQ(static_cast<size_t>(n), want.size());
        for (int i = 0; i < n; ++i) ASSERT_NEAR(buf[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 0.06) << i;

        CIntDec u;
        u.InitDecFactor(m, 1, 0);
        Vec out(x.size() * static_cast<size_t>(m));
        const int w = u.Interpolate(const_cast<float*>(x.data()), static_cast<int>(x.size()), out.data(),
                                    static_cast<int>(out.size()));
        const auto wantUp = ModelInterpolate(x, m);
        ASSERT_EQ(static_cast<size_t>(w), wantUp.size());
        for (int i = 0; i < w; ++i) ASSERT_NEAR(out[static_cast<size_t>(i)], wantUp[static_cast<size_t>(i)], 0.06) << i;
    }
}

TEST(IntDecPlain, ShortBlocksCarryThePhaseAndHeldBackSamples) {
    const Vec x = sig::Noise(10, 10000.0, 5);
    {
        // Decimating by 3: two samples give nothing; the third completes an output.
        CIntDec d;
        d.InitDecFactor(3, 1, 0);
        Vec a(x.begin(), x.begin() + 2), b(x.begin() + 2, x.begin() + 3);
        EXPECT_EQ(d.Decimate(a.data(), 2), 0);
        EXPECT_EQ(d.phase[0], 1);
        ASSERT_EQ(d.Decimate(b.data(), 1), 1);
        EXPECT_NEAR(b[0], ModelDecimate(Vec(x.begin(), x.begin() + 3), 3)[0], 0.01);
    }
    {
        // Interpolating 10 samples by 4 into 25 places holds back 15; an empty
        // call delivers them first.
        CIntDec u;
        u.InitDecFactor(4, 1, 0);
        Vec in = x, out(40, 0.0f);
        const auto want = ModelInterpolate(x, 4);
        ASSERT_EQ(u.Interpolate(in.data(), 10, out.data(), 25), 25);
        EXPECT_EQ(u.overflowCount, 15);
        for (int i = 0; i < 25; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 0.06) << i;
        ASSERT_EQ(u.Interpolate(in.data(), 0, out.data(), 40), 15);
        EXPECT_EQ(u.overflowCount, 0);
        for (int i = 0; i < 15; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], want[static_cast<size_t>(25 + i)], 0.06) << i;
    }
}

TEST(IntDecPlain, ConstantInputKeepsItsLevel) {
    // Unit DC gain: decimation within 1e-5, interpolation within 0.1 %.
    const float v = 1000.0f;
    for (int m = 2; m <= 7; ++m) {
        SCOPED_TRACE(m);
        CIntDec d, u;
        d.InitDecFactor(m, 1, 0);
        u.InitDecFactor(m, 1, 0);
        Vec buf(static_cast<size_t>(40 * m), v);
        const int n = d.Decimate(buf.data(), static_cast<int>(buf.size()));
        for (int i = 8; i < n; ++i) EXPECT_NEAR(buf[static_cast<size_t>(i)], v, v * 1e-5) << i;
        Vec in(40, v), out(static_cast<size_t>(40 * m));
        const int w = u.Interpolate(in.data(), 40, out.data(), static_cast<int>(out.size()));
        for (int i = 8 * m; i < w; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], v, v * 1e-3) << i;
    }
}

TEST(IntDecStereo, TwoObjectsShareOneInterleavedBlock) {
    // Each channel of a stereo block comes out as if it had been processed
    // alone, for a plain factor and for a stage chain.
    const Vec left = sig::Noise(4410, 10000.0, 31), right = sig::Noise(4410, 10000.0, 32);
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        CIntDec l, r, lm, rm;
        l.Init(rate, 2, 0);
        r.Init(rate, 2, 1);
        lm.Init(rate, 1, 0);
        rm.Init(rate, 1, 0);
        Vec st = sig::Interleave(left, right);
        const int n = l.Decimate(st.data(), static_cast<int>(st.size()));
        ASSERT_EQ(r.Decimate(st.data(), static_cast<int>(st.size())), n);
        Vec a = left, b = right;
        ASSERT_EQ(lm.Decimate(a.data(), static_cast<int>(a.size())) * 2, n);
        ASSERT_EQ(rm.Decimate(b.data(), static_cast<int>(b.size())) * 2, n);
        for (int i = 0; i < n / 2; ++i) {
            ASSERT_EQ(st[static_cast<size_t>(2 * i)], a[static_cast<size_t>(i)]) << i;
            ASSERT_EQ(st[static_cast<size_t>(2 * i + 1)], b[static_cast<size_t>(i)]) << i;
        }
        // Up again: two interpolators write the two channels of one output block.
        CIntDec ul, ur, ulm, urm;
        ul.Init(rate, 2, 0);
        ur.Init(rate, 2, 1);
        ulm.Init(rate, 1, 0);
        urm.Init(rate, 1, 0);
        Vec out(st.size() * 8), monoL(st.size() * 4), monoR(st.size() * 4);
        const int w = ul.Interpolate(st.data(), n, out.data(), static_cast<int>(out.size()));
        ASSERT_EQ(ur.Interpolate(st.data(), n, out.data(), static_cast<int>(out.size())), w);
        ASSERT_EQ(ulm.Interpolate(a.data(), n / 2, monoL.data(), static_cast<int>(monoL.size())) * 2, w);
        ASSERT_EQ(urm.Interpolate(b.data(), n / 2, monoR.data(), static_cast<int>(monoR.size())) * 2, w);
        for (int i = 0; i < w / 2; ++i) {
            ASSERT_EQ(out[static_cast<size_t>(2 * i)], monoL[static_cast<size_t>(i)]) << i;
            ASSERT_EQ(out[static_cast<size_t>(2 * i + 1)], monoR[static_cast<size_t>(i)]) << i;
        }
    }
}

// Level and frequency of a 1000 Hz tone (amplitude 10000) at 8000 Hz after
// decimation and at the stream rate after the round trip, blocks of 512.
// Measured level errors (8000 Hz / round trip): integer rates <= 0.07 / 0.13 dB,
// 12000 Hz 0.09 / 0.19 dB, 11025 Hz family 0.5-0.6 / 0.1-0.25 dB. The 11025 Hz
// family's drift filters differ in gain (0.76 to 1.23 across the band for
// CoB1) and move by quarter samples, which modulates the tone: its residual
// is about -17 dB, against below -45 dB for the other rates.
TEST(IntDecRate, PassBandToneKeepsLevelAndFrequency) {
    const double f = 1000.0, amp = 10000.0;
    for (const RateCase& c : kRates) {
        SCOPED_TRACE(c.rate);
        const double tolDb = c.rate % 11025 == 0 ? 1.0 : 0.25;
        CIntDec d, u;
        d.Init(c.rate, 1, 0);
        u.Init(c.rate, 1, 0);
        const Vec x = sig::Sine(f, c.rate, 3 * c.rate, amp);
        const Vec mid = RunDown(d, x, 512);
        Vec up;
        Vec out(8192);
        for (size_t at = 0; at < mid.size(); at += 100) {
            const int n = static_cast<int>(std::min<size_t>(100, mid.size() - at));
            const int w = u.Interpolate(const_cast<float*>(mid.data() + at), n, out.data(), 8192);
            up.insert(up.end(), out.begin(), out.begin() + w);
        }
        const size_t b1 = mid.size() / 3, b2 = up.size() / 3;
        EXPECT_NEAR(sig::Db(sig::ToneAmplitude(mid, f, 8000, b1, mid.size()) / amp), 0.0, tolDb);
        EXPECT_NEAR(sig::Db(sig::ToneAmplitude(up, f, c.rate, b2, up.size()) / amp), 0.0, tolDb);
        // A missing or doubled 64/63 step would move the tone by 16 Hz.
        EXPECT_NEAR(EstimateFrequency(mid, 8000, f, b1), f, 0.1);
        EXPECT_NEAR(EstimateFrequency(up, c.rate, f, b2), f, 0.1);
        if (c.rate % 11025 != 0) {
            const double a = sig::ToneAmplitude(up, f, c.rate, b2, up.size());
            const double rms = sig::Rms(up, b2);
            EXPECT_LT(sig::Db(std::sqrt(std::max(rms * rms - a * a / 2.0, 1e-12)) / (a / std::sqrt(2.0))), -40.0);
        }
    }
}

TEST(IntDecRate, ToneAboveTheNewNyquistIsAttenuated) {
    // Output RMS at 8000 Hz relative to the input tone's RMS. The filters
    // pass up to 3800 Hz and reach their stop band near 5500 Hz; 4500 Hz
    // is still in the transition (about 15 dB). Measured attenuation beside
    // each bound.
    struct Case { int rate; double toneHz; double minDb; };
    const Case cases[] = {
        {16000, 6000, 45},  // 48.6
        {24000, 6000, 45},  // 50.0
        {32000, 6000, 45},  // 50.8
        {48000, 6000, 45},  // 51.6
        {48000, 5000, 24},  // 26.9
        {12000, 5000, 26},  // 28.8
        {11025, 5000, 30},  // 33.7
        {22050, 6000, 44},  // 47.2
        {44100, 6000, 44},  // 47.5
        {44100, 5000, 35},  // 38.3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, tone " << c.toneHz);
        CIntDec d;
        d.Init(c.rate, 1, 0);
        const Vec mid = RunDown(d, sig::Sine(c.toneHz, c.rate, 2 * c.rate, 10000.0), 512);
        const double atten = -sig::Db(sig::Rms(mid, mid.size() / 4) / (10000.0 / std::sqrt(2.0)));
        EXPECT_GT(atten, c.minDb);
    }
    // Factor mode, tone at 1.5 times the new Nyquist frequency: measured 48.6 to 51.9 dB.
    for (int m = 2; m <= 7; ++m) {
        SCOPED_TRACE(m);
        CIntDec d;
        d.InitDecFactor(m, 1, 0);
        const Vec mid = RunDown(d, sig::Sine(6000.0, 8000 * m, 16000 * m, 10000.0), 512);
        EXPECT_GT(-sig::Db(sig::Rms(mid, mid.size() / 4) / (10000.0 / std::sqrt(2.0))), 45.0);
    }
}

TEST(IntDecBlocks, BlocksCutAnywhereGiveTheSameOutput) {
    // Every rate and factor, both directions: the same noise in blocks of 1,
    // 17, 253 and 4096 samples against one block holding all of it. The up
    // direction gets just the average output room per call, so samples also
    // pass through the held-back store. Long-run counts follow the rate
    // ratio within a few samples of start-up delay.
    struct Config { std::string name; int rate; int factor; };
    std::vector<Config> configs;
    for (const RateCase& c : kRates) configs.push_back({std::to_string(c.rate) + " Hz", c.rate, 0});
    for (int m = 2; m <= 7; ++m) configs.push_back({"factor " + std::to_string(m), 8000 * m, m});
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        auto make = [&] {
            auto o = std::make_unique<CIntDec>();
            if (c.factor) o->InitDecFactor(c.factor, 1, 0);
            else o->Init(c.rate, 1, 0);
            return o;
        };
        const Vec x = sig::Noise(c.rate, 10000.0, 41);
        const Vec low = sig::Noise(8000, 10000.0, 42);
        const double ratio = c.rate / 8000.0;
        const Vec down = RunDown(*make(), x, static_cast<int>(x.size()));
        const Vec up = RunUp(*make(), low, static_cast<int>(low.size()), ratio);
        // The drift step of the 11025 Hz family primes with its first 12 samples.
        EXPECT_NEAR(static_cast<double>(down.size()), c.rate % 11025 == 0 ? 7988.0 : 8000.0, 3.0);
        // ... on the way up at 11200 Hz, i.e. 12 * rate / 11200 samples of the output.
        const double upLoss = c.rate % 11025 == 0 ? 12.0 * c.rate / 11200.0 : 0.0;
        EXPECT_NEAR(static_cast<double>(up.size()), c.rate - upLoss, 4.0);
        for (int block : {1, 17, 253, 4096}) {
            SCOPED_TRACE(block);
            const Vec gotDown = RunDown(*make(), x, block);
            const Vec gotUp = RunUp(*make(), low, block, ratio);
            ASSERT_EQ(gotDown.size(), down.size());
            for (size_t i = 0; i < down.size(); ++i) ASSERT_EQ(gotDown[i], down[i]) << i;
            // Blocks smaller than the whole leave a few samples held back at the end.
            ASSERT_LE(gotUp.size(), up.size());
            ASSERT_GE(gotUp.size() + 16, up.size());
            for (size_t i = 0; i < gotUp.size(); ++i) ASSERT_EQ(gotUp[i], up[i]) << i;
        }
    }
}

TEST(IntDecBlocks, ScratchIsSizedAtInitForTheLargestBlock) {
    for (int rate : {44100, 22050, 12000, 11025}) {
        for (int stride : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, stride " << stride);
            CIntDec down, up;
            down.Init(rate, stride, 0);
            up.Init(rate, stride, 0);
            const float* a = down.scratchA;
            const float* b = up.scratchA;
            ASSERT_NE(a, nullptr);
            for (int n : {4096, 17, 4096, 253, 1}) {
                Vec x = sig::Noise(n, 10000.0, 4);
                const int low = down.Decimate(x.data(), n);
                Vec out(4096 + 64);
                up.Interpolate(x.data(), low, out.data(), static_cast<int>(out.size()));
                EXPECT_EQ(down.scratchA, a);
                EXPECT_EQ(up.scratchA, b);
            }
        }
    }
}

TEST(IntDecConfig, ReconfiguringStartsOver) {
    const Vec low = sig::Noise(800, 10000.0, 51);
    for (int rate : {44100, 12000, 48000}) {
        SCOPED_TRACE(rate);
        // Same rate again: held-back samples are discarded, counters and the
        // drift correctors restart.
        CIntDec u;
        u.Init(rate, 1, 0);
        Vec in = low, out(8192);
        u.Interpolate(in.data(), 800, out.data(), 100);
        EXPECT_GT(u.overflowCount, 0);
        u.Init(rate, 1, 0);
        EXPECT_EQ(u.overflowCount, 0);
        EXPECT_EQ(u.Interpolate(in.data(), 0, out.data(), 8192), 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(u.phase[i], u.factor[i]);
        EXPECT_EQ(u.dropDrift.primed, 0);
        // Another rate and back: as good as a new object.
        CIntDec fresh;
        fresh.Init(rate, 1, 0);
        u.Init(16000, 1, 0);
        u.Init(rate, 1, 0);
        const double ratio = rate / 8000.0;
        EXPECT_EQ(RunUp(u, low, 100, ratio), RunUp(fresh, low, 100, ratio));
    }
}

TEST(IntDec16Bit, VariantsSaturateAndTruncateTheFloatResults) {
    // A full-scale square wave overshoots after filtering: results beyond
    // +-32767 saturate; the rest are the float results truncated toward zero.
    Vec sq(300);
    for (size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 20) % 2 ? -32767.0f : 32767.0f;
    std::vector<short> s16(sq.begin(), sq.end());
    auto expect16 = [](float v) {
        const float c = std::max(-32767.0f, std::min(32767.0f, v));
        return static_cast<short>(std::trunc(c));
    };
    CIntDec uf, us, df, ds;
    uf.InitDecFactor(3, 1, 0);
    us.InitDecFactor(3, 1, 0);
    df.InitDecFactor(3, 1, 0);
    ds.InitDecFactor(3, 1, 0);
    Vec outF(900);
    std::vector<short> outS(900);
    const int w = uf.Interpolate(sq.data(), 300, outF.data(), 900);
    ASSERT_EQ(us.Interpolate(s16.data(), 300, outS.data(), 900), w);
    bool saturated = false;
    for (int i = 0; i < w; ++i) {
        ASSERT_EQ(outS[static_cast<size_t>(i)], expect16(outF[static_cast<size_t>(i)])) << i;
        saturated = saturated || outF[static_cast<size_t>(i)] > 32767.0f;
    }
    EXPECT_TRUE(saturated);
    Vec bufF(outF.begin(), outF.begin() + w);
    for (auto& v : bufF) v = static_cast<float>(expect16(v));
    std::vector<short> bufS(bufF.begin(), bufF.end());
    const int n = df.Decimate(bufF.data(), w);
    ASSERT_EQ(ds.Decimate(bufS.data(), w), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(bufS[static_cast<size_t>(i)], expect16(bufF[static_cast<size_t>(i)])) << i;
}
