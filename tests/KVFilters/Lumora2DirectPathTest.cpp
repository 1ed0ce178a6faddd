// Noise reducer: frames handed straight from the splitter to the recombiner
// give, bit for bit, the output, the returned counts and the published gate
// variables of the round trip through the band FIFOs, over block sizes and
// capacities that vary from call to call, gate switches between calls and
// rounds that fill the band FIFOs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Lumora2.h"
#include "common/Signals.h"

namespace {

struct Mode {
    int on, aggressive;
};

struct PathCase {
    const char* name;
    int rate, channels, withVariables, bands;
    Mode first, then;  // gate switch before the first call and half-way
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

// One object per channel on shared blocks, as the capture chain drives them.
struct Pair {
    Pair(const PathCase& c, int direct) {
        for (int ch = 0; ch < c.channels; ++ch) {
            objs.push_back(std::make_unique<CLumora2>());
            CLumora2& o = *objs.back();
            o.Init(c.rate, c.withVariables, c.bands);
            o.EnableLumora(c.first.on, c.first.aggressive);
            if (c.channels > 1) o.SetInterleave(ch, c.channels);
            o.directPath = direct;
        }
    }
    std::vector<std::unique_ptr<CLumora2>> objs;
};

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

// Index of the first of n samples whose bits differ, or -1.
long FirstDifference(const float* a, const float* b, long n) {
    for (long i = 0; i < n; ++i)
        if (Bits(a[i]) != Bits(b[i])) return i;
    return -1;
}

const PathCase kCases[] = {
    // Decimated 32-band bank, one and two channels.
    {"48k_mono_normal", 48000, 1, 0, 0, {1, 0}, {1, 0}},
    {"48k_stereo_aggressive_then_off", 48000, 2, 0, 0, {1, 1}, {0, 0}},
    {"48k_stereo_off_then_aggressive_vars", 48000, 2, 1, 0, {0, 0}, {1, 1}},
    {"44k1_stereo_normal_then_aggressive", 44100, 2, 0, 0, {1, 0}, {1, 1}},
    // Full-rate banks: a 4096-sample block brings more frames than a band
    // FIFO holds (260), so a call needs several rounds.
    {"16k_mono_aggressive_vars", 16000, 1, 1, 0, {1, 1}, {1, 0}},
    {"8k_stereo_normal_vars", 8000, 2, 1, 0, {1, 0}, {1, 1}},
    {"48k_8bands_vars", 48000, 1, 1, 8, {1, 1}, {1, 0}},
    {"48k_16bands_stereo_off", 48000, 2, 0, 16, {0, 0}, {0, 0}},
};

class DirectPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DirectPath, MatchesTheFifoRoundTrip) {
    const PathCase c = GetParam();
    Pair direct(c, 1), fifo(c, 0);
    const int seconds = 3;
    const int n = seconds * c.rate;
    std::vector<float> x = sig::Sum(sig::SpeechLike(c.rate, n, 7000.0, 21), sig::GaussianNoise(n, 400.0, 22));
    if (c.channels == 2) x = sig::Interleave(x, sig::Sum(sig::Sweep(100.0, 3000.0, c.rate, n, 5000.0),
                                                         sig::GaussianNoise(n, 250.0, 23)));

    // Frames per call and capacity relative to the interleaved count.
    const int blockFrames[] = {1, 7, 64, 253, 4096, 3, 1024, 2, 64, 17};
    const int capacityPercent[] = {100, 100, 33, 100, 150, 0, 100, 300, 100, 50};
    const int maxCounts[] = {5, 300, 1, 0, 40};
    const int ch = c.channels;
    const int K = direct.objs[0]->numBands;
    std::vector<std::vector<float>> gd(static_cast<size_t>(K), std::vector<float>(300)), yd = gd, gf = gd, yf = gd;
    auto pointers = [](std::vector<std::vector<float>>& v) {
        std::vector<float*> p;
        for (auto& b : v) p.push_back(b.data());
        return p;
    };
    std::vector<float*> gdp = pointers(gd), ydp = pointers(yd), gfp = pointers(gf), yfp = pointers(yf);

    std::vector<float> inD, inF, outD, outF;
    const float* writeAfterFirstCall = nullptr;
    long pos = 0;
    bool switched = false;
    for (int call = 0; pos < static_cast<long>(x.size()) || call < 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        if (!switched && pos >= static_cast<long>(x.size()) / 2) {
            for (auto* p : {&direct, &fifo})
                for (auto& o : p->objs) o->EnableLumora(c.then.on, c.then.aggressive);
            switched = true;
        }
        const long want = static_cast<long>(blockFrames[call % 10]) * ch;
        const long count = pos + want <= static_cast<long>(x.size()) ? want : static_cast<long>(x.size()) - pos;
        // Past the end: calls without input that collect what is held back.
        const int capacity = count > 0 ? static_cast<int>(count * capacityPercent[call % 10] / 100) : 8192 * ch;
        inD.assign(x.begin() + pos, x.begin() + pos + count);
        inF = inD;  // decimation overwrites the channel's input slots
        outD.assign(static_cast<size_t>(capacity) + 1, -1.0f);
        outF = outD;
        int rD = -1, rF = -1;
        for (size_t o = 0; o < direct.objs.size(); ++o) {
            const int a = direct.objs[o]->FilterStream(inD.data(), static_cast<int>(count), outD.data(), capacity);
            const int b = fifo.objs[o]->FilterStream(inF.data(), static_cast<int>(count), outF.data(), capacity);
            ASSERT_EQ(a, b) << "channel " << o;
            rD = a;
            rF = b;
        }
        ASSERT_EQ(rD, rF);
        ASSERT_EQ(FirstDifference(outD.data(), outF.data(), static_cast<long>(outD.size())), -1);
        pos += count;

        if (c.withVariables != 0) {
            for (size_t o = 0; o < direct.objs.size(); ++o) {
                const int m = maxCounts[(call + static_cast<int>(o)) % 5];
                const int a = direct.objs[o]->GetVariables(gdp.data(), ydp.data(), m);
                ASSERT_EQ(a, fifo.objs[o]->GetVariables(gfp.data(), yfp.data(), m));
                for (int k = 0; k < K; ++k) {
                    ASSERT_EQ(FirstDifference(gdp[static_cast<size_t>(k)], gfp[static_cast<size_t>(k)], a), -1) << k;
                    ASSERT_EQ(FirstDifference(ydp[static_cast<size_t>(k)], yfp[static_cast<size_t>(k)], a), -1) << k;
                }
            }
        }
        if (call == 0) writeAfterFirstCall = direct.objs[0]->bandFifos[0]->writePos;
    }
    // The first call drained the zero frame of Init through the FIFOs; from
    // then on the frames of the direct object never touched them.
    EXPECT_EQ(direct.objs[0]->bandFifos[0]->writePos, writeAfterFirstCall);
}

INSTANTIATE_TEST_SUITE_P(Lumora2, DirectPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

}  // namespace
