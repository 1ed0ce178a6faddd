#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "KVFilters/Adapt.h"
#include "KVFilters/MultiBandVextor.h"
#include "common/Signals.h"

namespace {

// Feeds an interleaved stereo signal in blocks of `block` values (the last one
// may be shorter), outMax = half the block as the capture chain passes it, and
// concatenates the mono output.
std::vector<float> Stream(CMultiBandVextor& v, const std::vector<float>& stereo, size_t block) {
    std::vector<float> out;
    out.reserve(stereo.size() / 2 + 8);
    std::vector<float> in(block), piece(block / 2 + 1);
    for (size_t at = 0; at < stereo.size(); at += block) {
        const size_t n = std::min(block, stereo.size() - at);
        std::copy(stereo.begin() + static_cast<long>(at), stereo.begin() + static_cast<long>(at + n), in.begin());
        const int got = v.FilterStream(in.data(), static_cast<int>(n), piece.data(), static_cast<int>(n / 2));
        out.insert(out.end(), piece.begin(), piece.begin() + got);
    }
    return out;
}

std::unique_ptr<CMultiBandVextor> Make(int rate, int lumora) {
    auto v = std::make_unique<CMultiBandVextor>();
    v->Init(rate, 0);
    v->EnableLumora(lumora);
    return v;
}

// The lag (0 .. maxLag) at which y best matches x, by normalised cross-correlation.
int BestLag(const std::vector<float>& x, const std::vector<float>& y, int maxLag) {
    int best = 0;
    double bestScore = -1.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (size_t t = static_cast<size_t>(lag); t < y.size() && t - static_cast<size_t>(lag) < x.size(); ++t) {
            xy += static_cast<double>(y[t]) * static_cast<double>(x[t - static_cast<size_t>(lag)]);
            yy += static_cast<double>(y[t]) * static_cast<double>(y[t]);
        }
        const double score = yy > 0.0 ? xy / std::sqrt(yy) : 0.0;
        if (score > bestScore) { bestScore = score; best = lag; }
    }
    return best;
}

// Least-squares gain of y against x delayed by lag, over [begin, end) of y.
double GainAt(const std::vector<float>& x, const std::vector<float>& y, int lag, size_t begin, size_t end) {
    double xy = 0.0, xx = 0.0;
    for (size_t t = begin; t < end && t < y.size(); ++t) {
        const double xv = static_cast<double>(x[t - static_cast<size_t>(lag)]);
        xy += static_cast<double>(y[t]) * xv;
        xx += xv * xv;
    }
    return xx > 0.0 ? xy / xx : 0.0;
}

// Mask of samples at least `margin` samples away from any voiced sample.
std::vector<uint8_t> PauseMask(const std::vector<uint8_t>& voiced, int margin) {
    std::vector<uint8_t> pause(voiced.size(), 1);
    for (size_t i = 0; i < voiced.size(); ++i) {
        if (!voiced[i]) continue;
        const size_t lo = i > static_cast<size_t>(margin) ? i - static_cast<size_t>(margin) : 0;
        const size_t hi = std::min(voiced.size(), i + static_cast<size_t>(margin) + 1);
        std::fill(pause.begin() + static_cast<long>(lo), pause.begin() + static_cast<long>(hi), 0);
    }
    return pause;
}

std::vector<uint8_t> Shifted(const std::vector<uint8_t>& m, int lag) {
    std::vector<uint8_t> out(m.size(), 0);
    for (size_t i = static_cast<size_t>(lag); i < m.size(); ++i) out[i] = m[i - static_cast<size_t>(lag)];
    return out;
}

}  // namespace

TEST(MultiBandVextor, ConfigurationByRateAndBandCount) {
    struct Case { int rate, bandsArg, numBands, hop, halfLength, decimating, factor; };
    const Case cases[] = {
        {8000, 0, 16, 8, 64, 0, 1},      {12000, 0, 16, 8, 64, 0, 1},   {16000, 0, 32, 16, 128, 0, 1},
        {24000, 0, 32, 16, 128, 0, 1},   {32000, 0, 32, 16, 128, 1, 2}, {44100, 0, 32, 16, 128, 1, 3},
        {48000, 0, 32, 16, 128, 1, 3},   {48000, 8, 8, 4, 128, 0, 1},   {16000, 16, 16, 8, 128, 0, 1},
        {16000, 32, 32, 16, 128, 0, 1},  {16000, 64, 64, 16, 128, 0, 1},
        {16000, 3, 32, 16, 128, 0, 1},   // no bank exists for 3 bands: 32 instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, bands " << c.bandsArg);
        CMultiBandVextor v;
        v.Init(c.rate, c.bandsArg);
        EXPECT_EQ(v.numBands, c.numBands);
        EXPECT_EQ(v.hop, c.hop);
        EXPECT_EQ(v.halfLength, c.halfLength);
        EXPECT_EQ(v.decimating, c.decimating);
        if (c.decimating) {
            EXPECT_EQ(v.dec0.factor[0], c.factor);
            EXPECT_EQ(v.dec1.factor[0], c.factor);
            EXPECT_EQ(v.interp.factor[0], c.factor);
        }
        EXPECT_EQ(v.cancellers[c.numBands - 1]->band, c.numBands);
        auto in = sig::Interleave(sig::Noise(600, 1000.0, 1), sig::Noise(600, 1000.0, 2));
        std::vector<float> out(600);
        EXPECT_GT(v.FilterStream(in.data(), 1200, out.data(), 600), 0);
    }
}

TEST(MultiBandVextor, UninitialisedProducesNothing) {
    auto in = sig::Interleave(sig::Noise(512, 1000.0, 1), sig::Noise(512, 1000.0, 2));
    std::vector<float> out(512, 7.0f);
    CMultiBandVextor fresh;
    fresh.EnableLumora(0);  // allowed before Init; nothing to pass it to
    EXPECT_EQ(fresh.FilterStream(in.data(), 1024, out.data(), 512), 0);
    CMultiBandVextor released;
    released.Init(16000, 0);
    released.Init(0, 0);
    EXPECT_EQ(released.rate, 0);
    EXPECT_EQ(released.split0, nullptr);
    EXPECT_EQ(released.FilterStream(in.data(), 1024, out.data(), 512), 0);
    EXPECT_EQ(out[0], 7.0f);
}

// Identical channels have a zero difference in every band, so each canceller
// passes its band sum unchanged and the output is exactly channel 0 through
// the bare filter bank (decimator, splitter, recombiner, interpolator) minus
// the first hop.
TEST(MultiBandVextor, IdenticalChannelsGiveTheBareFilterBank) {
    struct Case { int rate, lumora; };
    const Case cases[] = {{8000, 0}, {16000, 0}, {16000, 1}, {44100, 0}, {48000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, lumora " << c.lumora);
        const int frames = c.rate;  // one second
        const auto x = sig::Sum(sig::SpeechLike(c.rate, frames, 8000.0, 3), sig::GaussianNoise(frames, 300.0, 4));
        auto v = Make(c.rate, c.lumora);
        const auto got = Stream(*v, sig::Interleave(x, x), 1024);

        // The model: the same building blocks on channel 0 alone.
        const int K = v->numBands, D = v->hop, L = v->halfLength;
        std::vector<CBuffer> fifos(static_cast<size_t>(K));
        std::vector<CBuffer*> bands(static_cast<size_t>(K));
        for (int b = 0; b < K; ++b) {
            fifos[static_cast<size_t>(b)].Init(257, 0);
            bands[static_cast<size_t>(b)] = &fifos[static_cast<size_t>(b)];
        }
        CSplit split;
        CRecom recom;
        split.Init(K, D, L, bands.data(), 0);
        recom.Init(K, D, L, bands.data());
        recom.EnableLumora(c.lumora);
        std::vector<float> mono = x;
        int n = frames;
        CIntDec dec, up;
        const int factor = v->decimating ? v->dec0.factor[0] : 1;
        if (v->decimating) {
            dec.InitDecFactor(factor, 1, 0);
            up.InitDecFactor(factor, 1, 0);
            n = dec.Decimate(mono.data(), n);
        }
        std::vector<float> bank;
        float* p = mono.data();
        int left = n;
        std::vector<float> frame(static_cast<size_t>(D) * 262);
        while (left > 0) {
            split.Split(p, left, 1);
            int k = 0;
            recom.Recom(frame.data(), k);
            bank.insert(bank.end(), frame.begin(), frame.begin() + k);
        }
        bank.erase(bank.begin(), bank.begin() + D);
        std::vector<float> want = bank;
        if (v->decimating) {
            want.assign(bank.size() * static_cast<size_t>(factor) + 8, 0.0f);
            want.resize(static_cast<size_t>(
                up.Interpolate(bank.data(), static_cast<int>(bank.size()), want.data(), static_cast<int>(want.size()))));
        }
        const size_t common = std::min(got.size(), want.size());
        EXPECT_GT(common, static_cast<size_t>(frames) * 9 / 10);
        for (size_t i = 0; i < common; ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
    }
}

// The on-axis path through the bank: the input comes out delayed by N - D
// processing-rate samples at a gain of about 0.984.
TEST(MultiBandVextor, OnAxisDelayAndGain) {
    struct Case { int rate, delay; };
    const Case cases[] = {{8000, 120}, {16000, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto x = sig::GaussianNoise(c.rate, 3000.0, 9);
        auto v = Make(c.rate, 0);
        const auto y = Stream(*v, sig::Interleave(x, x), 512);
        EXPECT_EQ(BestLag(x, y, 400), c.delay);
        EXPECT_NEAR(GainAt(x, y, c.delay, 1000, y.size()), 0.984, 0.01);
    }
}

// A talker on the look axis (identical in both microphones) and an interferer
// off axis. After convergence the off-axis energy in the talker's pauses is
// attenuated and the talker keeps its level.
TEST(MultiBandVextor, TwoMicSceneAttenuatesOffAxis) {
    struct Case {
        const char* name;
        int rate;
        int delay;            // interferer delay in microphone 1, samples; < 0: uncorrelated noise
        int lumora;
        double minAttenDb;    // off-axis attenuation in pauses, at least
        double minTalkerGain; // talker level kept, at least (fraction)
    };
    // Measured: attenuation 5.9, 8.7, 12.3, 3.1 and 19.0 dB; talker kept 1.001
    // (four times) and 0.827. The 3-sample delay at 16 kHz leaves the
    // bands below about 1.3 kHz with a difference weaker than the sum, where
    // the canceller does not adapt; uncorrelated noise gains only the 3 dB of
    // the sum; the recombiner's gate also lowers the talker's quieter parts.
    const Case cases[] = {
        {"delay3_16k", 16000, 3, 0, 4.0, 0.9},
        {"delay2_48k", 48000, 2, 0, 6.0, 0.9},
        {"delay4_44k", 44100, 4, 0, 9.0, 0.9},
        {"uncorrelated_16k", 16000, -1, 0, 2.0, 0.9},
        {"delay3_16k_lumora", 16000, 3, 1, 12.0, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = 8 * c.rate;
        std::vector<uint8_t> voiced;
        const auto talker = sig::SpeechLike(c.rate, frames, 12000.0, 5, &voiced);
        const auto noise0 = sig::GaussianNoise(frames, 1000.0, 6);
        std::vector<float> scene;
        if (c.delay >= 0) {
            scene = sig::TwoMicScene(talker, noise0, c.delay);
        } else {
            scene = sig::Interleave(sig::Sum(talker, noise0), sig::Sum(talker, sig::GaussianNoise(frames, 1000.0, 7)));
        }
        auto v = Make(c.rate, c.lumora);
        const auto out = Stream(*v, scene, 1024);
        // The talker alone, for the latency and as the reference of its level.
        auto vt = Make(c.rate, c.lumora);
        const auto talkerOut = Stream(*vt, sig::Interleave(talker, talker), 1024);
        const int lag = BestLag(talker, talkerOut, c.rate / 50);
        ASSERT_GE(out.size(), static_cast<size_t>(frames) - static_cast<size_t>(c.rate / 10));

        const size_t settled = static_cast<size_t>(frames) / 2;  // measure over the second half
        const auto pauses = Shifted(PauseMask(voiced, c.rate / 20), lag);
        const double inPause = sig::Rms(noise0, settled, static_cast<long>(out.size()), &pauses);
        const double outPause = sig::Rms(out, settled, -1, &pauses);
        const double attenDb = -sig::Db(outPause / inPause);
        // Projection of the scene output on the talker-only output while voiced:
        // the interference residue is uncorrelated with the talker.
        const auto talking = Shifted(voiced, lag);
        double num = 0.0, den = 0.0;
        for (size_t t = settled; t < out.size() && t < talkerOut.size(); ++t) {
            if (!talking[t]) continue;
            num += static_cast<double>(out[t]) * static_cast<double>(talkerOut[t]);
            den += static_cast<double>(talkerOut[t]) * static_cast<double>(talkerOut[t]);
        }
        const double kept = num / den;
        std::printf("%-18s off-axis attenuation %.1f dB, talker kept %.3f (%.2f dB)\n", c.name, attenDb, kept,
                    sig::Db(kept));
        EXPECT_GE(attenDb, c.minAttenDb);
        EXPECT_GE(kept, c.minTalkerGain);
        EXPECT_LE(kept, 1.1);
    }
}

// Hostile inputs never produce NaN or infinity, with and without the noise
// reduction, on both the direct and the decimated path.
TEST(MultiBandVextor, HostileInputsStayFinite) {
    const int rates[] = {16000, 44100, 48000};
    for (int rate : rates) {
        const int frames = 3 * rate;
        struct Input { const char* name; std::vector<float> stereo; bool silentOut; };
        std::vector<Input> inputs;
        inputs.push_back({"silent", std::vector<float>(2 * static_cast<size_t>(frames), 0.0f), true});
        inputs.push_back({"constant", std::vector<float>(2 * static_cast<size_t>(frames), 20000.0f), false});
        auto clip = [](std::vector<float> s) {
            for (auto& x : s) x = x >= 0.0f ? 32767.0f : -32767.0f;
            return s;
        };
        inputs.push_back({"clipped_in_phase", clip(sig::Interleave(sig::Sine(440, rate, frames), sig::Sine(440, rate, frames))), false});
        inputs.push_back({"clipped_opposed", clip(sig::Interleave(sig::Sine(300, rate, frames), sig::Sine(300, rate, frames, 1.0, sig::kPi))), false});
        inputs.push_back({"clipped_noise", clip(sig::Interleave(sig::Noise(frames, 1.0, 1), sig::Noise(frames, 1.0, 2))), false});
        const auto speech = sig::Sum(sig::SpeechLike(rate, frames, 20000.0, 8), sig::GaussianNoise(frames, 500.0, 9));
        inputs.push_back({"dead_channel_1", sig::Interleave(speech, std::vector<float>(static_cast<size_t>(frames), 0.0f)), false});
        inputs.push_back({"dead_channel_0", sig::Interleave(std::vector<float>(static_cast<size_t>(frames), 0.0f), speech), false});
        for (int lumora = 0; lumora <= 1; ++lumora) {
            for (const auto& in : inputs) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << in.name << ", lumora " << lumora);
                auto v = Make(rate, lumora);
                const auto out = Stream(*v, in.stereo, 4096);
                EXPECT_GT(out.size(), static_cast<size_t>(frames) * 9 / 10);
                EXPECT_TRUE(sig::AllFinite(out));
                if (in.silentOut) {
                    EXPECT_EQ(sig::Rms(out), 0.0);
                }
                double peak = 0.0;
                for (float x : out) peak = std::max(peak, static_cast<double>(std::fabs(x)));
                EXPECT_LT(peak, 4.0 * 32767.0);  // bounded near full scale
            }
        }
    }
}

// Cutting the stream into blocks of any even size changes only how many
// samples each call returns, never the samples.
TEST(MultiBandVextor, BlockSizeDoesNotChangeTheStream) {
    const int rates[] = {8000, 16000, 44100, 48000};
    const size_t blocks[] = {2, 34, 254, 4096};
    for (int rate : rates) {
        const int frames = 2 * rate;
        const auto scene = sig::TwoMicScene(sig::SpeechLike(rate, frames, 10000.0, 11), sig::GaussianNoise(frames, 800.0, 12), 3);
        auto whole = Make(rate, 1);
        const auto want = Stream(*whole, scene, scene.size());
        ASSERT_GT(want.size(), static_cast<size_t>(frames) * 9 / 10);
        for (size_t block : blocks) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, block " << block);
            auto v = Make(rate, 1);
            const auto got = Stream(*v, scene, block);
            // What short blocks still hold back: at most one band frame's worth,
            // interpolated (16 processing samples times 3) plus the block itself.
            EXPECT_GE(got.size() + 64 + block / 2, want.size());
            const size_t common = std::min(got.size(), want.size());
            for (size_t i = 0; i < common; ++i) ASSERT_EQ(got[i], want[i]) << "sample " << i;
        }
    }
}

// Init with the same rate keeps the configuration, empties every FIFO,
// restarts each canceller's calibration and discards the first hop again; the
// noise-reduction switch survives it and a rate change.
TEST(MultiBandVextor, ReInitRestartsCalibrationKeepsSwitch) {
    CMultiBandVextor v;
    v.Init(16000, 0);
    v.EnableLumora(0);
    const auto scene = sig::TwoMicScene(sig::SpeechLike(16000, 32000, 10000.0, 13), sig::GaussianNoise(32000, 2000.0, 14), 3);
    Stream(v, scene, 1024);
    bool adapted = false;
    for (int b = 0; b < v.numBands; ++b)
        for (int i = 0; i < v.cancellers[b]->length; ++i) adapted |= v.cancellers[b]->weights.start[i] != 0.0f;
    ASSERT_TRUE(adapted);

    CBuffer* const firstFifo = v.primary[0];
    v.Init(16000, 0);
    EXPECT_EQ(v.primary[0], firstFifo);  // same configuration, not rebuilt
    EXPECT_EQ(v.justInitialised, 1);
    EXPECT_EQ(v.outFifo.count, 0);
    EXPECT_EQ(v.recom->gateOn, 0);
    for (int b = 0; b < v.numBands; ++b) {
        SCOPED_TRACE(b);
        const CAdaptVextor& a = *v.cancellers[b];
        EXPECT_EQ(a.Count(AdaptLanes::kInitPhase), 1);
        EXPECT_EQ(a.Count(AdaptLanes::kInitCount), 0);
        for (int i = 0; i < a.length; ++i) ASSERT_EQ(a.weights.start[i], 0.0f);
        EXPECT_EQ(v.primary[b]->count, 0);
        EXPECT_EQ(v.reference[b]->count, 0);
        EXPECT_EQ(v.bandOut[b]->count, 0);
        EXPECT_EQ(v.bands0[b]->count, 1);  // the fresh splitters' zero frame
        EXPECT_EQ(v.bands1[b]->count, 1);
    }
    v.Init(48000, 0);
    EXPECT_EQ(v.recom->gateOn, 0);
}

// The 16-bit variant returns what the float path returns, limited to
// +-32767 and truncated toward zero.
TEST(MultiBandVextor, ShortVariantMatchesFloatPath) {
    const int frames = 16000;
    // Full-scale squares, different in the two channels. The bank's gain of
    // 0.984 keeps a 16-bit input below the saturation limits, so this checks
    // the truncation; the limits themselves only matter for float inputs.
    auto stereo = sig::Interleave(sig::Sine(200, 16000, frames), sig::Sine(130, 16000, frames));
    for (auto& x : stereo) x = x > 0.01f ? 32767.0f : x < -0.01f ? -32767.0f : std::trunc(x * 1000.0f);
    auto fv = Make(16000, 0);
    auto sv = Make(16000, 0);
    std::vector<short> sin(stereo.size()), sout(stereo.size() / 2);
    for (size_t i = 0; i < stereo.size(); ++i) sin[i] = static_cast<short>(stereo[i]);
    std::vector<float> fout(stereo.size() / 2);
    const int n = static_cast<int>(stereo.size());
    const int fcount = fv->FilterStream(stereo.data(), n, fout.data(), n / 2);
    const int scount = sv->FilterStream(sin.data(), n, sout.data(), n / 2);
    ASSERT_EQ(scount, fcount);
    for (int i = 0; i < fcount; ++i) {
        const float f = fout[static_cast<size_t>(i)];
        const double want = f > 32767.0f ? 32767.0 : f < -32767.0f ? -32767.0 : std::trunc(static_cast<double>(f));
        ASSERT_EQ(sout[static_cast<size_t>(i)], static_cast<short>(want)) << "sample " << i;
    }
}

// The cancellers' runaway fallback stays out of ordinary scenes and rescues a
// diverged one. Ordinary scenes (10 s each, at every device rate) must not
// restart any canceller: the fallback then leaves the described adaptation
// alone (the longest runaway count measured there is 1813 of the 3000 needed,
// burst_3x at 16000 Hz). The diverging scene calibrates on identical channels
// (a zero difference, so the reference level is taken as 1) and then meets a
// loud off-axis source: without the fallback the output stays 30 to 37 dB
// above the input; with it, measured over the last 2 s: +1.3, -2.9, -8.4 and
// -7.9 dB at 8000, 16000, 44100 and 48000 Hz.
TEST(MultiBandVextor, RunawayFallbackOnlyForDivergedCancellers) {
    struct Scene { const char* name; bool diverges; };
    const Scene scenes[] = {
        {"talker_on_off_quiet_noise", false}, {"burst_1s", false}, {"burst_3x_1s", false},
        {"speech_noise_0dB", false}, {"speech_noise_10dB", false}, {"uncorrelated_noise", false},
        {"mic1_dead_3s", false}, {"mic0_dead_3s", false}, {"identical_then_off_axis", true},
    };
    const int rates[] = {8000, 16000, 44100, 48000};
    for (int rate : rates) {
        const int n = 10 * rate;
        const auto talk = sig::SpeechLike(rate, n, 10000.0, 7);
        const auto noise = sig::GaussianNoise(n, 300.0, 11);
        const float snr0 = static_cast<float>(sig::Rms(talk) / 300.0);
        for (const Scene& s : scenes) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << s.name);
            const std::string name = s.name;
            std::vector<float> x;
            if (name == "talker_on_off_quiet_noise") {
                auto t = talk;
                for (int i = 0; i < n; ++i) if ((i / (rate / 2)) % 2) t[static_cast<size_t>(i)] = 0.0f;
                x = sig::TwoMicScene(t, sig::Scaled(noise, 0.01f), 2);
            } else if (name == "burst_1s" || name == "burst_3x_1s") {
                auto a = sig::Scaled(noise, 0.1f);
                const float k = name == "burst_1s" ? 300.0f : 1000.0f;
                for (int i = n / 2; i < n / 2 + rate; ++i) a[static_cast<size_t>(i)] *= k;
                x = sig::TwoMicScene(talk, a, 3);
            } else if (name == "speech_noise_0dB") {
                x = sig::TwoMicScene(talk, sig::Scaled(noise, snr0), 2);
            } else if (name == "speech_noise_10dB") {
                x = sig::TwoMicScene(talk, sig::Scaled(noise, snr0 / 3.1622777f), 2);
            } else if (name == "uncorrelated_noise") {
                x = sig::Interleave(sig::Scaled(noise, 10.0f), sig::GaussianNoise(n, 3000.0, 12));
            } else if (name == "mic1_dead_3s" || name == "mic0_dead_3s") {
                const int dead = name == "mic1_dead_3s" ? 1 : 0;
                x = sig::TwoMicScene(talk, sig::Scaled(noise, dead ? 1.0f : 3.0f), 2);
                for (int i = 0; i < 3 * rate; ++i) x[2 * static_cast<size_t>(i) + static_cast<size_t>(dead)] = 0.0f;
            } else {
                auto loud = sig::GaussianNoise(n, 20000.0, 22);
                std::fill(loud.begin(), loud.begin() + rate, 0.0f);
                x = sig::TwoMicScene(sig::GaussianNoise(n, 2000.0, 21), loud, 2);
            }
            auto v = Make(rate, 0);
            const auto out = Stream(*v, x, 1024);
            int restarts = 0;
            for (int b = 0; b < v->numBands; ++b) restarts += v->cancellers[b]->Count(AdaptLanes::kRestarts);
            ASSERT_TRUE(sig::AllFinite(out));
            const auto mic0 = sig::Channel(x, 0, 2);
            const size_t from = out.size() * 8 / 10;
            const double gainDb = sig::Db(sig::Rms(out, from, static_cast<long>(out.size())) /
                                          sig::Rms(mic0, from, static_cast<long>(out.size())));
            if (s.diverges) {
                EXPECT_GT(restarts, 0);
                EXPECT_LT(gainDb, 3.0);  // back near the input level, not 30 dB above it
            } else {
                EXPECT_EQ(restarts, 0);
            }
        }
    }
}
