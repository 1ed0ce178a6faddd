// Capture chain routing against a reference built from the same sub-filters:
// each routing row's output must equal the high-passed blocks run through the
// path the table names (and only that path), mono results copied to both
// channels, the whole stream delayed by the 3200 primed samples of the queue.
// The reference objects get the calls the chain makes on them: construction
// for 44100 Hz, the shutdown (rate 0), then the 48000 Hz re-initialisation.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/HighPass.h"
#include "KVFilters/Lumora2.h"
#include "KVFilters/MultiBandVextor.h"
#include "KVFilters/Vextor3.h"
#include "common/Signals.h"

namespace {

using Signal = std::vector<float>;
constexpr int kRate = 48000;
constexpr int kCall = 1024;  // samples per ProcessData call: one block each

enum class Path { FftThenNr, FftAlone, MultiBandThenNr, MultiBandBuiltInNr, MultiBandAlone, NrPerChannel };

struct RouteCase {
    const char* name;
    bool lumora, aggressive, vextor2, vextor3;
    Path path;
};
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

// The sub-filters of one path, initialised as the chain initialises its own.
struct Reference {
    explicit Reference(const RouteCase& c) : hp0(kRate), hp1(kRate) {
        fft->preFilter = 0;
        fft->Init(0);
        fft->Init(kRate);
        multiBand->Init(44100, 0);
        multiBand->EnableLumora(1);
        multiBand->Init(0, 0);
        multiBand->Init(kRate, 0);
        multiBand->EnableLumora(c.aggressive ? 0 : c.lumora);
        for (CLumora2* nr : {mono.get(), left.get(), right.get()}) {
            nr->Init(44100, 0, 0);
            nr->EnableLumora(1, 0);
        }
        left->SetInterleave(0, 2);
        right->SetInterleave(1, 2);
        mono->Init(0, 0, 0);
        for (CLumora2* nr : {mono.get(), left.get(), right.get()}) {
            nr->Init(kRate, 0, 0);
            nr->EnableLumora(c.lumora, c.aggressive);
        }
    }

    // One block of loud stereo input; appends what the path produces.
    void Run(const RouteCase& c, Signal block, Signal& produced) {
        for (size_t i = 0; i < block.size(); i += 2) {
            block[i] = hp0.Process(block[i]);
            block[i + 1] = hp1.Process(block[i + 1]);
        }
        const int b = static_cast<int>(block.size());
        Signal a(static_cast<size_t>(b)), w(static_cast<size_t>(b));
        int m = 0;
        const float* source = a.data();
        switch (c.path) {
        case Path::FftThenNr:
            m = fft->FilterStream(block.data(), b, a.data(), b / 2);
            m = mono->FilterStream(a.data(), m, w.data(), m);
            source = w.data();
            break;
        case Path::FftAlone:
            m = fft->FilterStream(block.data(), b, a.data(), b / 2);
            break;
        case Path::MultiBandThenNr:
            m = multiBand->FilterStream(block.data(), b, w.data(), b / 2);
            m = mono->FilterStream(w.data(), m, a.data(), m);
            break;
        case Path::MultiBandBuiltInNr:
        case Path::MultiBandAlone:
            m = multiBand->FilterStream(block.data(), b, a.data(), b / 2);
            break;
        case Path::NrPerChannel:
            left->FilterStream(block.data(), b, a.data(), b);
            m = right->FilterStream(block.data(), b, a.data(), b);
            produced.insert(produced.end(), a.begin(), a.begin() + m);
            return;
        }
        for (int i = 0; i < m; ++i) {
            produced.push_back(source[i]);
            produced.push_back(source[i]);
        }
    }

    CHighPass hp0, hp1;
    std::unique_ptr<CVextor3> fft = std::make_unique<CVextor3>(44100);
    std::unique_ptr<CMultiBandVextor> multiBand = std::make_unique<CMultiBandVextor>();
    std::unique_ptr<CLumora2> mono = std::make_unique<CLumora2>(), left = std::make_unique<CLumora2>(),
                              right = std::make_unique<CLumora2>();
};

class CaptureRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(CaptureRouting, OutputIsTheNamedPathDelayedByTheQueue) {
    const RouteCase& c = GetParam();
    CKVFilters chain;
    chain.SetAudioProperties(kRate, 2, 32);
    tagFILTERINFO rec{};
    rec.identifier = 0, rec.enabled = c.lumora, rec.mode = c.aggressive ? 2 : 1;
    chain.SetFilterOptions(&rec);
    rec.identifier = 1, rec.enabled = c.vextor2;
    chain.SetFilterOptions(&rec);
    rec.identifier = 3, rec.enabled = c.vextor3;
    chain.SetFilterOptions(&rec);
    chain.ShutdownFilters(1);

    // A talker on the look axis and noise off axis, loud on the 16-bit scale.
    const int frames = kCall / 2 * 188;  // about 2 s, whole calls
    const Signal x = sig::TwoMicScene(sig::SpeechLike(kRate, frames, 9000.0, 21), sig::GaussianNoise(frames, 1500.0, 22), 3);
    Reference ref(c);
    Signal produced, got;
    for (size_t pos = 0; pos < x.size(); pos += kCall) {
        Signal block(x.begin() + static_cast<long>(pos), x.begin() + static_cast<long>(pos + kCall));
        ref.Run(c, block, produced);
        const int r = chain.ProcessData(block.data(), block.data(), kCall);
        ASSERT_EQ(r, kCall);
        got.insert(got.end(), block.begin(), block.end());
    }
    ASSERT_GT(chain.fifo->count, 0);  // the queue never ran dry: output = primed zeros, then the path
    Signal want(3200, 0.0f);
    want.insert(want.end(), produced.begin(), produced.end());
    ASSERT_GE(want.size(), got.size());
    size_t mismatches = 0, first = got.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            if (mismatches++ == 0) first = i;
        }
    EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << got[first] << " vs " << want[first];
    EXPECT_GT(sig::Rms(got, got.size() / 2), 100.0);  // the path delivered real signal
}

INSTANTIATE_TEST_SUITE_P(Rows, CaptureRouting, ::testing::Values(
    RouteCase{"fft_then_nr", true, false, true, true, Path::FftThenNr},
    RouteCase{"fft_then_nr_aggressive", true, true, false, true, Path::FftThenNr},
    RouteCase{"fft_alone", false, false, true, true, Path::FftAlone},
    RouteCase{"multiband_then_nr_aggressive", true, true, true, false, Path::MultiBandThenNr},
    RouteCase{"multiband_builtin_nr", true, false, true, false, Path::MultiBandBuiltInNr},
    RouteCase{"multiband_alone", false, false, true, false, Path::MultiBandAlone},
    RouteCase{"nr_per_channel", true, false, false, false, Path::NrPerChannel},
    RouteCase{"nr_per_channel_aggressive", true, true, false, false, Path::NrPerChannel}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
