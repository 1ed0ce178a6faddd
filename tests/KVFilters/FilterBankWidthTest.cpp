// Sub-band filter bank: the eight-band-wide steps (AVX2) of the splitter and
// the recombiner give, bit for bit, the band samples and the output of the
// four-wide steps, for every bank the noise reducer builds, gated and not,
// over blocks of varying awkward sizes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Buffers.h"
#include "KVFilters/Float8.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"
#include "common/Signals.h"

namespace {

// Two banks with the same settings, one eight lanes wide and one four, run in step on the same
// samples. Each batch of frames goes from AnalyseFrames through a plain array into
// SynthesiseFrames, and both the band samples and the output are compared before the next batch.
// The FIFOs are bypassed on this route, so what Init queued is still there at the end and is then
// taken out through Recom. The narrow bank is the reference, so an error common to both widths is
// not seen here.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

struct BankCase {
    const char* name;
    int K, D, L;
    // A nonzero publish hands the recombiner the gain and gated FIFOs as well.
    int splitGate, recomGate, publish;
};
std::ostream& operator<<(std::ostream& os, const BankCase& c) { return os << c.name; }

// A splitter and a recombiner of one width, with the FIFOs they are built on.
struct Bank {
    Bank(const BankCase& c, int wide) {
        for (int k = 0; k < c.K; ++k) {
            bands.push_back(std::make_unique<CBuffer>(256, 0));
            gains.push_back(std::make_unique<CBuffer>(256, 0));
            gated.push_back(std::make_unique<CBuffer>(256, 0));
        }
        // The pointer arrays are completed before Init receives their data() and do not grow
        // afterwards, so the addresses passed stay valid.
        for (int k = 0; k < c.K; ++k) {
            bandPtrs.push_back(bands[static_cast<size_t>(k)].get());
            gainPtrs.push_back(gains[static_cast<size_t>(k)].get());
            gatedPtrs.push_back(gated[static_cast<size_t>(k)].get());
        }
        // The width is chosen before Init because Init already produces a frame, which should come
        // from the same steps as the rest.
        split.wide = wide;
        recom.wide = wide;
        split.Init(c.K, c.D, c.L, bandPtrs.data(), c.splitGate);
        if (c.publish != 0)
            recom.Init(c.K, c.D, c.L, bandPtrs.data(), gainPtrs.data(), gatedPtrs.data());
        else
            recom.Init(c.K, c.D, c.L, bandPtrs.data());
        recom.EnableLumora(c.recomGate);
    }
    std::vector<std::unique_ptr<CBuffer>> bands, gains, gated;
    std::vector<CBuffer*> bandPtrs, gainPtrs, gatedPtrs;
    CSplit split;
    CRecom recom;
};

const BankCase kCases[] = {
    {"K16_D8_N128_ungated", 16, 8, 64, 0, 0, 0},
    {"K16_D8_N128_both_gates", 16, 8, 64, 1, 1, 0},
    {"K32_D16_N256_recombiner_gate", 32, 16, 128, 0, 1, 0},
    {"K32_D16_N256_both_gates_published", 32, 16, 128, 1, 1, 1},
    {"K8_D4_N256_both_gates", 8, 4, 128, 1, 1, 0},
    {"K16_D16_N256_recombiner_gate_published", 16, 16, 128, 0, 1, 1},
};

class BankWidth : public ::testing::TestWithParam<BankCase> {};

TEST_P(BankWidth, WideStepsMatchFourWideSteps) {
#if defined(KV_HAVE_FLOAT8)
    // Reported as skipped, not passed, since without the wide steps there is nothing to compare.
    if (!kv8::Available()) GTEST_SKIP() << "no eight-wide steps on this processor";
#else
    GTEST_SKIP() << "no eight-wide steps in this build";
#endif
    const BankCase c = GetParam();
    Bank wide(c, 1), narrow(c, 0);
    const int n = 40000;
    auto x = sig::Sum(sig::SpeechLike(16000, n, 6000.0, 41), sig::GaussianNoise(n, 300.0, 42));
    const int blocks[] = {1, 7, 64, 253, 4096, 3, 1000};
    // Room for 16 frames, the limit passed to AnalyseFrames below.
    std::vector<float> fw(static_cast<size_t>(16 * c.K)), fn(fw.size());
    std::vector<float> yw(static_cast<size_t>(16 * c.D)), yn(yw.size());
    long frames = 0;
    int pos = 0;
    for (int call = 0; pos < n; ++call) {
        const int want = blocks[call % 7];
        int count = want < n - pos ? want : n - pos;
        // AnalyseFrames advances the pointer and count it is given, so each bank needs its own
        // pair, and their agreement is checked too.
        int countN = count;
        float* in = x.data() + pos;
        float* inN = in;
        pos += count;
        // Batches of up to 16 frames, as the noise reducer hands them over.
        while (count > 0) {
            const int a = wide.split.AnalyseFrames(in, count, 1, fw.data(), 16);
            const int b = narrow.split.AnalyseFrames(inN, countN, 1, fn.data(), 16);
            ASSERT_EQ(a, b);
            ASSERT_EQ(count, countN);
            for (size_t i = 0; i < static_cast<size_t>(a * c.K); ++i)
                ASSERT_EQ(Bits(fw[i]), Bits(fn[i])) << "frame " << frames + static_cast<long>(i) / c.K << " band "
                                                    << i % static_cast<size_t>(c.K);
            wide.recom.SynthesiseFrames(fw.data(), a, yw.data());
            narrow.recom.SynthesiseFrames(fn.data(), b, yn.data());
            for (size_t i = 0; i < static_cast<size_t>(a * c.D); ++i)
                ASSERT_EQ(Bits(yw[i]), Bits(yn[i])) << "output sample " << frames * c.D + static_cast<long>(i);
            frames += a;
            // No frame means that fewer than D new samples were available, as with the one-sample
            // block. They stay in the splitter for the next block, and the break keeps the loop
            // from spinning.
            if (a == 0) break;
        }
    }
    // Holds if leftovers carry over between blocks: 40000 samples with D = 16 give 2500 frames.
    EXPECT_EQ(frames, n / c.D);
    for (int k = 0; k < c.K; ++k) {
        // Equal counts let the loop below read both FIFOs in pairs and stop when the wide one is
        // empty. Without publish the recombiner was not given these FIFOs, so they are empty.
        ASSERT_EQ(wide.gains[static_cast<size_t>(k)]->count, narrow.gains[static_cast<size_t>(k)]->count);
        for (float gw = 0.0f, gn = 0.0f; wide.gains[static_cast<size_t>(k)]->Read(gw);) {
            narrow.gains[static_cast<size_t>(k)]->Read(gn);
            ASSERT_EQ(Bits(gw), Bits(gn)) << "band " << k;
        }
    }
    // Init's zero frame is still queued: Recom takes it through the FIFOs.
    int pw = 0, pn = 0;
    ASSERT_EQ(wide.recom.Recom(yw.data(), pw), 1);
    ASSERT_EQ(narrow.recom.Recom(yn.data(), pn), 1);
    for (int i = 0; i < pw; ++i) ASSERT_EQ(Bits(yw[static_cast<size_t>(i)]), Bits(yn[static_cast<size_t>(i)])) << i;
}

INSTANTIATE_TEST_SUITE_P(Subband, BankWidth, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BankCase>& i) { return std::string(i.param.name); });

}  // namespace
