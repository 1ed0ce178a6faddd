// Our own host of tavio.so: the output does not depend on the host's block
// sizes or on buffers shared between input and output, instances share no
// state, and port changes (and the latency they imply) apply at the next run.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Lv2Host.h"
#include "common/Signals.h"

namespace {

constexpr int kRate = 48000;
using Planar = std::vector<std::vector<float>>;

Planar Recording(int channels, double seconds, uint32_t seed) {
    const int n = static_cast<int>(seconds * kRate);
    const auto speech = sig::SpeechLike(kRate, n, 0.4, seed);
    Planar p;
    p.push_back(sig::Sum(speech, sig::GaussianNoise(n, 0.004, seed + 1)));
    if (channels == 2) p.push_back(sig::Sum(sig::Scaled(sig::Delayed(speech, 3), 0.8f), sig::GaussianNoise(n, 0.004, seed + 2)));
    return p;
}

// Block sizes from 1 frame to a large quantum, changing from call to call.
std::vector<uint32_t> VaryingSizes(uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint32_t> sizes = {1, 2, 1, 3, 255, 256, 257, 4096, 1, 8192, 64, 511};
    std::uniform_int_distribution<uint32_t> any(1, 1500);
    for (int i = 0; i < 40; ++i) sizes.push_back(any(gen));
    return sizes;
}

struct Setup {
    const char* name;
    const char* plugin;
    std::vector<std::pair<std::string, float>> ports;
};

void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

class Lv2HostTest : public ::testing::TestWithParam<Setup> {
protected:
    lv2test::Library lib_{TAVIO_LV2_SO};
    std::unique_ptr<lv2test::Plugin> Make() {
        auto p = std::make_unique<lv2test::Plugin>(lib_, GetParam().plugin, kRate);
        for (const auto& [symbol, value] : GetParam().ports) p->Set(symbol, value);
        return p;
    }
};

TEST_P(Lv2HostTest, OutputIsIndependentOfBlockSizesAndAliasing) {
    auto reference = Make();
    const Planar in = Recording(static_cast<int>(reference->Channels()), 3.0, 5);
    const Planar expected = reference->Process(in, {tavio::lv2::kBlockFrames});
    ASSERT_GT(reference->Latency(), 0.0f);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "separate buffers");
        auto p = Make();
        EXPECT_EQ(p->Process(in, VaryingSizes(inPlace ? 2 : 1), inPlace), expected);
        EXPECT_EQ(p->Latency(), reference->Latency());
    }
}

TEST_P(Lv2HostTest, TwoInstancesInOneProcessMatchEachAlone) {
    auto probe = Make();
    const int channels = static_cast<int>(probe->Channels());
    const Planar inA = Recording(channels, 2.0, 7), inB = Recording(channels, 2.0, 8);
    const Planar aloneA = Make()->Process(inA, {300});
    // The other instance runs other switches on another input, interleaved call by call.
    auto a = Make();
    lv2test::Plugin b(lib_, GetParam().plugin, kRate);
    b.Set("nr", 1.0f);
    b.Set(channels == 2 && std::string(GetParam().plugin).rfind("capture", 0) == 0 ? "multiband_beamformer" : "nr_aggressive",
          1.0f);
    const Planar aloneB = [&] {
        lv2test::Plugin solo(lib_, GetParam().plugin, kRate);
        solo.Set("nr", 1.0f);
        solo.Set(channels == 2 && std::string(GetParam().plugin).rfind("capture", 0) == 0 ? "multiband_beamformer"
                                                                                         : "nr_aggressive",
                 1.0f);
        return solo.Process(inB, {300});
    }();
    Planar outA(channels), outB(channels);
    const size_t frames = inA[0].size();
    for (size_t at = 0; at < frames; at += 300) {
        const size_t n = std::min<size_t>(300, frames - at);
        Planar sa(channels), sb(channels);
        for (int c = 0; c < channels; ++c) {
            sa[c].assign(inA[c].begin() + static_cast<long>(at), inA[c].begin() + static_cast<long>(at + n));
            sb[c].assign(inB[c].begin() + static_cast<long>(at), inB[c].begin() + static_cast<long>(at + n));
        }
        const Planar ya = a->Process(sa, {static_cast<uint32_t>(n)}), yb = b.Process(sb, {static_cast<uint32_t>(n)});
        for (int c = 0; c < channels; ++c) {
            outA[c].insert(outA[c].end(), ya[c].begin(), ya[c].end());
            outB[c].insert(outB[c].end(), yb[c].begin(), yb[c].end());
        }
    }
    EXPECT_EQ(outA, aloneA);
    EXPECT_EQ(outB, aloneB);
}

const Setup kSetups[] = {
    {"CaptureStereoNR", "capture-stereo", {}},
    {"CaptureStereoFFTBeamformerANC", "capture-stereo", {{"fft_beamformer", 1.0f}, {"anc", 1.0f}, {"mic_gain", 3.0f}}},
    {"CaptureMono", "capture-mono", {{"nr_aggressive", 1.0f}}},
    {"RenderStereoEQ", "render-stereo", {{"nr", 1.0f}, {"eq", 1.0f}, {"eq_125hz", 6.0f}, {"eq_8khz", -9.5f}}},
    {"RenderMono", "render-mono", {{"speaker_gain", 2.0f}, {"eq", 1.0f}, {"eq_1khz", 3.0f}}},
};

INSTANTIATE_TEST_SUITE_P(Plugins, Lv2HostTest, ::testing::ValuesIn(kSetups),
                         [](const auto& i) { return std::string(i.param.name); });

// The latency port follows the switches at the next run, one frame being enough.
TEST(Lv2LatencyTest, FollowsSwitchesAtTheNextRun) {
    lv2test::Library lib(TAVIO_LV2_SO);
    lv2test::Plugin p(lib, "capture-stereo", kRate);
    const Planar frame = {{0.1f}, {0.1f}};
    p.Process(frame, {1});
    const float withNR = p.Latency();
    p.Set("nr", 0.0f);
    p.Process(frame, {1});
    const float without = p.Latency();
    p.Set("multiband_beamformer", 1.0f);
    p.Process(frame, {1});
    const float multiBand = p.Latency();
    // The output queue alone, then the noise reducer or the beamformer added to it.
    EXPECT_EQ(without, static_cast<float>(3200 / 2 + tavio::lv2::kBlockFrames - 1));
    EXPECT_GT(withNR, without);
    EXPECT_GT(multiBand, without);
}

// Formats the capture path does not process pass through untouched, with no latency.
TEST(Lv2LatencyTest, UnsupportedRatePassesThrough) {
    lv2test::Library lib(TAVIO_LV2_SO);
    lv2test::Plugin p(lib, "capture-stereo", 32000);
    const Planar in = {sig::Noise(1000, 0.5, 1), sig::Noise(1000, 0.5, 2)};
    EXPECT_EQ(p.Process(in, {100, 33}), in);
    EXPECT_EQ(p.Latency(), 0.0f);
}

}  // namespace
