// Multi-band beamformer: frames handed from the splitters through the
// canceller groups to the recombiner in frame blocks give, bit for bit, the
// output, the returned counts and the canceller state of the round trip
// through the band FIFOs, over block sizes and output room that vary from
// call to call, calibration, runaway restarts and a re-initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/MultiBandVextor.h"
#include "common/Signals.h"

namespace {

struct PathCase {
    const char* name;
    int rate, bands, lumora;
    bool diverging;  // a scene whose cancellers run away and restart
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

// Index of the first of n samples whose bits differ, or -1.
long FirstDifference(const float* a, const float* b, long n) {
    for (long i = 0; i < n; ++i)
        if (Bits(a[i]) != Bits(b[i])) return i;
    return -1;
}

const PathCase kCases[] = {
    // Decimated 32-band bank, canceller groups of eight.
    {"48k_lumora", 48000, 0, 1, false},
    {"48k_plain", 48000, 0, 0, false},
    {"44k1_lumora_diverging", 44100, 0, 1, true},
    // Full-rate banks: a 4096-frame block needs several rounds.
    {"16k_plain_diverging", 16000, 0, 0, true},
    {"8k_16bands_lumora", 8000, 0, 1, false},
    {"16k_8bands_plain", 16000, 8, 0, false},
    {"16k_64bands_lumora", 16000, 64, 1, true},
};

class MultiBandDirectPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(MultiBandDirectPath, MatchesTheFifoRoundTrip) {
    const PathCase c = GetParam();
    CMultiBandVextor direct, fifo;
    for (CMultiBandVextor* v : {&direct, &fifo}) {
        v->Init(c.rate, c.bands);
        v->EnableLumora(c.lumora);
    }
    fifo.directPath = 0;

    // Runaway restarts take some 3 s of band samples after the divergence.
    const int n = (c.diverging ? 8 : 4) * c.rate;
    std::vector<float> x;
    if (c.diverging) {
        // Identical channels through the calibration, then a loud off-axis source.
        auto loud = sig::GaussianNoise(n, 20000.0, 32);
        std::fill(loud.begin(), loud.begin() + c.rate, 0.0f);
        x = sig::TwoMicScene(sig::GaussianNoise(n, 2000.0, 31), loud, 2);
    } else {
        x = sig::TwoMicScene(sig::SpeechLike(c.rate, n, 8000.0, 33), sig::GaussianNoise(n, 600.0, 34), 3);
    }
    const long total = static_cast<long>(x.size());

    // Frames per call and output room in percent of the frames.
    const int blockFrames[] = {1, 7, 64, 253, 4096, 1, 64, 7, 4096, 253};
    const int roomPercent[] = {100, 100, 30, 100, 120, 0, 100, 300, 50, 100};
    std::vector<float> inD, inF, outD, outF;
    const float* writeAfterFirstCall = nullptr;
    long pos = 0;
    bool reinitialised = false;
    for (int call = 0; pos < total || call < 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        if (!reinitialised && pos >= total / 4 * 3) {
            // Back to the FIFOs for the zero frame and a new calibration.
            ASSERT_NE(writeAfterFirstCall, nullptr);
            for (CMultiBandVextor* v : {&direct, &fifo}) v->Init(c.rate, c.bands);
            reinitialised = true;
            writeAfterFirstCall = nullptr;
        }
        const long want = 2L * blockFrames[call % 10];
        const long count = pos + want <= total ? want : total - pos;
        // Past the end: calls without input that collect what is held back.
        const int room = count > 0 ? static_cast<int>(count / 2 * roomPercent[call % 10] / 100) : 8192;
        inD.assign(x.begin() + pos, x.begin() + pos + count);
        inF = inD;  // decimation overwrites the input
        outD.assign(static_cast<size_t>(room) + 1, -1.0f);
        outF = outD;
        const int a = direct.FilterStream(inD.data(), static_cast<int>(count), outD.data(), room);
        const int b = fifo.FilterStream(inF.data(), static_cast<int>(count), outF.data(), room);
        ASSERT_EQ(a, b);
        ASSERT_EQ(FirstDifference(outD.data(), outF.data(), static_cast<long>(outD.size())), -1);
        ASSERT_EQ(direct.outFifo.count, fifo.outFifo.count);
        pos += count;
        // The first call after Init with input at the band rate drains the
        // zero frame through the FIFOs; from then on the direct object's
        // frames never touch them.
        if (writeAfterFirstCall == nullptr && direct.bands0[0]->count == 0)
            writeAfterFirstCall = direct.bands0[0]->writePos;
        if (writeAfterFirstCall != nullptr) {
            ASSERT_EQ(direct.bands0[0]->writePos, writeAfterFirstCall);
        }
    }
    ASSERT_TRUE(reinitialised);
    ASSERT_NE(writeAfterFirstCall, nullptr);

    for (CMultiBandVextor* v : {&direct, &fifo})
        for (int g = 0; g < v->numGroups; ++g) v->groups[g].Release();  // the lane state back to the members
    int restarts = 0;
    for (int k = 0; k < direct.numBands; ++k) {
        SCOPED_TRACE("band " + std::to_string(k));
        const CAdaptVextor& d = *direct.cancellers[k];
        const CAdaptVextor& f = *fifo.cancellers[k];
        ASSERT_EQ(d.Count(AdaptLanes::kInitPhase), 0);
        ASSERT_EQ(FirstDifference(d.weights.start, f.weights.start, d.length), -1);
        // The whole level detector, the error and signal levels, the runaway
        // count, the last sample and every count.
        float rows[2][AdaptLanes::kRows];
        for (int r = 0; r < AdaptLanes::kRows; ++r) rows[0][r] = d.Lane(r), rows[1][r] = f.Lane(r);
        ASSERT_EQ(FirstDifference(rows[0], rows[1], AdaptLanes::kRows), -1);
        for (int r = 0; r < AdaptLanes::kCounts; ++r) ASSERT_EQ(d.Count(r), f.Count(r)) << "count row " << r;
        restarts += d.Count(AdaptLanes::kRestarts);
    }
    // The diverging scenes reach the restarts of the frame-block pass.
    if (c.diverging) {
        EXPECT_GT(restarts, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(MultiBandVextor, MultiBandDirectPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

}  // namespace
