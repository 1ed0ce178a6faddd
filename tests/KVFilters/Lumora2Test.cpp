// Noise reducer: returned counts, block-size independence, channel pairs, the
// ungated filter bank's delay and gain, and noise reduction on a synthetic scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KVFilters/Lumora2.h"
#include "common/Signals.h"

namespace {

struct Mode {
    const char* name;
    int on, aggressive;
};
constexpr Mode kOff{"off", 0, 0};
constexpr Mode kNormal{"normal", 1, 0};
constexpr Mode kAggressive{"aggressive", 1, 1};

// One object per channel, driven like the capture chain: every call gets one
// block of `blockFrames` frames and a capacity of the block's interleaved count;
// both objects of a pair work on the same input and output blocks. A final call
// without input and with a large capacity collects what is still held back.
struct Reducer {
    Reducer(int rate, int channels, Mode mode) : ch(channels) {
        for (int c = 0; c < channels; ++c) {
            objs.push_back(std::make_unique<CLumora2>());
            objs.back()->Init(rate, 0, 0);
            objs.back()->EnableLumora(mode.on, mode.aggressive);
            if (channels > 1) objs.back()->SetInterleave(c, channels);
        }
    }
    // Processes one block; checks that the objects of a pair agree on the count.
    int Call(float* in, int count, float* out, int capacity) {
        int n = -1;
        for (auto& o : objs) {
            const int r = o->FilterStream(in, count, out, capacity);
            if (n >= 0) {
                EXPECT_EQ(r, n) << "channel objects disagree";
            }
            n = r;
        }
        return n;
    }
    std::vector<float> Run(const std::vector<float>& x, int blockFrames, std::vector<int>* counts = nullptr) {
        std::vector<float> out;
        const size_t block = static_cast<size_t>(blockFrames * ch);
        std::vector<float> in(block), o(block);
        for (size_t pos = 0; pos < x.size(); pos += block) {
            const size_t n = std::min(block, x.size() - pos);
            std::copy(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + n), in.begin());
            const int r = Call(in.data(), static_cast<int>(n), o.data(), static_cast<int>(n));
            if (counts) counts->push_back(r);
            out.insert(out.end(), o.begin(), o.begin() + r);
        }
        std::vector<float> tail(static_cast<size_t>(16384 * ch));
        const int r = Call(in.data(), 0, tail.data(), static_cast<int>(tail.size()));
        out.insert(out.end(), tail.begin(), tail.begin() + r);
        return out;
    }
    int ch;
    std::vector<std::unique_ptr<CLumora2>> objs;
};

// Lag (samples) at which y correlates best with x, searched in [0, maxLag].
int BestLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag) {
    int best = 0;
    double bestC = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = 0.0;
        for (size_t t = static_cast<size_t>(lag); t < y.size() && t - static_cast<size_t>(lag) < x.size(); ++t)
            c += static_cast<double>(y[t]) * static_cast<double>(x[t - static_cast<size_t>(lag)]);
        if (c > bestC) {
            bestC = c;
            best = lag;
        }
    }
    return best;
}

}  // namespace

TEST(Lumora2, ReturnsNothingBeforeInitAndAfterRelease) {
    CLumora2 nr;
    std::vector<float> in(480, 100.0f), out(480, -7.0f);
    EXPECT_EQ(nr.FilterStream(in.data(), 480, out.data(), 480), 0);
    nr.Init(48000, 0, 0);
    EXPECT_EQ(nr.FilterStream(in.data(), 480, out.data(), 480), 480);
    nr.Init(0, 0, 0);
    std::fill(out.begin(), out.end(), -7.0f);
    EXPECT_EQ(nr.FilterStream(in.data(), 480, out.data(), 480), 0);
    for (float v : out) ASSERT_EQ(v, -7.0f);
    std::vector<short> s(480, 5), so(480, -7);
    EXPECT_EQ(nr.FilterStream(s.data(), 480, so.data(), 480), 0);
}

// Configurations by rate, as the filter bank and the decimator report them.
TEST(Lumora2, ConfiguresByRate) {
    const struct {
        int rate, K, D, L, decimating, factor;
    } cases[] = {{8000, 16, 8, 64, 0, 0},     {11025, 16, 8, 64, 0, 0},  {12000, 16, 8, 64, 0, 0},
                 {16000, 32, 16, 128, 0, 0},  {22050, 32, 16, 128, 0, 0}, {24000, 32, 16, 128, 0, 0},
                 {32000, 32, 16, 128, 1, 2},  {44100, 32, 16, 128, 1, 3}, {48000, 32, 16, 128, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CLumora2 nr;
        nr.Init(c.rate, 0, 0);
        EXPECT_EQ(nr.numBands, c.K);
        EXPECT_EQ(nr.hop, c.D);
        EXPECT_EQ(nr.halfLength, c.L);
        EXPECT_EQ(nr.decimating, c.decimating);
        if (c.decimating) {
            EXPECT_EQ(nr.intDec.factor[0], c.factor);
        }
        EXPECT_EQ(nr.splitter->numBands, c.K);
        EXPECT_EQ(nr.recombiner->numBands, c.K);
        EXPECT_EQ(nr.firstOutput, 1);
    }
    // Explicit band counts: 8 -> hop 4, 16 -> hop 8, others hop 16; always N = 256.
    const struct {
        int bands, D;
    } explicitBands[] = {{8, 4}, {16, 8}, {32, 16}};
    for (const auto& c : explicitBands) {
        CLumora2 nr;
        nr.Init(48000, 1, c.bands);
        EXPECT_EQ(nr.numBands, c.bands);
        EXPECT_EQ(nr.hop, c.D);
        EXPECT_EQ(nr.halfLength, 128);
        EXPECT_EQ(nr.decimating, 0);
        ASSERT_NE(nr.gainFifos, nullptr);
    }
}

// The switch reaches the gates: on alone gates in the recombiner, on with
// aggressive in both; a re-Init keeps the switch and passes it to the new bank.
TEST(Lumora2, SwitchSelectsTheGates) {
    const struct {
        int on, aggressive, splitGate, recomGate;
    } cases[] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 1}, {1, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + std::to_string(c.aggressive));
        CLumora2 nr;
        nr.Init(48000, 0, 0);
        nr.EnableLumora(1, 1);
        nr.EnableLumora(c.on, c.aggressive);
        EXPECT_EQ(nr.splitter->gateOn, c.splitGate);
        EXPECT_EQ(nr.recombiner->gateOn, c.recomGate);
        nr.Init(16000, 0, 0);
        EXPECT_EQ(nr.splitter->gateOn, c.splitGate);
        EXPECT_EQ(nr.recombiner->gateOn, c.recomGate);
        EXPECT_EQ(nr.recombiner->windowLen, 125);
    }
}

// Init at the same rate restarts the bank: the output is that of a new object.
// A new band count at the same rate rebuilds the FIFOs for it.
TEST(Lumora2, ReInitRestartsTheBank) {
    auto x = sig::Sum(sig::SpeechLike(16000, 16000, 6000.0, 16), sig::GaussianNoise(16000, 300.0, 17));
    const auto fresh = Reducer(16000, 1, kAggressive).Run(x, 512);
    Reducer used(16000, 1, kAggressive);
    used.Run(sig::GaussianNoise(8000, 2000.0, 18), 512);
    used.objs[0]->Init(16000, 0, 0);
    EXPECT_EQ(used.Run(x, 512), fresh);

    used.objs[0]->Init(16000, 0, 8);
    EXPECT_EQ(used.objs[0]->numBands, 8);
    EXPECT_EQ(used.objs[0]->hop, 4);
    const auto eight = used.Run(x, 512);
    EXPECT_GT(eight.size(), x.size() - 300);
    EXPECT_TRUE(sig::AllFinite(eight));
}

TEST(Lumora2, ReturnedCountsFollowTheFrames) {
    auto x = sig::Noise(16000, 3000.0, 1);
    {
        SCOPED_TRACE("16000 Hz, blocks of 160: every call returns its count");
        std::vector<int> counts;
        Reducer(16000, 1, kNormal).Run(x, 160, &counts);
        for (size_t i = 0; i + 1 < counts.size(); ++i) ASSERT_EQ(counts[i], 160) << i;
    }
    {
        SCOPED_TRACE("16000 Hz, blocks of 100: whole frames only, the rest follows");
        std::vector<int> counts;
        Reducer(16000, 1, kNormal).Run(x, 100, &counts);
        EXPECT_EQ(counts[0], 96);
        // After n calls 16·floor(100n/16) samples are finished; each call
        // delivers at most its capacity of 100, the rest waits.
        int total = 0;
        for (size_t i = 0; i + 1 < counts.size(); ++i) {
            const int finished = static_cast<int>(100 * (i + 1)) / 16 * 16;
            const int want = std::min(total + 100, finished);
            ASSERT_EQ(total + counts[i], want) << i;
            total = want;
        }
    }
    {
        SCOPED_TRACE("48000 Hz, blocks of 480");
        std::vector<int> counts;
        Reducer(48000, 1, kNormal).Run(sig::Noise(48000, 3000.0, 2), 480, &counts);
        for (size_t i = 0; i + 1 < counts.size(); ++i) ASSERT_EQ(counts[i], 480) << i;
    }
    {
        SCOPED_TRACE("48000 Hz stereo pair, blocks of 480 frames");
        std::vector<int> counts;
        Reducer(48000, 2, kNormal).Run(sig::Noise(96000, 3000.0, 2), 480, &counts);
        for (size_t i = 0; i + 1 < counts.size(); ++i) ASSERT_EQ(counts[i], 960) << i;
    }
}

// Short capacity: the surplus waits and comes out first in the next call.
TEST(Lumora2, SurplusComesOutFirstInTheNextCall) {
    // 16000 Hz keeps the surplus in its output FIFO (4096 samples); 48000 Hz in
    // the interpolator's store (512 samples).
    const struct {
        int rate, firstCapacity, secondCount;
    } cases[] = {{16000, 1000, 4800 + 3800}, {48000, 4500, 4800 + 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto x = sig::Noise(9600, 3000.0, 3);
        const auto whole = Reducer(c.rate, 1, kNormal).Run(x, 9600);
        CLumora2 nr;
        nr.Init(c.rate, 0, 0);
        std::vector<float> in(x.begin(), x.begin() + 4800), out(9600);
        std::vector<float> got;
        EXPECT_EQ(nr.FilterStream(in.data(), 4800, out.data(), c.firstCapacity), c.firstCapacity);
        got.insert(got.end(), out.begin(), out.begin() + c.firstCapacity);
        in.assign(x.begin() + 4800, x.end());
        const int r = nr.FilterStream(in.data(), 4800, out.data(), 9600);
        EXPECT_EQ(r, c.secondCount);
        got.insert(got.end(), out.begin(), out.begin() + r);
        ASSERT_LE(got.size(), whole.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
    }
}

TEST(Lumora2, BlockSizeDoesNotChangeOutput) {
    const struct {
        int rate, channels;
        Mode mode;
    } cases[] = {{16000, 1, kAggressive}, {44100, 1, kAggressive}, {48000, 1, kNormal},
                 {48000, 2, kAggressive}, {8000, 1, kNormal},      {32000, 2, kOff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " + c.mode.name);
        const int frames = c.rate;  // one second
        auto s = sig::SpeechLike(c.rate, frames, 6000.0, 5);
        std::vector<float> x = sig::Sum(s, sig::GaussianNoise(frames, 400.0, 6));
        if (c.channels == 2) x = sig::Interleave(x, sig::Sum(s, sig::GaussianNoise(frames, 400.0, 7)));
        const auto whole = Reducer(c.rate, c.channels, c.mode).Run(x, frames);
        ASSERT_GT(whole.size(), x.size() * 9 / 10);
        for (int block : {1, 17, 253, 4096}) {
            SCOPED_TRACE(block);
            const auto cut = Reducer(c.rate, c.channels, c.mode).Run(x, block);
            ASSERT_EQ(cut.size(), whole.size());
            EXPECT_EQ(cut, whole);  // bit-identical
        }
    }
}

// Two objects on one stereo block fill their own slots, exactly as a mono
// object on that channel alone, and leave the other slots alone.
TEST(Lumora2, ChannelPairFillsItsOwnSlots) {
    for (int rate : {16000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        const int frames = rate / 2;
        auto left = sig::Sum(sig::SpeechLike(rate, frames, 6000.0, 8), sig::GaussianNoise(frames, 300.0, 9));
        auto right = sig::GaussianNoise(frames, 800.0, 10);
        const auto pair = Reducer(rate, 2, kAggressive).Run(sig::Interleave(left, right), 512);
        const auto monoL = Reducer(rate, 1, kAggressive).Run(left, 512);
        const auto monoR = Reducer(rate, 1, kAggressive).Run(right, 512);
        EXPECT_EQ(sig::Channel(pair, 0, 2), monoL);
        EXPECT_EQ(sig::Channel(pair, 1, 2), monoR);

        // A capacity that ends inside a frame: both objects stop at the same frame.
        {
            Reducer odd(rate, 2, kNormal);
            auto in = sig::Interleave(left, right);
            std::vector<float> out(in.size());
            const int r = odd.Call(in.data(), 2000, out.data(), 1201);
            EXPECT_EQ(r % 2, 0);
            EXPECT_LE(r, 1200);
        }

        CLumora2 only;
        only.Init(rate, 0, 0);
        only.SetInterleave(1, 2);
        auto in = sig::Interleave(left, right);
        std::vector<float> out(in.size(), 12345.0f);
        const int r = only.FilterStream(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
        EXPECT_GT(r, 0);
        for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], 12345.0f) << i;
        for (size_t i = 0; i < in.size(); i += 2) ASSERT_EQ(in[i], left[i / 2]) << i;  // left input untouched
    }
}

// Gates off: the output is the input delayed by N - D samples at the
// filter-bank rate and scaled by about 0.984, passed through the rate
// conversion where the stream is decimated. The reference applies a separate
// decimator, the plain delay and a separate interpolator to the input.
TEST(Lumora2, UngatedBankReproducesItsInput) {
    const struct {
        int rate, factor, delay;
    } cases[] = {{8000, 1, 120}, {16000, 1, 240}, {22050, 1, 240}, {32000, 2, 240}, {44100, 3, 240}, {48000, 3, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto x = sig::GaussianNoise(2 * c.rate, 3000.0, 11);
        std::vector<float> in(x);
        const auto y = Reducer(c.rate, 1, kOff).Run(in, 480);
        std::vector<float> r;
        if (c.factor == 1) {
            r = sig::Delayed(x, c.delay);
        } else {
            CIntDec down, up;
            down.InitDecFactor(c.factor, 1, 0);
            up.InitDecFactor(c.factor, 1, 0);
            std::vector<float> low(x);
            low.resize(static_cast<size_t>(down.Decimate(low.data(), static_cast<int>(low.size()))));
            low = sig::Delayed(low, c.delay);
            r.resize(low.size() * static_cast<size_t>(c.factor));
            r.resize(static_cast<size_t>(
                up.Interpolate(low.data(), static_cast<int>(low.size()), r.data(), static_cast<int>(r.size()))));
        }
        const size_t from = static_cast<size_t>(c.factor * c.delay + 1000), to = std::min(y.size(), r.size());
        ASSERT_GT(to, from + static_cast<size_t>(c.rate));
        double yr = 0.0, rr = 0.0;
        for (size_t t = from; t < to; ++t) {
            yr += static_cast<double>(y[t]) * static_cast<double>(r[t]);
            rr += static_cast<double>(r[t]) * static_cast<double>(r[t]);
        }
        const double g = yr / rr;
        double err = 0.0;
        for (size_t t = from; t < to; ++t) {
            const double e = static_cast<double>(y[t]) - g * static_cast<double>(r[t]);
            err += e * e;
        }
        const double residualDb = sig::Db(std::sqrt(err / (g * g * rr)));
        std::printf("[ ungated %d Hz ] gain %.5f, residual %.1f dB\n", c.rate, g, residualDb);
        EXPECT_NEAR(g, 0.984, 0.004);
        EXPECT_LT(residualDb, -35.0);
    }
}

TEST(Lumora2, SilenceStaysSilent) {
    for (int rate : {16000, 48000}) {
        for (Mode m : {kNormal, kAggressive}) {
            SCOPED_TRACE(std::to_string(rate) + " " + m.name);
            const auto y = Reducer(rate, 2, m).Run(std::vector<float>(static_cast<size_t>(4 * rate), 0.0f), 441);
            ASSERT_GT(y.size(), static_cast<size_t>(7 * rate / 2));
            for (float v : y) ASSERT_EQ(v, 0.0f);
        }
    }
}

// The 16-bit variant saturates and truncates the float path's results.
TEST(Lumora2, ShortVariantMatchesFloatPath) {
    auto x = sig::Sum(sig::SpeechLike(16000, 16000, 30000.0, 12), sig::GaussianNoise(16000, 500.0, 13));
    std::vector<short> xs(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        xs[i] = static_cast<short>(std::max(-32767.0f, std::min(32767.0f, std::trunc(x[i]))));
    CLumora2 a, b;
    a.Init(16000, 0, 0);
    b.Init(16000, 0, 0);
    std::vector<float> xf(xs.begin(), xs.end()), outF(x.size());
    std::vector<short> outS(x.size());
    const int rf = a.FilterStream(xf.data(), static_cast<int>(xf.size()), outF.data(), static_cast<int>(outF.size()));
    const int rs = b.FilterStream(xs.data(), static_cast<int>(xs.size()), outS.data(), static_cast<int>(outS.size()));
    ASSERT_EQ(rs, rf);
    for (int i = 0; i < rf; ++i) {
        const float v = outF[static_cast<size_t>(i)];
        const short want = v > 32767.0f ? 32767 : v < -32767.0f ? -32767 : static_cast<short>(v);
        ASSERT_EQ(outS[static_cast<size_t>(i)], want) << i;
    }
}

// Limiter after EnableDRC(1, k): nothing above full scale leaves before the
// make-up gain; quiet output passes at gain k.
TEST(Lumora2, DynamicRangeControlLimitsAtFullScale) {
    const float k = 0.5f;
    auto loud = sig::Sine(1000.0, 16000, 16000, 60000.0);
    CLumora2 nr;
    nr.Init(16000, 0, 0);
    nr.EnableLumora(0, 0);
    nr.EnableDRC(1, k);
    std::vector<float> out(loud.size());
    const int r = nr.FilterStream(loud.data(), static_cast<int>(loud.size()), out.data(), static_cast<int>(out.size()));
    float peak = 0.0f;
    for (int i = 0; i < r; ++i) peak = std::max(peak, std::fabs(out[static_cast<size_t>(i)]));
    EXPECT_LE(peak, 32767.0f * k * 1.0001f);
    EXPECT_GT(peak, 32767.0f * k * 0.95f);

    CLumora2 quiet;
    quiet.Init(16000, 0, 0);
    quiet.EnableLumora(0, 0);
    quiet.EnableDRC(1, k);
    CLumora2 plain;
    plain.Init(16000, 0, 0);
    plain.EnableLumora(0, 0);
    auto soft = sig::Sine(1000.0, 16000, 16000, 3000.0);
    auto soft2 = soft;
    std::vector<float> o1(soft.size()), o2(soft.size());
    const int r1 = quiet.FilterStream(soft.data(), static_cast<int>(soft.size()), o1.data(), static_cast<int>(o1.size()));
    const int r2 = plain.FilterStream(soft2.data(), static_cast<int>(soft2.size()), o2.data(), static_cast<int>(o2.size()));
    ASSERT_EQ(r1, r2);
    for (int i = 0; i < r1; ++i) ASSERT_FLOAT_EQ(o1[static_cast<size_t>(i)], o2[static_cast<size_t>(i)] * k) << i;
}

TEST(Lumora2, GetVariablesReturnsTheRecombinerGains) {
    CLumora2 nr;
    nr.Init(16000, 1, 32);
    std::vector<float*> none(32, nullptr);
    EXPECT_EQ(nr.GetVariables(none.data(), none.data(), 10), 0);  // nothing yet: no frame gated
    auto x = sig::Sum(sig::SpeechLike(16000, 1600, 6000.0, 14), sig::GaussianNoise(1600, 300.0, 15));
    std::vector<float> out(x.size());
    nr.FilterStream(x.data(), static_cast<int>(x.size()), out.data(), static_cast<int>(out.size()));
    std::vector<std::vector<float>> g(32, std::vector<float>(64, -1.0f)), y(32, std::vector<float>(64, -1.0f));
    std::vector<float*> gp, yp;
    for (int k = 0; k < 32; ++k) {
        gp.push_back(g[static_cast<size_t>(k)].data());
        yp.push_back(y[static_cast<size_t>(k)].data());
    }
    // 1 zero frame + 100 frames gated so far; ask for at most 64.
    EXPECT_EQ(nr.GetVariables(gp.data(), yp.data(), 64), 64);
    for (auto& band : g)
        for (float v : band) ASSERT_EQ(v, 0.2f);  // start-up: every gain at the floor
    EXPECT_EQ(nr.GetVariables(gp.data(), yp.data(), 64), 101 - 64);
    CLumora2 without;
    without.Init(16000, 0, 0);
    without.FilterStream(x.data(), static_cast<int>(x.size()), out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(without.GetVariables(gp.data(), yp.data(), 64), 0);
}

// Speech-like signal with voiced syllables and pauses plus stationary white
// noise. Levels are compared with the ungated bank's output so that only the
// gates' effect is measured:
//   noise attenuation: output level in the pauses (away from any syllable);
//   speech gain: projection of the output on the delayed clean speech over the
//   voiced stretches (the noise does not correlate with it).
// Measured from 4 s on, after the gates' start-up and noise-estimate settling.
namespace {

struct SceneCase {
    int rate, channels;
    double snrDb;
};
std::ostream& operator<<(std::ostream& os, const SceneCase& c) {
    return os << c.rate << "Hz_" << c.channels << "ch_" << c.snrDb << "dB";
}

class NoiseScene : public ::testing::TestWithParam<SceneCase> {};

struct Figures {
    double noiseDb, speechDb;
};

Figures Measure(const std::vector<float>& out, const std::vector<float>& ref, const std::vector<float>& speech,
                const std::vector<uint8_t>& mask, int lag, int rate) {
    const size_t from = static_cast<size_t>(4 * rate);
    const int guard = rate / 25;  // 40 ms from any syllable
    // Pause mask at the output: no voiced input sample within the guard.
    std::vector<uint8_t> pause(out.size(), 0);
    int lastVoiced = -1000000;
    std::vector<int> nextVoiced(mask.size() + 1, 1000000000);
    for (size_t i = mask.size(); i-- > 0;) nextVoiced[i] = mask[i] ? static_cast<int>(i) : nextVoiced[i + 1];
    for (size_t t = 0; t < out.size(); ++t) {
        const long i = static_cast<long>(t) - lag;
        if (i < 0 || static_cast<size_t>(i) >= mask.size()) continue;
        if (mask[static_cast<size_t>(i)]) lastVoiced = static_cast<int>(i);
        if (i - lastVoiced > guard && nextVoiced[static_cast<size_t>(i)] - i > guard) pause[t] = 1;
    }
    double on = 0.0, offE = 0.0, ps = 0.0, pr = 0.0;
    for (size_t t = from; t < out.size() && t < ref.size(); ++t) {
        const size_t i = t - static_cast<size_t>(lag);
        if (i >= mask.size()) break;
        if (pause[t]) {
            on += static_cast<double>(out[t]) * static_cast<double>(out[t]);
            offE += static_cast<double>(ref[t]) * static_cast<double>(ref[t]);
        }
        if (mask[i]) {
            ps += static_cast<double>(out[t]) * static_cast<double>(speech[i]);
            pr += static_cast<double>(ref[t]) * static_cast<double>(speech[i]);
        }
    }
    return {10.0 * std::log10(on / offE), 20.0 * std::log10(ps / pr)};
}

}  // namespace

TEST_P(NoiseScene, AttenuatesPausesAndKeepsSpeech) {
    const SceneCase c = GetParam();
    const int frames = 12 * c.rate;
    std::vector<uint8_t> mask;
    const auto speech = sig::SpeechLike(c.rate, frames, 8000.0, 21, &mask);
    const double speechRms = sig::Rms(speech, 0, -1, &mask);
    const double noiseRms = speechRms / std::pow(10.0, c.snrDb / 20.0);
    std::vector<std::vector<float>> channels;
    for (int ch = 0; ch < c.channels; ++ch)
        channels.push_back(sig::Sum(speech, sig::GaussianNoise(frames, noiseRms, static_cast<uint32_t>(30 + ch))));
    const auto x = c.channels == 2 ? sig::Interleave(channels[0], channels[1]) : channels[0];

    const auto ref = Reducer(c.rate, c.channels, kOff).Run(x, 512);
    const auto normal = Reducer(c.rate, c.channels, kNormal).Run(x, 512);
    const auto aggressive = Reducer(c.rate, c.channels, kAggressive).Run(x, 512);

    for (int ch = 0; ch < c.channels; ++ch) {
        SCOPED_TRACE(ch);
        const auto r = sig::Channel(ref, ch, c.channels);
        const int lag = BestLag(speech, r, 1200);
        const auto n = Measure(sig::Channel(normal, ch, c.channels), r, speech, mask, lag, c.rate);
        const auto a = Measure(sig::Channel(aggressive, ch, c.channels), r, speech, mask, lag, c.rate);
        std::printf("[ scene %d Hz %d ch SNR %2.0f dB ch%d ] lag %d; normal: pauses %.1f dB, speech %.2f dB; "
                    "aggressive: pauses %.1f dB, speech %.2f dB\n",
                    c.rate, c.channels, c.snrDb, ch, lag, n.noiseDb, n.speechDb, a.noiseDb, a.speechDb);
        EXPECT_LT(n.noiseDb, -6.0);                 // pauses clearly attenuated
        EXPECT_LT(a.noiseDb, n.noiseDb - 3.0);      // aggressive: the second gate adds at least 3 dB
        EXPECT_GT(n.speechDb, -3.0);                // speech loses little level
        EXPECT_GT(a.speechDb, -6.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, NoiseScene,
                         ::testing::Values(SceneCase{44100, 1, 0.0}, SceneCase{44100, 1, 5.0},
                                           SceneCase{44100, 1, 10.0}, SceneCase{48000, 1, 0.0},
                                           SceneCase{48000, 1, 5.0}, SceneCase{48000, 1, 10.0},
                                           SceneCase{44100, 2, 0.0}, SceneCase{44100, 2, 5.0},
                                           SceneCase{44100, 2, 10.0}, SceneCase{48000, 2, 0.0},
                                           SceneCase{48000, 2, 5.0}, SceneCase{48000, 2, 10.0}),
                         [](const auto& i) {
                             return std::to_string(i.param.rate) + "Hz_" + std::to_string(i.param.channels) +
                                    "ch_" + std::to_string(static_cast<int>(i.param.snrDb)) + "dB";
                         });
