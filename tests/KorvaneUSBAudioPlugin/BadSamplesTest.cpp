// One bad sample (NaN, an infinity, a finite value far above any audio) in one
// buffer must leave every capture path and render setting working: the output
// is finite again within 0.1 s and, on the next stretch of signal, as loud as in
// a run without the bad sample.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "KVFilters/Filter_Lumora.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/Lumora2.h"
#include "KorvaneUSBAudioPlugin/ProcessFloatSamples.h"
#include "ModuleState.h"
#include "common/CaptureRows.h"
#include "common/Signals.h"

namespace {

using Signal = std::vector<float>;
using Entry = void (*)(float*, uint32_t, uint32_t);

constexpr uint32_t kFrames = 512;
constexpr float kRock[10] = {4.5f, 3.5f, 3.0f, 1.3f, -1.0f, -1.5f, 0.5f, 2.0f, 3.2f, 3.5f};

struct BadValue {
    const char* name;
    float value;
};
const BadValue kBadValues[] = {
    {"nan", std::numeric_limits<float>::quiet_NaN()},
    {"inf", std::numeric_limits<float>::infinity()},
    {"minus_inf", -std::numeric_limits<float>::infinity()},
    {"3e38", 3e38f},
};

// 1 s of speech over noise, 2 s of quiet noise (not digital silence on the
// 16-bit scale), then the same second of speech again. Interleaved.
struct Stream {
    Stream(int rateArg, int channelsArg) : rate(rateArg), channels(channelsArg) {
        const auto scene = [&](int frames, double talk, double noise, uint32_t seed) {
            const Signal t = sig::SpeechLike(rate, frames, talk, seed);
            const Signal n0 = sig::GaussianNoise(frames, noise, seed + 1);
            if (channels == 1) return sig::Sum(t, n0);
            return sig::TwoMicScene(sig::Sum(t, n0), sig::GaussianNoise(frames, noise, seed + 2), 3);
        };
        const Signal speech = scene(rate, 0.3, 0.03, 7);
        const Signal quiet = scene(2 * rate, 0.0, 0.001, 17);
        input = speech;
        input.insert(input.end(), quiet.begin(), quiet.end());
        badAt = input.size() + static_cast<size_t>(channels) * 100;  // a little into the quiet stretch
        input.insert(input.end(), speech.begin(), speech.end());
    }
    size_t Frame(double seconds) const { return static_cast<size_t>(seconds * rate) * static_cast<size_t>(channels); }

    int rate, channels;
    Signal input;
    size_t badAt = 0;
};

Signal RunStream(Entry entry, const Stream& s, const BadValue* bad) {
    Signal x = s.input;
    if (bad != nullptr) x[s.badAt] = bad->value;
    const size_t step = kFrames * static_cast<size_t>(s.channels);
    for (size_t pos = 0; pos + step <= x.size(); pos += step)
        entry(x.data() + pos, kFrames, static_cast<uint32_t>(s.channels));
    return x;
}

// First index at or after `from` from which every sample is finite.
size_t FiniteFrom(const Signal& y, size_t from) {
    size_t last = from;
    for (size_t i = from; i < y.size(); ++i)
        if (!std::isfinite(y[i])) last = i + 1;
    return last;
}

void ExpectRecovers(Entry entry, const Stream& s, const std::function<void()>& fresh) {
    fresh();
    const Signal reference = RunStream(entry, s, nullptr);
    ASSERT_TRUE(sig::AllFinite(reference));
    // The level of the second speech stretch, past the first quarter second.
    const size_t from = s.Frame(3.25);
    const double want = sig::Db(sig::Rms(reference, from));
    ASSERT_GT(want, -40.0);
    for (const BadValue& bad : kBadValues) {
        SCOPED_TRACE(bad.name);
        fresh();
        const Signal y = RunStream(entry, s, &bad);
        const size_t badFrame = s.badAt - s.badAt % static_cast<size_t>(s.channels);
        EXPECT_LE(FiniteFrom(y, badFrame), badFrame + s.Frame(0.1));
        EXPECT_NEAR(sig::Db(sig::Rms(y, from)), want, 3.0);
    }
}

class BadSamples : public ::testing::Test {
protected:
    void SetUp() override { RestoreModuleState(); }
    void TearDown() override { RestoreModuleState(); }
};

// A rate change rebuilds what a reset keeps, so every run starts from the same state.
void FreshFormat(int rate, int channels) {
    setProcessingParameters(rate == 48000 ? 44100 : 48000, channels);
    g_Filters.ProcessData(nullptr, nullptr, 0);
    float silence[2 * 64] = {};
    processSamplesRender(silence, 64, static_cast<uint32_t>(channels));
    setProcessingParameters(rate, channels);
    resetProcessingState();
}

}  // namespace

TEST_F(BadSamples, EveryCapturePathRecovers) {
    for (const CaptureRow& row : kCaptureRows) {
        for (int rate : {44100, 48000}) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(rate));
            const Stream s(rate, row.channels);
            ExpectRecovers(processSamples, s, [&] {
                setFilterOptions(row.lumora, row.aggressive, row.vextor2, row.vextor3, row.anc);
                FreshFormat(rate, row.channels);
            });
        }
    }
}

TEST_F(BadSamples, EveryRenderSettingRecovers) {
    struct Row {
        const char* name;
        bool lumora, aggressive, eq;
    };
    const Row rows[] = {
        {"plain", false, false, false},       {"nr", true, false, false}, {"nr_aggressive", true, true, false},
        {"eq", false, false, true},           {"nr_eq", true, false, true},
    };
    for (const Row& row : rows) {
        for (int rate : {44100, 48000}) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(rate));
            const Stream s(rate, 2);
            ExpectRecovers(processSamplesRender, s, [&] {
                setFilterRenOptions(row.lumora, row.aggressive);
                setEQEnabled(row.eq);
                FreshFormat(rate, 2);
                setEQValues(kRock);  // after the rebuild, which starts every band at 0 dB
            });
        }
    }
}

// Behind the entry points' bounds: a chain fed a NaN block restarts its
// filters at once (the output stays finite and keeps its level); a chain whose
// noise reducer holds NaN gives silence instead of NaN, and the next reset
// rebuilds it to the level of an unpoisoned run.
TEST_F(BadSamples, ChainsPoisonedPastTheBoundsRecoverOrFallSilentUntilTheNextReset) {
    using Poison = std::function<void(Signal&)>;
    struct Row {
        const char* name;
        Entry entry;
        std::function<void()> set;
        Poison poison;
        bool needsReset;
    };
    const auto chain = [](Signal& x) { g_Filters.ProcessData(x.data(), x.data(), static_cast<int>(x.size())); };
    const auto render = [](Signal& x) { g_FiltersRender.ProcessData(x.data(), x.data(), static_cast<int>(x.size())); };
    const auto reducer = [](CLumora2& r) {
        return [&r](Signal& x) { r.FilterStream(x.data(), static_cast<int>(x.size()), x.data(), static_cast<int>(x.size())); };
    };
    const auto fftNr = [] { setFilterOptions(true, false, false, true, false); };
    const auto fftAlone = [] { setFilterOptions(false, false, false, true, false); };
    const auto nrPair = [] { setFilterOptions(true, false, false, false, false); };
    const auto multiBand = [] { setFilterOptions(true, true, true, false, false); };
    const auto renderNr = [] { setFilterRenOptions(true, false); };
    const Row rows[] = {
        {"chain_fft_then_nr", processSamples, fftNr, chain, false},
        {"chain_fft_alone", processSamples, fftAlone, chain, false},
        {"chain_nr_per_channel", processSamples, nrPair, chain, false},
        {"chain_multiband", processSamples, multiBand, chain, false},
        {"render_filter", processSamplesRender, renderNr, render, false},
        {"nr_after_fft", processSamples, fftNr, reducer(*g_Filters.lumora), true},
        {"nr_left", processSamples, nrPair, reducer(*g_Filters.lumoraLeft), true},
        {"render_nr_left", processSamplesRender, renderNr, reducer(*g_FiltersRender.lumoraLeft), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Stream s(48000, 2);
        const auto fresh = [&] {
            row.set();
            FreshFormat(48000, 2);
        };
        fresh();
        const Signal reference = RunStream(row.entry, s, nullptr);
        const double want = sig::Db(sig::Rms(reference, s.Frame(3.25)));
        fresh();
        RunStream(row.entry, s, nullptr);  // the path settled on signal first
        Signal nan(2 * 1024, std::numeric_limits<float>::quiet_NaN());
        row.poison(nan);
        const Signal y = RunStream(row.entry, s, nullptr);
        EXPECT_TRUE(sig::AllFinite(y));
        if (!row.needsReset) {
            EXPECT_FALSE(g_captureFaulted.load() || g_renderFaulted.load());
            EXPECT_NEAR(sig::Db(sig::Rms(y, s.Frame(3.25))), want, 3.0);
            continue;
        }
        EXPECT_TRUE(g_captureFaulted.load() || g_renderFaulted.load());  // NaN came out as silence
        resetProcessingState();                        // the next stop/start or reset hook
        EXPECT_FALSE(g_captureFaulted.load() || g_renderFaulted.load());
        const Signal again = RunStream(row.entry, s, nullptr);
        ASSERT_TRUE(sig::AllFinite(again));
        EXPECT_FALSE(g_captureFaulted.load() || g_renderFaulted.load()) << "faulted again";
        EXPECT_NEAR(sig::Db(sig::Rms(again, s.Frame(3.25))), want, 3.0);
    }
}
