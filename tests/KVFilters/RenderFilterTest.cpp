#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/Lumora2.h"
#include "common/Signals.h"

namespace {

constexpr float kSentinel = -12345.0f;

// The render path built by hand from its parts: per channel a high-pass for
// the rate and a noise reducer interleaved on that channel, set up through the
// same call sequence (constructed for 22050 Hz, then the stream's format),
// fed in blocks of at most 4096 samples.
class RenderModel {
public:
    RenderModel(int rate, int channels, int aggressive) : channels_(channels), hp0_(rate), hp1_(rate) {
        for (CLumora2* l : {&left_, &right_}) {
            l->Init(22050, 0, 0);
            l->EnableLumora(1, 0);
            if (rate != 22050) l->Init(rate, 0, 0);
            l->EnableLumora(1, aggressive);
        }
        left_.SetInterleave(0, channels);
        right_.SetInterleave(1, channels);
    }
    int Process(const float* in, float* out, int n, float gain) {
        std::vector<float> work(4096);
        int total = 0;
        for (int at = 0; at < n; at += 4096) {
            const int b = std::min(4096, n - at);
            for (int i = 0; i < b; ++i) {
                const float x = in[at + i] * gain;
                work[static_cast<size_t>(i)] = (i % channels_ == 0) ? hp0_.Process(x) : hp1_.Process(x);
            }
            int produced = left_.FilterStream(work.data(), b, out + total, b);
            if (channels_ == 2) produced = right_.FilterStream(work.data(), b, out + total, b);
            total += produced;
        }
        return total;
    }

private:
    int channels_;
    CHighPass hp0_, hp1_;
    CLumora2 left_, right_;
};

// Feeds `input` in calls of `callSize`; returns the concatenated delivered samples.
std::vector<float> RunFilter(CKVFilterLumora& f, const std::vector<float>& input, int callSize,
                             std::vector<int>* counts = nullptr) {
    std::vector<float> delivered;
    for (size_t at = 0; at < input.size(); at += static_cast<size_t>(callSize)) {
        const int n = static_cast<int>(std::min(input.size() - at, static_cast<size_t>(callSize)));
        std::vector<float> in(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at) + n);
        std::vector<float> out(static_cast<size_t>(n), kSentinel);
        const int r = f.ProcessData(in.data(), out.data(), n);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, n);
        for (int i = r; i < n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], kSentinel) << "beyond the count: " << i;
        delivered.insert(delivered.end(), out.begin(), out.begin() + r);
        if (counts) counts->push_back(r);
    }
    return delivered;
}

}  // namespace

TEST(RenderFilter, SpeakerGainBounds) {
    struct Case { float g; float want; };  // want: the gain in force afterwards (start 1.0)
    const Case cases[] = {
        {2.0f, 2.0f},
        {6.29f, 6.29f},
        {std::nextafter(6.3f, 0.0f), std::nextafter(6.3f, 0.0f)},
        {6.3f, 1.0f},  // the float nearest 6.3 lies above 6.3 in double precision
        {7.0f, 1.0f},
        {0.0f, 1.0f},
        {-1.0f, 1.0f},
        {1e-6f, 1e-6f},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {1.0f, 1.0f},
    };
    const auto input = sig::Noise(1000, 0.1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.g);
        CKVFilterLumora f;
        f.EnableLumora(0, 0);
        f.SetAudioProperties(48000, 2);
        f.SetSpkrBoost(c.g);
        auto in = input;
        std::vector<float> out(in.size(), kSentinel);
        ASSERT_EQ(f.ProcessData(in.data(), out.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], input[i] * c.want) << i;
            ASSERT_EQ(in[i], out[i]) << "the gain is applied to in, in place";
        }
    }
}

TEST(RenderFilter, UnsupportedFormatsAreIgnored) {
    struct Case { int rate, channels; bool accepted; };
    const Case cases[] = {
        {4000, 1, true}, {96000, 8, true}, {44100, 2, true},
        {3999, 2, false}, {96001, 2, false}, {48000, 0, false}, {48000, 9, false}, {0, 0, false}, {-48000, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        CKVFilterLumora f;
        f.SetAudioProperties(16000, 1);
        float x[4] = {};
        f.ProcessData(x, x, 4);
        f.SetAudioProperties(c.rate, c.channels);
        f.ProcessData(x, x, 4);
        EXPECT_EQ(f.sampleRate, c.accepted ? c.rate : 16000);
        EXPECT_EQ(f.channels, c.accepted ? c.channels : 1);
        EXPECT_EQ(f.hp0.c0, c.accepted ? CHighPass(c.rate).c0 : 0.99f);
        EXPECT_EQ(f.hp1.c0, f.hp0.c0);
    }
}

TEST(RenderFilter, SettingsApplyAtTheNextBlock) {
    CKVFilterLumora f;
    f.SetAudioProperties(48000, 2);
    f.EnableLumora(1, 1);
    f.EnableLumora(1, 0);
    EXPECT_EQ(f.sampleRate, 22050);  // requested, not applied yet
    float x[2] = {};
    f.ProcessData(x, x, 2);
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.lumoraOn, 1);
    EXPECT_EQ(f.lumoraAggr, 0);  // only the last request counts
    EXPECT_EQ(f.hp0.c0, 0.995f);
    EXPECT_EQ(f.hp1.c0, 0.995f);
}

TEST(RenderFilter, NoiseReductionOffPassesGainedInput) {
    CKVFilterLumora f;
    f.SetAudioProperties(44100, 2);
    f.EnableLumora(0, 1);
    f.SetSpkrBoost(2.0f);
    const auto input = sig::Noise(9001, 0.2, 6);
    auto buf = input;  // in place, as the render entry point runs it
    ASSERT_EQ(f.ProcessData(buf.data(), buf.data(), static_cast<int>(buf.size())), 9001);
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], 2.0f * input[i]) << i;
    float none = 1.0f;
    EXPECT_EQ(f.ProcessData(&none, &none, 0), 0);
    EXPECT_EQ(none, 1.0f);
}

// With noise reduction on, each channel goes through its own high-pass and
// noise reducer; the result and the counts equal those of the parts run by
// hand, for both modes, mono and stereo, small calls and calls split into
// 4096-sample blocks (9000 = 4096 + 4096 + 808).
TEST(RenderFilter, NoiseReductionPerChannelMatchesItsParts) {
    struct Case { int rate, channels, aggressive, callSize; float gain; };
    const Case cases[] = {
        {48000, 2, 0, 1024, 1.0f}, {48000, 2, 1, 1024, 1.0f}, {48000, 2, 1, 9000, 2.0f},
        {44100, 2, 0, 882, 1.0f},  {44100, 2, 1, 9000, 1.0f}, {44100, 1, 0, 512, 1.5f},
        {48000, 1, 1, 9000, 1.0f}, {16000, 2, 1, 320, 1.0f},
        {22050, 2, 0, 1024, 1.0f},  // the constructed format: nothing to apply at the first block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, aggressive " << c.aggressive
                                          << ", calls of " << c.callSize);
        const int frames = c.rate;  // one second
        const auto left = sig::Sum(sig::SpeechLike(c.rate, frames, 0.3, 3), sig::GaussianNoise(frames, 0.02, 4));
        const auto right = sig::GaussianNoise(frames, 0.05, 5);
        const auto input = c.channels == 2 ? sig::Interleave(left, right) : left;

        CKVFilterLumora f;
        f.SetAudioProperties(c.rate, c.channels);
        f.EnableLumora(1, c.aggressive);
        if (c.gain != 1.0f) f.SetSpkrBoost(c.gain);
        std::vector<int> counts;
        const auto got = RunFilter(f, input, c.callSize, &counts);

        RenderModel model(c.rate, c.channels, c.aggressive);
        std::vector<float> want;
        for (size_t at = 0, call = 0; at < input.size(); at += static_cast<size_t>(c.callSize), ++call) {
            const int n = static_cast<int>(std::min(input.size() - at, static_cast<size_t>(c.callSize)));
            std::vector<float> out(static_cast<size_t>(n), kSentinel);
            const int r = model.Process(input.data() + at, out.data(), n, c.gain);
            ASSERT_EQ(r, counts[call]) << "call " << call;
            want.insert(want.end(), out.begin(), out.begin() + r);
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
        for (int r : counts) EXPECT_EQ(r % c.channels, 0);
        // Latency is bounded: all but the last 0.1 s of input has come out.
        EXPECT_GE(got.size() + static_cast<size_t>(c.rate / 10 * c.channels), input.size());
        EXPECT_TRUE(sig::AllFinite(got));
    }
}

// The two channels are independent and alike: swapping the inputs swaps the
// outputs bit for bit, and changing one input leaves the other output alone.
TEST(RenderFilter, ChannelsAreIndependent) {
    for (int aggressive : {0, 1}) {
        SCOPED_TRACE(aggressive);
        const int rate = 48000;
        const auto a = sig::Sum(sig::SpeechLike(rate, rate, 0.3, 7), sig::GaussianNoise(rate, 0.02, 8));
        const auto b = sig::GaussianNoise(rate, 0.05, 9);
        const auto c = sig::Sine(700, rate, rate, 0.2);
        auto run = [&](const std::vector<float>& l, const std::vector<float>& r) {
            CKVFilterLumora f;
            f.SetAudioProperties(rate, 2);
            f.EnableLumora(1, aggressive);
            return RunFilter(f, sig::Interleave(l, r), 960);
        };
        const auto ab = run(a, b), ba = run(b, a), ac = run(a, c);
        ASSERT_EQ(ab.size(), ba.size());
        ASSERT_EQ(ab.size(), ac.size());
        ASSERT_FALSE(ab.empty());
        for (size_t i = 0; i + 1 < ab.size(); i += 2) {
            ASSERT_EQ(ab[i], ba[i + 1]) << i;
            ASSERT_EQ(ab[i + 1], ba[i]) << i;
            ASSERT_EQ(ab[i], ac[i]) << i;
        }
    }
}

// Render buffers of awkward sizes (down to one frame, above the 4096-sample
// block) keep the counts in bounds and the output finite.
TEST(RenderFilter, AwkwardBufferSizes) {
    for (int aggressive : {0, 1}) {
        for (int rate : {44100, 48000}) {
            SCOPED_TRACE(::testing::Message() << rate << " Hz, aggressive " << aggressive);
            CKVFilterLumora f;
            f.SetAudioProperties(rate, 2);
            f.EnableLumora(1, aggressive);
            const auto input = sig::Interleave(sig::Sum(sig::SpeechLike(rate, 2 * rate, 0.3, 4), sig::Noise(2 * rate, 0.02, 5)),
                                               sig::Noise(2 * rate, 0.02, 6));
            const int sizes[] = {2, 510, 128, 9000, 2, 506, 8192, 64};
            size_t at = 0;
            for (int i = 0; i < 200; ++i) {
                const int n = sizes[i % 8];
                if (at + static_cast<size_t>(n) > input.size()) at = 0;
                std::vector<float> buf(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at) + n);
                at += static_cast<size_t>(n);
                const int r = f.ProcessData(buf.data(), buf.data(), n);
                ASSERT_GE(r, 0);
                ASSERT_LE(r, n);
                ASSERT_TRUE(sig::AllFinite(buf)) << "call " << i;
            }
        }
    }
}

// More than two channels: only channels 0 and 1 are noise-reduced; the others'
// positions of out are never written, and nothing outside the block is touched.
TEST(RenderFilter, FurtherChannelsAreLeftAlone) {
    for (int channels : {3, 4, 8}) {
        SCOPED_TRACE(channels);
        CKVFilterLumora f;
        f.SetAudioProperties(48000, channels);
        f.EnableLumora(1, 1);
        const int n = 4800 * channels;
        const auto input = sig::Noise(n + 2, 0.2, 13);
        for (int call = 0; call < 4; ++call) {
            std::vector<float> in(input.begin() + 1, input.begin() + 1 + n);
            std::vector<float> out(static_cast<size_t>(n) + 2, kSentinel);
            const int r = f.ProcessData(in.data(), out.data() + 1, n);
            ASSERT_GE(r, 0);
            ASSERT_LE(r, n);
            EXPECT_EQ(r % channels, 0);
            EXPECT_EQ(out.front(), kSentinel);
            EXPECT_EQ(out.back(), kSentinel);
            for (int i = 0; i < n; ++i)
                if (i % channels >= 2) {
                    ASSERT_EQ(out[static_cast<size_t>(i) + 1], kSentinel) << i;
                }
        }
    }
}
