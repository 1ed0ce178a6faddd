// Processing entry points: gain staging, padding and clipping, the capture-chain
// slot table on both kernel generations, reset, the gain bounds, the render
// equalizer's changed flag and the lazily built capture equalizer.
// The entry points are module-global: the fixture restores that state first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/KV_EQ.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "ModuleState.h"
#include "common/Signals.h"

namespace {

using Signal = std::vector<float>;

class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override { RestoreModuleState(); }
    void TearDown() override { RestoreModuleState(); }
};

float* At(float* base, intptr_t bytes) {
    return reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(bytes));
}

// What a capture buffer becomes with noise reduction, beamformers and the
// difference off, from a chain reset just before (3200 primed zeros): gain,
// per-channel high-pass at the stream rate, delay, scale back, clip.
struct PassThroughModel {
    PassThroughModel(int rate, float micBoost) : hp0(rate), hp1(rate), k(micBoost * 32767.0f) {}
    Signal Run(const Signal& x) {
        Signal y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            const float s = x[i] * k;
            y[i] = i % 2 == 0 ? hp0.Process(s) : hp1.Process(s);
        }
        y = sig::Delayed(y, 3200);
        for (float& v : y) {
            const double d = static_cast<double>(v / 32767.0f);
            v = d > 0.995 ? 0.995f : d < -0.995 ? -0.995f : v / 32767.0f;
        }
        return y;
    }
    CHighPass hp0, hp1;
    float k;
};

Signal Capture(Signal x, uint32_t channels = 2) {
    processSamples(x.data(), static_cast<uint32_t>(x.size()) / channels, channels);
    return x;
}

}  // namespace

TEST_F(EntryPoints, ShortChainOutputIsPaddedWithTheLastDeliveredSample) {
    struct Case { const char* name; int delivered; };
    const Case cases[] = {{"none_delivered", 0}, {"500_of_512", 500}, {"all_delivered", 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Signal buf = sig::Noise(512, 20000.0, 7);
        Signal want(512);
        for (int i = 0; i < 512; ++i) {
            const float src = c.delivered == 0 ? 0.0f : buf[static_cast<size_t>(std::min(i, c.delivered - 1))];
            want[static_cast<size_t>(i)] = src / 32767.0f;  // |src| < 20000: never clipped
        }
        FinishCaptureBuffer(buf.data(), 512, c.delivered);
        EXPECT_EQ(buf, want);
    }
}

TEST_F(EntryPoints, ClipsAtPointNineNineFiveInDoublePrecision) {
    struct Case { float in, out; };
    const Case cases[] = {
        {40000.0f, 0.995f},
        {-40000.0f, -0.995f},
        {32603.0f, 32603.0f / 32767.0f},   // 0.994995: below the bound, unchanged
        {32604.0f, 0.995f},                // 0.995025
        {-32603.0f, -32603.0f / 32767.0f},
        {-32604.0f, -0.995f},
        // 0.995f is just below 0.995 in double: a sample that divides to exactly
        // 0.995f stays as it is rather than being clipped in float.
        {0.995f * 32767.0f, 0.995f * 32767.0f / 32767.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        float s = c.in;
        FinishCaptureBuffer(&s, 1, 1);
        EXPECT_EQ(s, c.out);
    }
}

TEST_F(EntryPoints, CaptureBufferIsScaledFilteredDelayedAndClipped) {
    struct Case { const char* name; float boost; bool aggressive; };
    // The aggressive flag alternates so that every case changes a noise
    // reduction setting: that restarts the high-pass filters like the model's.
    const Case cases[] = {{"unity", 1.0f, false}, {"boost_2", 2.0f, true}, {"boost_31_6", 31.6f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessingState();
        setFilterOptions(false, c.aggressive, false, false, false);
        g_fMicBoost.store(1.0f);
        setMicBoost(c.boost);
        ASSERT_EQ(g_fMicBoost.load(), c.boost);
        const Signal x = sig::Noise(96 * 1024, 0.3, 9);  // clips only when boosted
        PassThroughModel model(48000, c.boost);
        const Signal want = model.Run(x);
        Signal got;
        for (size_t pos = 0; pos < x.size(); pos += 1024) {
            const Signal y = Capture(Signal(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 1024));
            got.insert(got.end(), y.begin(), y.end());
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
}

TEST_F(EntryPoints, MicBoostBounds) {
    struct Case { float factor; bool accepted; };
    const Case cases[] = {{1.0f, false}, {31.7f, false}, {0.5f, false}, {-2.0f, false}, {40.0f, false},
                          {1.001f, true}, {2.0f, true}, {31.69f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        g_fMicBoost.store(1.5f);
        setMicBoost(c.factor);
        EXPECT_EQ(g_fMicBoost.load(), c.accepted ? c.factor : 1.5f);
    }
}

TEST_F(EntryPoints, SpeakerBoostBoundsReachTheRenderFilter) {
    const Signal x = sig::Noise(512, 0.4, 3);
    struct Case { float factor, wantGain; };
    const Case cases[] = {{2.0f, 2.0f}, {6.3f, 2.0f}, {0.0f, 2.0f}, {0.5f, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        setSpkrBoost(c.factor);
        Signal buf = x;
        processSamplesRender(buf.data(), 256, 2);  // render noise reduction and equalizer off
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(buf[i], x[i] * c.wantGain) << i;
    }
}

TEST_F(EntryPoints, EmptyBufferIsLeftAloneAndStillAccepted) {
    Signal buf{0.25f, -0.25f};
    processSamples(buf.data(), 0, 2);
    EXPECT_EQ(buf, (Signal{0.25f, -0.25f}));
}

TEST_F(EntryPoints, Kernel12BindsOneChainPerBufferRegion) {
    setKernelVersion(12);
    struct Case { const char* name; intptr_t offset; bool sameChain; };
    const Case cases[] = {
        {"same_address", 0, true},      {"inside_window", 32764, true}, {"last_byte_of_window", 32767, true},
        {"window_end", 32768, false},   {"below_first", -4, false},
    };
    std::vector<float> memory(4 * 8192, 0.0f);
    float* A = memory.data() + 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessingState();
        setProcessingParameters(16000, 1);
        setFilterOptions(false, true, true, false, true);
        processSamples(A, 128, 2);  // binds the shared chain in slot 0
        ASSERT_EQ(g_bufAddrs[0], reinterpret_cast<uintptr_t>(A));
        ASSERT_EQ(g_FilterObjs[0], &g_Filters);

        CKVFilters* chain = GetFiltersObj(At(A, c.offset));
        if (c.sameChain) {
            EXPECT_EQ(chain, &g_Filters);
            EXPECT_EQ(g_FilterObjs[1], nullptr);
            continue;
        }
        ASSERT_NE(chain, nullptr);
        EXPECT_NE(chain, &g_Filters);
        EXPECT_EQ(g_FilterObjs[1], chain);
        EXPECT_EQ(g_bufAddrs[1], reinterpret_cast<uintptr_t>(At(A, c.offset)));
        // Format from the last setProcessingParameters, options from the stored flags.
        EXPECT_EQ(chain->sampleRateReq, 16000);
        EXPECT_EQ(chain->channelsReq, 1);
        EXPECT_EQ(chain->lumoraOnReq, 0);
        EXPECT_EQ(chain->lumoraAggrReq, 1);
        EXPECT_EQ(chain->vextor2OnReq, 1);
        EXPECT_EQ(chain->vextor3OnReq, 0);
        EXPECT_EQ(chain->ancOnReq, 1);
        EXPECT_EQ(GetFiltersObj(At(A, c.offset)), chain);  // bound from now on
    }
}

TEST_F(EntryPoints, Kernel12EleventhRegionPassesUntouched) {
    setKernelVersion(12);
    constexpr int kRegionFloats = 32768 / sizeof(float);
    const Signal input = sig::Noise(11 * kRegionFloats, 0.5, 13);
    Signal memory = input;
    for (int i = 0; i < 11; ++i) processSamples(memory.data() + i * kRegionFloats, 512, 2);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(g_FilterObjs[i], nullptr);
        EXPECT_EQ(g_bufAddrs[i], reinterpret_cast<uintptr_t>(memory.data() + i * kRegionFloats));
        const size_t at = static_cast<size_t>(i * kRegionFloats);
        EXPECT_NE(Signal(memory.begin() + static_cast<long>(at), memory.begin() + static_cast<long>(at) + 1024),
                  Signal(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at) + 1024));
    }
    EXPECT_EQ(GetFiltersObj(memory.data() + 10 * kRegionFloats), nullptr);
    for (size_t j = 10 * kRegionFloats; j < memory.size(); ++j) ASSERT_EQ(memory[j], input[j]) << j;
}

TEST_F(EntryPoints, Kernel13UsesTheSharedChainEverywhere) {
    setKernelVersion(13);
    std::vector<float> memory(12 * 8192, 0.1f);
    for (int i = 0; i < 12; ++i) {
        float* buf = memory.data() + i * 8192 + (i % 3);
        EXPECT_EQ(GetFiltersObj(buf), &g_Filters);
        processSamples(buf, 256, 2);
    }
    for (int i = 0; i < kCaptureSlots; ++i) {
        EXPECT_EQ(g_bufAddrs[i], 0u) << i;
        EXPECT_EQ(g_FilterObjs[i], i == 0 ? &g_Filters : nullptr) << i;
    }
}

TEST_F(EntryPoints, ResetKeepsTheSharedChainAndDestroysTheOthers) {
    setKernelVersion(12);
    std::vector<float> memory(4 * 8192, 0.1f);
    for (int i = 0; i < 3; ++i) processSamples(memory.data() + i * 8192, 512, 2);
    ASSERT_NE(g_FilterObjs[2], nullptr);
    g_Filters.ProcessData(nullptr, nullptr, 0);  // clears the reset's pending flag
    ASSERT_EQ(g_Filters.reinitPending, 0);

    resetProcessingState();
    EXPECT_EQ(g_FilterObjs[0], &g_Filters);
    EXPECT_EQ(g_Filters.reinitPending, 1);     // shut down ...
    EXPECT_EQ(g_Filters.fifo->count, 3200);    // ... and primed at once
    for (int i = 0; i < kCaptureSlots; ++i) {
        EXPECT_EQ(g_bufAddrs[i], 0u) << i;
        EXPECT_EQ(g_FilterObjs[i], i == 0 ? &g_Filters : nullptr) << i;
    }
    float* next = memory.data() + 3 * 8192;
    processSamples(next, 512, 2);
    EXPECT_EQ(g_bufAddrs[0], reinterpret_cast<uintptr_t>(next));
    EXPECT_EQ(g_FilterObjs[1], nullptr);
}

TEST_F(EntryPoints, SettingsReachEveryChain) {
    setKernelVersion(12);
    std::vector<float> memory(4 * 8192, 0.1f);
    for (int i = 0; i < 3; ++i) processSamples(memory.data() + i * 8192, 512, 2);
    setProcessingParameters(22050, 1);
    setFilterOptions(true, false, false, true, true);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CKVFilters* chain = g_FilterObjs[i];
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->sampleRateReq, 22050);
        EXPECT_EQ(chain->channelsReq, 1);
        EXPECT_EQ(chain->lumoraOnReq, 1);
        EXPECT_EQ(chain->lumoraAggrReq, 0);  // mode 1: normal
        EXPECT_EQ(chain->vextor2OnReq, 0);
        EXPECT_EQ(chain->vextor3OnReq, 1);
        EXPECT_EQ(chain->ancOnReq, 1);
    }
    // The latency mode reaches existing chains at once and new ones when they are made.
    setCaptureLatencyMode(true, true);
    processSamples(memory.data() + 3 * 8192, 1, 1);  // a fourth region: a new chain
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(g_FilterObjs[i], nullptr);
        EXPECT_EQ(g_FilterObjs[i]->lowLatencyReq, 1);
        EXPECT_EQ(g_FilterObjs[i]->constantLatencyReq, 1);
    }
}

// The declared capture latency follows the switches, the mode and the format.
TEST_F(EntryPoints, CaptureLatencyFollowsTheModeAndThePath) {
    struct Case { const char* name; int rate, channels; bool lumora, aggressive, vextor2, vextor3, low, constant; int want; };
    const Case cases[] = {
        {"default_stereo_nr", 48000, 2, true, false, false, false, false, false, 1600 + 741},
        {"default_mono_nr", 48000, 1, true, false, false, false, false, false, 3200 + 741},
        {"low_stereo_nr", 48000, 2, true, false, false, false, true, false, 47 + 741},
        {"low_mono_nothing", 44100, 1, false, false, false, false, true, false, 0},
        {"low_fft_then_nr", 48000, 2, true, false, false, true, true, false, 1582 + 783},
        {"low_multiband_aggressive", 48000, 2, true, true, true, false, true, false, 94 + 1482},
        {"constant_stereo_nothing", 48000, 2, false, false, false, false, true, true, 1582 + 783},
        {"constant_mono_nothing", 48000, 1, false, false, false, false, true, true, 47 + 741},
        {"constant_without_low_is_default", 48000, 2, false, false, false, false, false, true, 1600},
        {"low_at_another_rate_is_default", 32000, 2, true, false, false, false, true, false, 1600 + 741},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setProcessingParameters(c.rate, c.channels);
        setFilterOptions(c.lumora, c.aggressive, c.vextor2, c.vextor3, false);
        setCaptureLatencyMode(c.low, c.constant);
        EXPECT_EQ(captureLatencyFrames(), c.want);
    }
}

TEST_F(EntryPoints, RenderEqualizerGainsApplyOnceAndWaitWhileOff) {
    // A format change rebuilds the render equalizer at 0 dB with no history, so
    // a separately built equalizer with the same gains is an exact reference.
    setProcessingParameters(44100, 2);
    setProcessingParameters(48000, 2);
    CEQ ref;
    ref.Init(48000, 2, 32, 0.6f);
    const float gains[10] = {3, 0, -3, 0, 6, 0, 0, 0, 0, -6};
    const float later[10] = {-6, 0, 0, 9, 0, 0, 0, 0, 2, 0};
    const Signal input = sig::Noise(4 * 512, 0.3, 41);
    auto renderBlock = [&](int block) {
        Signal buf(input.begin() + block * 512, input.begin() + (block + 1) * 512);
        processSamplesRender(buf.data(), 256, 2);
        return buf;
    };
    auto expected = [&](int block) {
        Signal buf(input.begin() + block * 512, input.begin() + (block + 1) * 512);
        ref.FilterAudio(buf.data(), buf.data(), 512);
        return buf;
    };

    setEQEnabled(true);
    setEQValues(gains);
    EXPECT_TRUE(g_bEQChanged.load());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g_DBValues[i].load(), gains[i]);
    ref.SetGain(gains);
    EXPECT_EQ(renderBlock(0), expected(0));  // applied by the first call
    EXPECT_FALSE(g_bEQChanged.load());
    EXPECT_EQ(renderBlock(1), expected(1));  // and kept, not applied again
    EXPECT_FALSE(g_bEQChanged.load());

    setEQEnabled(false);
    setEQValues(later);
    const Signal off = renderBlock(2);
    EXPECT_EQ(off, Signal(input.begin() + 2 * 512, input.begin() + 3 * 512));  // equalizer off: untouched
    EXPECT_TRUE(g_bEQChanged.load());  // the gains wait for the equalizer to be on
    setEQEnabled(true);
    ref.SetGain(later);
    EXPECT_EQ(renderBlock(3), expected(3));
    EXPECT_FALSE(g_bEQChanged.load());
}

TEST_F(EntryPoints, CaptureEqualizerIsBuiltLazilyAndFiltersOnlyWithDifference) {
    if (g_EQCapInit) GTEST_SKIP() << "capture equalizer already built earlier in this process";
    setFilterOptions(false, false, false, false, false);
    const int32_t f[12] = {100, 1000, 4000, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const float g[12] = {-6, 3, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const float w[12] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    setCapAfterEQValues(3, f, g, w);
    EXPECT_EQ(g_EQCapNumBands.load(), 3u);
    EXPECT_FALSE(g_EQCapInit);

    Signal empty{0.5f, 0.5f};
    processSamples(empty.data(), 0, 2);  // an empty buffer builds it too
    EXPECT_TRUE(g_EQCapInit);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_EQCapFrequencies[i], f[i]);
        EXPECT_EQ(g_EQCapDBValues[i], g[i]);
        EXPECT_EQ(g_EQCapBandWidths[i], w[i]);
    }

    // Difference off: the buffer is not equalized.
    const Signal x = sig::Noise(8192, 0.3, 17);
    PassThroughModel model(48000, 1.0f);
    EXPECT_EQ(Capture(x), model.Run(x));

    // Difference on: the buffers are equalized. Left a 4 kHz tone, right silent:
    // the difference is the tone, lifted by the 4 kHz band's 6 dB.
    setFilterOptions(false, false, false, false, true);
    const auto tone = sig::Sine(4000.0, 48000, 48000, 0.05);
    const Signal stereo = sig::Interleave(tone, Signal(tone.size(), 0.0f));
    Signal out;
    for (size_t pos = 0; pos + 1024 <= stereo.size(); pos += 1024) {
        const Signal b = Capture(Signal(stereo.begin() + static_cast<long>(pos), stereo.begin() + static_cast<long>(pos) + 1024));
        out.insert(out.end(), b.begin(), b.end());
    }
    for (int ch = 0; ch < 2; ++ch) {
        const auto y = sig::Channel(out, ch, 2);
        const double gainDb = sig::Db(sig::ToneAmplitude(y, 4000.0, 48000, y.size() / 2, y.size()) / 0.05);
        EXPECT_NEAR(gainDb, 6.0, 0.5) << ch;  // band gain; neighbours and the high-pass add < 0.1 dB
    }

    // More than ten bands are cut to ten; the running equalizer keeps its bands.
    setCapAfterEQValues(12, f, g, w);
    EXPECT_EQ(g_EQCapNumBands.load(), 10u);
    EXPECT_TRUE(g_EQCapInit);
}

TEST_F(EntryPoints, LoadTimeChainDeliversFiniteSpeechOnEveryPath) {
    // The shared chain is built during static initialisation, before tables
    // of other files that are initialised at run time; its sub-filters must
    // not depend on them. Checked per path at both rates, after warm-up.
    struct Case { const char* name; bool lumora, aggressive, vextor2, vextor3, anc; };
    const Case cases[] = {
        {"nr_per_channel", true, false, false, false, false},   {"multiband_nr", true, false, true, false, false},
        {"multiband_aggressive", true, true, true, false, false}, {"fft_nr", true, false, false, true, false},
        {"difference_nr", true, false, false, false, true},
    };
    for (int rate : {44100, 48000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " " << rate);
            setProcessingParameters(rate, 2);
            setFilterOptions(c.lumora, c.aggressive, c.vextor2, c.vextor3, c.anc);
            resetProcessingState();
            const auto talk = sig::SpeechLike(rate, rate, 0.3, 4);
            const auto x = sig::TwoMicScene(talk, sig::Noise(rate, 0.02, 5), 3);
            Signal y;
            for (size_t pos = 0; pos + 1024 <= x.size(); pos += 1024) {
                const Signal b = Capture(Signal(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 1024));
                y.insert(y.end(), b.begin(), b.end());
            }
            EXPECT_TRUE(sig::AllFinite(y));
            EXPECT_GT(sig::Rms(y, y.size() / 2), 1e-3);  // speech gets through
        }
    }
}

// Runs without the fixture: the module as loaded, at the chain's initial rate, so
// no rate change re-initialises the sub-filters built during static
// initialisation. (CTest runs each test in a fresh process; in a whole-binary
// run earlier tests may already have re-initialised them.)
TEST(LoadTimeState, SharedChainAt44100DeliversFiniteSpeech) {
    setKernelVersion(13);
    setProcessingParameters(44100, 2);
    setFilterOptions(true, false, false, false, false);  // per-channel noise reducers
    resetProcessingState();
    const auto x = sig::TwoMicScene(sig::SpeechLike(44100, 44100, 0.3, 4), sig::Noise(44100, 0.02, 5), 3);
    Signal y;
    for (size_t pos = 0; pos + 1024 <= x.size(); pos += 1024) {
        const Signal b = Capture(Signal(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 1024));
        y.insert(y.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(sig::AllFinite(y))
        << "the shared chain is constructed at load; a sub-filter whose Init reads a namespace-scope table "
           "of another file initialised at run time (not constant-initialised) gets it before it is set";
    setFilterOptions(true, true, false, false, false);
    resetProcessingState();
}
