// Capture chain: settings hand-over, high-pass, difference, silence bypass,
// block loop, routing and the output queue. Exact checks use configurations
// whose paths copy (noise reduction and beamformers off, or silent blocks);
// routing is observed through properties that hold whatever the paths compute:
// beamformer paths deliver mono in both channels, the others keep channels apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/Lumora2.h"
#include "KVFilters/MultiBandVextor.h"
#include "common/Signals.h"

namespace {

using Signal = std::vector<float>;

tagFILTERINFO Record(int id, int enabled, int mode = 1) {
    tagFILTERINFO r{};
    r.identifier = id;
    r.enabled = enabled;
    r.mode = mode;
    return r;
}

struct Options {
    bool lumora, aggressive, vextor2, vextor3, anc;
};

void Apply(CKVFilters& chain, const Options& o) {
    auto r0 = Record(0, o.lumora, o.aggressive ? 2 : 1);
    auto r1 = Record(1, o.vextor2);
    auto r3 = Record(3, o.vextor3);
    auto r4 = Record(4, o.anc);
    chain.SetFilterOptions(&r0);
    chain.SetFilterOptions(&r1);
    chain.SetFilterOptions(&r3);
    chain.SetFilterOptions(&r4);
}

constexpr Options kAllOff{false, false, false, false, false};

// Per-channel reference high-pass over an interleaved signal, continuing state.
struct RefHighPass {
    explicit RefHighPass(int rate) : a(rate), b(rate) {}
    Signal Run(const Signal& x, int channels) {
        Signal y(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            y[i] = (channels == 1 || i % 2 == 0) ? a.Process(x[i]) : b.Process(x[i]);
        return y;
    }
    CHighPass a, b;
};

Signal Loud(int samples, uint32_t seed) { return sig::Noise(samples, 8000.0, seed); }

// Two channels that differ, within [-0.4, 0.4]: digital silence on the 16-bit
// scale, before and after the high-pass.
Signal QuietStereo(int frames) {
    return sig::Interleave(sig::Sine(300.0, 48000, frames, 0.2), sig::Sine(700.0, 48000, frames, 0.2, 1.0));
}

Signal Process(CKVFilters& chain, Signal x, int* delivered = nullptr) {
    const int r = chain.ProcessData(x.data(), x.data(), static_cast<int>(x.size()));
    if (delivered) *delivered = r;
    x.resize(static_cast<size_t>(r > 0 ? r : 0));
    return x;
}

bool FramesMono(const Signal& y, size_t begin, size_t end) {
    for (size_t i = begin; i + 1 < end; i += 2)
        if (y[i] != y[i + 1]) return false;
    return true;
}

size_t MonoFrames(const Signal& y) {
    size_t mono = 0;
    for (size_t i = 0; i + 1 < y.size(); i += 2) mono += y[i] == y[i + 1];
    return mono;
}

}  // namespace

TEST(CaptureChain, TenThousandSamplesRunAsThreeBlocks) {
    // Silent everywhere except one loud sample in the first and one in the last
    // frame of the second block: only samples 4096..8191 may reach the
    // beamformer (mono); blocks one and three are copied (channels apart).
    CKVFilters chain;
    chain.SetAudioProperties(48000, 2, 32);  // default path: multi-band beamformer
    Signal x = QuietStereo(5000);
    x[4096] = 150.0f;  // channel 0, first frame of block two
    x[8191] = 150.0f;  // channel 1, last frame; its high-pass tail stays within +-1
    RefHighPass ref(48000);
    const Signal hp = ref.Run(x, 2);

    int r = 0;
    const Signal y = Process(chain, x, &r);
    ASSERT_GE(r, 4096 + 1808);
    ASSERT_EQ((r - 4096 - 1808) % 2, 0);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(y[static_cast<size_t>(i)], hp[static_cast<size_t>(i)]) << i;
    for (int i = 0; i < 1808; ++i)
        ASSERT_EQ(y[static_cast<size_t>(r - 1808 + i)], hp[static_cast<size_t>(8192 + i)]) << i;
    EXPECT_TRUE(FramesMono(y, 4096, static_cast<size_t>(r - 1808)));
    EXPECT_FALSE(FramesMono(y, 0, 4096));
}

struct DelayCase {
    const char* name;
    int rate, channels;
    bool reset;
};
std::ostream& operator<<(std::ostream& os, const DelayCase& c) { return os << c.name; }

class ChainDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ChainDelay, PassThroughIsHighPassedInputDelayedByQueuePrime) {
    const DelayCase& c = GetParam();
    CKVFilters chain;
    chain.SetAudioProperties(c.rate, c.channels, 32);
    Apply(chain, kAllOff);
    if (c.reset) chain.ShutdownFilters(1);

    const Signal x = Loud(12000, 3);
    RefHighPass ref(c.rate);
    const Signal want = sig::Delayed(ref.Run(x, c.channels), c.reset ? 3200 : 0);  // exact: copies only
    Signal got;
    const int sizes[] = {254, 1024, 64, 4096 + 512};  // awkward and multi-block sizes
    for (int pos = 0, k = 0; pos < 12000; ++k) {
        const int take = std::min(sizes[k % 4], 12000 - pos);
        int r = 0;
        const Signal block = Process(chain, Signal(x.begin() + pos, x.begin() + pos + take), &r);
        ASSERT_EQ(r, take);
        got.insert(got.end(), block.begin(), block.end());
        pos += take;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(chain.fifo->count, c.reset ? 3200 : 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChainDelay, ::testing::Values(
    DelayCase{"stereo48k_after_reset", 48000, 2, true},
    DelayCase{"stereo44k_after_reset", 44100, 2, true},
    DelayCase{"mono16k_after_reset", 16000, 1, true},
    DelayCase{"stereo48k_new_chain", 48000, 2, false},
    DelayCase{"mono44k_new_chain", 44100, 1, false}),
    [](const auto& i) { return std::string(i.param.name); });

// One row per routing row of the two-channel table, plus the mono stream.
struct RouteCase {
    const char* name;
    int channels;
    Options options;
    bool mono;       // beamformer path: the same sample in both channels
    bool copyOnly;   // nothing beyond high-pass: output equals the high-passed input
};
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

const RouteCase kRoutes[] = {
    {"fft_then_nr", 2, {true, false, true, true, false}, true, false},
    {"fft_alone", 2, {false, false, false, true, false}, true, false},
    {"multiband_then_nr_aggressive", 2, {true, true, true, false, false}, true, false},
    {"multiband_builtin_nr", 2, {true, false, true, false, false}, true, false},
    {"multiband_alone", 2, {false, false, true, false, false}, true, false},
    {"nr_per_channel", 2, {true, false, false, false, false}, false, false},
    {"nothing", 2, {false, false, false, false, false}, false, true},
    {"mono_nr", 1, {true, false, true, true, false}, false, false},
    {"mono_beamformer_flags_ignored", 1, {false, false, true, true, false}, false, true},
};

class ChainRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ChainRouting, SilentBlocksBypassEveryFilter) {
    const RouteCase& c = GetParam();
    CKVFilters chain;
    chain.SetAudioProperties(48000, c.channels, 32);  // rate change: FFT beamformer ready
    Apply(chain, c.options);
    const Signal x = c.channels == 2 ? QuietStereo(2048) : sig::Sine(300.0, 48000, 4096, 0.5);
    RefHighPass ref(48000);
    for (int rep = 0; rep < 3; ++rep) {  // also after the filters ran once on nothing
        SCOPED_TRACE(rep);
        const Signal want = ref.Run(x, c.channels);
        const Signal got = Process(chain, x);
        ASSERT_EQ(got.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
    EXPECT_EQ(chain.vextor3Ready, 1);
}

TEST_P(ChainRouting, LoudBlocksTakeTheSelectedPath) {
    const RouteCase& c = GetParam();
    CKVFilters chain;
    chain.SetAudioProperties(48000, c.channels, 32);
    Apply(chain, c.options);
    chain.ShutdownFilters(1);  // queue primed: every call delivers its full count
    const Signal x = Loud(4096 * 6, 11);
    RefHighPass ref(48000);
    const Signal want = sig::Delayed(ref.Run(x, c.channels), 3200);
    Signal got;
    for (size_t pos = 0; pos < x.size(); pos += 1024) {
        int r = 0;
        const Signal y = Process(chain, Signal(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos) + 1024), &r);
        ASSERT_EQ(r, 1024);
        got.insert(got.end(), y.begin(), y.end());
    }
    const size_t tail = 3200 + 4096;  // past the primed zeros and any path latency
    if (c.channels == 2) {
        if (c.mono) {
            EXPECT_TRUE(FramesMono(got, 0, got.size()));
        } else {
            // Channels kept apart: independent noise in each channel stays distinct.
            EXPECT_LT(MonoFrames(Signal(got.begin() + static_cast<long>(tail), got.end())), 10u);
        }
    }
    if (c.copyOnly) {
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    } else {
        EXPECT_GT(sig::Rms(got, tail), 1.0);  // something was delivered
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ChainRouting, ::testing::ValuesIn(kRoutes),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CaptureChain, QueuePaysShortfallsAndNeverGrows) {
    // Odd counts leave one sample short on the beamformer paths; whatever a
    // path delivers, the chain returns fewer than n only once the queue is empty.
    for (const RouteCase& c : kRoutes) {
        SCOPED_TRACE(c.name);
        CKVFilters chain;
        chain.SetAudioProperties(48000, c.channels, 32);
        Apply(chain, c.options);
        chain.ShutdownFilters(1);
        int prev = 3200;
        for (int k = 0; k < 40; ++k) {
            const int n = 255 + 2 * (k % 3) * c.channels;
            int r = 0;
            Process(chain, Loud(n, 100u + static_cast<uint32_t>(k)), &r);
            ASSERT_LE(chain.fifo->count, prev);
            ASSERT_LE(r, n);
            if (r < n) {
                ASSERT_EQ(chain.fifo->count, 0);
            }
            prev = chain.fifo->count;
        }
    }
}

TEST(CaptureChain, DifferenceReplacesBothChannelsBeforeAnyPath) {
    struct Case { const char* name; int channels; Options options; };
    const Case cases[] = {
        {"stereo_pass_through", 2, {false, false, false, false, true}},
        {"mono_flag_has_no_effect", 1, {false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKVFilters chain;
        chain.SetAudioProperties(44100, c.channels, 32);
        Apply(chain, c.options);
        Signal x = Loud(2000, 21);
        x[0] = 3.0f;
        x[1] = 1.0f;
        RefHighPass ref(44100);
        Signal want = ref.Run(x, c.channels);
        if (c.channels == 2) {
            for (size_t i = 0; i < want.size(); i += 2) want[i] = want[i + 1] = want[i] - want[i + 1];
        }
        const Signal got = Process(chain, x);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
    // (3, 1) on a fresh high-pass: 0.995 * (3, 1), difference 0.995 * 2.
    CKVFilters chain;
    chain.SetAudioProperties(48000, 2, 32);
    Apply(chain, {false, false, false, false, true});
    Signal frame{3.0f, 1.0f};
    ASSERT_EQ(chain.ProcessData(frame.data(), frame.data(), 2), 2);
    EXPECT_FLOAT_EQ(frame[0], 1.99f);
    EXPECT_EQ(frame[0], frame[1]);
}

TEST(CaptureChain, SettingsApplyAtTheNextProcessData) {
    CKVFilters chain;
    chain.SetAudioProperties(48000, 2, 32);
    Apply(chain, kAllOff);
    const Signal a = Loud(1000, 31), b = Loud(1000, 32);
    RefHighPass ref48(48000);
    ASSERT_EQ(Process(chain, a), ref48.Run(a, 2));

    // Requested only: nothing applied until the next call.
    chain.SetAudioProperties(16000, 2, 32);
    auto anc = Record(4, 1);
    chain.SetFilterOptions(&anc);
    EXPECT_EQ(chain.ancOn, 0);
    EXPECT_EQ(chain.sampleRate, 48000);
    EXPECT_EQ(chain.hp0.c0, 0.995f);

    // The next call starts with fresh 16000 Hz high-pass filters and the difference.
    RefHighPass ref16(16000);
    Signal want = ref16.Run(b, 2);
    for (size_t i = 0; i < want.size(); i += 2) want[i] = want[i + 1] = want[i] - want[i + 1];
    EXPECT_EQ(Process(chain, b), want);
    EXPECT_EQ(chain.ancOn, 1);
    EXPECT_EQ(chain.sampleRate, 16000);
}

TEST(CaptureChain, UnknownIdentifiersAndUnsupportedFormatsAreIgnored) {
    CKVFilters chain;
    for (int id : {2, 7, -1}) {
        SCOPED_TRACE(id);
        auto r = Record(id, 0, 2);
        chain.SetFilterOptions(&r);
        EXPECT_EQ(chain.lumoraOnReq, 1);
        EXPECT_EQ(chain.lumoraAggrReq, 0);
        EXPECT_EQ(chain.vextor2OnReq, 1);
        EXPECT_EQ(chain.vextor3OnReq, 0);
        EXPECT_EQ(chain.ancOnReq, 0);
    }

    struct Format { int rate, channels, bits; bool accepted; };
    const Format formats[] = {
        {96000, 2, 32, false}, {48000, 6, 32, false}, {48001, 2, 32, false}, {3999, 1, 16, false},
        {44100, 0, 32, false}, {44100, 2, 24, false}, {4000, 1, 16, true},   {48000, 4, 32, true},
        {22050, 1, 32, true},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(testing::Message() << f.rate << "/" << f.channels << "/" << f.bits);
        CKVFilters c;
        c.SetAudioProperties(f.rate, f.channels, f.bits);
        EXPECT_EQ(c.sampleRateReq, f.accepted ? f.rate : 44100);
        EXPECT_EQ(c.channelsReq, f.accepted ? f.channels : 2);
    }

    // An ignored format leaves the running stream alone.
    CKVFilters running;
    running.SetAudioProperties(16000, 1, 32);
    Apply(running, kAllOff);
    const Signal x = Loud(600, 41);
    RefHighPass ref(16000);
    const Signal want = ref.Run(x, 1);
    ASSERT_EQ(Process(running, Signal(x.begin(), x.begin() + 300)), Signal(want.begin(), want.begin() + 300));
    running.SetAudioProperties(96000, 2, 32);
    EXPECT_EQ(Process(running, Signal(x.begin() + 300, x.end())), Signal(want.begin() + 300, want.end()));
}

TEST(CaptureChain, FftBeamformerNeedsAnInitialisationByTheChain) {
    // vextor2 and noise reduction off, FFT beamformer requested, stream at 44100.
    CKVFilters chain;
    Apply(chain, {false, false, false, true, false});
    const Signal x = Loud(4096, 51);
    const Signal first = Process(chain, x);
    EXPECT_EQ(chain.vextor3Ready, 0);
    EXPECT_LT(MonoFrames(first), 10u);  // copied: the beamformer did not run

    chain.ShutdownFilters(1);
    const Signal second = Process(chain, x);
    EXPECT_EQ(chain.vextor3Ready, 1);
    EXPECT_TRUE(FramesMono(second, 0, second.size()));

    // A rate change initialises it too; 44100 streams run it at 48000.
    CKVFilters other;
    other.SetAudioProperties(48000, 2, 32);
    Process(other, Signal(64, 0.0f));
    EXPECT_EQ(other.vextor3Ready, 1);
    other.SetAudioProperties(44100, 2, 32);
    Process(other, Signal(64, 0.0f));
    EXPECT_EQ(other.vextor3Ready, 1);
}

TEST(CaptureChain, ShutdownPrimesTheQueueAndDefersReinitialisation) {
    CKVFilters chain;
    EXPECT_EQ(chain.fifo->capacity, 3208);
    EXPECT_EQ(chain.fifo->count, 0);
    chain.ShutdownFilters(0);
    EXPECT_EQ(chain.reinitPending, 1);
    EXPECT_EQ(chain.fifo->count, 0);  // not immediate: nothing done yet
    chain.ShutdownFilters(1);
    EXPECT_EQ(chain.fifo->count, 3200);
    Signal empty;
    EXPECT_EQ(chain.ProcessData(empty.data(), empty.data(), 0), 0);
    EXPECT_EQ(chain.reinitPending, 0);
    EXPECT_EQ(chain.fifo->count, 3200);
}

TEST(CaptureChain, GetFilterOptionsReportsRequestedValues) {
    CKVFilters chain;
    auto v2 = Record(1, 0);
    chain.SetFilterOptions(&v2);
    tagFILTERINFO r = Record(0, 9, 9);
    chain.GetFilterOptions(&r, 0);
    EXPECT_EQ(r.available, 1);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_EQ(r.mode, 0);

    r = Record(1, 9);
    r.available = 1;
    chain.GetFilterOptions(&r, 0);  // one channel offered: not available
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.available, 0);
    r.available = 1;
    chain.GetFilterOptions(&r, 1);  // keepAvailable keeps a set flag
    EXPECT_EQ(r.available, 1);
    chain.SetMaxChannels(2);
    r = Record(3, 9);
    chain.GetFilterOptions(&r, 0);
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.available, 1);
}

TEST(CaptureChain, NewChainHighPassesAtItsStreamRate) {
    // No setting changes: the default path runs with the 44100 Hz coefficient.
    CKVFilters chain;
    EXPECT_EQ(chain.hp0.c0, 0.995f);
    EXPECT_EQ(chain.hp1.c0, 0.995f);
    const Signal x = QuietStereo(2048);
    RefHighPass ref(44100);
    EXPECT_EQ(Process(chain, x), ref.Run(x, 2));
}

TEST(CaptureChain, RateChangeReinitialisesEverySubFilterAtTheNextCall) {
    // "reset" is the usual start of a stream: format, reset, then buffers. The
    // per-channel reducers follow that rate too, not only a change without reset.
    struct Case { const char* name; int from, to; bool reset; float c; };
    const Case cases[] = {
        {"44k_to_48k", 44100, 48000, false, 0.995f},
        {"44k_to_48k_after_reset", 44100, 48000, true, 0.995f},
        {"48k_to_16k", 48000, 16000, false, 0.99f},
        {"48k_to_16k_after_reset", 48000, 16000, true, 0.99f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKVFilters chain;
        chain.SetAudioProperties(c.from, 2, 32);
        Process(chain, Loud(512, 60));
        chain.SetAudioProperties(c.to, 2, 32);
        if (c.reset) chain.ShutdownFilters(1);
        EXPECT_EQ(chain.sampleRate, c.from);  // requested only
        Process(chain, Loud(512, 61));
        EXPECT_EQ(chain.sampleRate, c.to);
        EXPECT_EQ(chain.multiBand->rate, c.to);
        EXPECT_EQ(chain.lumora->sampleRate, c.to);
        EXPECT_EQ(chain.lumoraLeft->sampleRate, c.to);
        EXPECT_EQ(chain.lumoraRight->sampleRate, c.to);
        EXPECT_EQ(chain.hp0.c0, c.c);
        EXPECT_EQ(chain.hp1.c0, c.c);
        if (c.to == 48000) {
            EXPECT_EQ(chain.vextor3Ready, 1);
        }
    }
}

TEST(CaptureChain, AggressiveModeMovesNoiseReductionOutOfTheMultiBandBeamformer) {
    CKVFilters chain;
    struct Step { int enabled, mode, wantBuiltIn; };
    const Step steps[] = {{1, 2, 0}, {1, 1, 1}, {1, 7, 1}, {0, 1, 0}, {1, 1, 1}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.enabled << "/" << s.mode);
        auto r = Record(0, s.enabled, s.mode);
        chain.SetFilterOptions(&r);
        Process(chain, Loud(256, 70));
        EXPECT_EQ(chain.lumoraAggr, s.mode == 2 ? 1 : 0);
        EXPECT_EQ(chain.multiBand->lumora, s.wantBuiltIn);
    }
}

TEST(CaptureChain, OddCountOnTwoChannelsStaysInsideTheBlock) {
    // A lone trailing sample has no partner: it is left as it came rather than
    // read or paired past the end (the sanitizer build checks the bounds).
    for (const Options& o : {kAllOff, Options{false, false, false, false, true}, Options{true, false, true, false, false}}) {
        CKVFilters chain;
        chain.SetAudioProperties(48000, 2, 32);
        Apply(chain, o);
        std::vector<float> x{0.5f, -0.25f, 0.125f, 0.75f, 0.3f};
        RefHighPass ref(48000);
        Signal want = ref.Run(Signal(x.begin(), x.begin() + 4), 2);
        if (o.anc) {
            for (size_t i = 0; i < 4; i += 2) want[i] = want[i + 1] = want[i] - want[i + 1];
        }
        want.push_back(0.3f);
        EXPECT_EQ(chain.ProcessData(x.data(), x.data(), 5), 5);
        EXPECT_EQ(x, want);
    }
}
