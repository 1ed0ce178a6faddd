// Every variant of the sub-band bank's kernels against the plain scalar
// forms, bit for bit: band counts that leave tails to the one-lane steps,
// sub-ranges of bands, single frames and long batches, ring positions where
// lane groups straddle the ring's end, and NaN, infinities, signed zeros and
// subnormals where the gate's comparisons must keep the scalar outcome.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KVFilters/SubbandKernels.h"
#include "common/Signals.h"
#include "tests/KVFilters/KernelVariants.h"
#include "tests/KVFilters/SubbandReference.h"

namespace {

// Same bits, any NaN matching any NaN (payloads are not part of the contract).
bool Same(float a, float b) { return (a != a && b != b) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

std::vector<KVComplex> Complex(int n, double amplitude, uint32_t seed) {
    const auto v = sig::Noise(2 * n, amplitude, seed);
    std::vector<KVComplex> z(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) z[static_cast<size_t>(i)] = {v[static_cast<size_t>(2 * i)], v[static_cast<size_t>(2 * i + 1)]};
    return z;
}

void ExpectSame(const KVComplex* a, const KVComplex* b, int n, const char* what) {
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(Same(a[i].re, b[i].re) && Same(a[i].im, b[i].im)) << what << " " << i;
}

class SubbandKernelsTest : public kvtest::VariantTest {
protected:
    const SubbandKernels& kernels = KernelsFor<SubbandKernels>(GetParam());
};

// The gate kernel over bands k0 .. K-1 for batches of frames in each window
// state, against GateBand on the same state; the input mixes speech-like
// values with the special ones, and the state starts where comparisons meet
// equal operands (zero levels and minima, noise of 1).
TEST_P(SubbandKernelsTest, GateMatchesTheScalarStepInEveryWindowState) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, std::numeric_limits<float>::denorm_min(), 3.0e38f, -1.0f};
    struct Case {
        int K, k0, frames;
    };
    for (const Case c : {Case{1, 0, 1}, Case{3, 0, 7}, Case{8, 0, 16}, Case{13, 1, 5}, Case{32, 0, 16}, Case{32, 1, 1},
                         Case{40, 0, 3}, Case{64, 8, 2}})
        for (int state = 0; state < 4; ++state) {
            const bool boundary = (state & 1) != 0, startUp = (state & 2) != 0;
            SCOPED_TRACE("K " + std::to_string(c.K) + " k0 " + std::to_string(c.k0) + " frames " +
                         std::to_string(c.frames) + " state " + std::to_string(state));
            subref::Gate want(c.K), got(c.K);
            for (int k = 0; k < c.K; ++k)
                for (subref::Gate* g : {&want, &got}) {
                    g->level[static_cast<size_t>(k)] = k % 3 == 0 ? 0.0f : 100.0f + static_cast<float>(k);
                    g->noise[static_cast<size_t>(k)] = k % 2 == 1 ? 1.0f : 0.0f;
                    g->gain[static_cast<size_t>(k)] = k % 4 == 1 ? 1.0f : 0.5f;
                    g->minimum[static_cast<size_t>(k)] = g->runningMin[static_cast<size_t>(k)] = k % 5 == 0 ? 0.0f : 50.0f;
                }
            const SubbandGateState s{got.level.data(), got.noise.data(), got.minimum.data(), got.runningMin.data(),
                                     got.gain.data(), got.frameCount, got.windowLen};
            auto x = sig::Sum(sig::SpeechLike(16000, 40 * c.K, 3000.0, 5), sig::GaussianNoise(40 * c.K, 50.0, 6));
            for (size_t i = 0; i < x.size(); i += 7) x[i] = specials[(i / 7) % 8];
            std::vector<float> y(x);
            for (int f = 0; f + c.frames <= 40; f += c.frames) {
                kernels.gate(s, x.data() + f * c.K + c.k0, c.K, c.frames, c.k0, c.K, boundary, startUp);
                for (int g = f; g < f + c.frames; ++g)
                    for (int k = c.k0; k < c.K; ++k) {
                        float& v = y[static_cast<size_t>(g * c.K + k)];
                        v = subref::GateBand(want, v, k, boundary, startUp);
                    }
            }
            for (size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(Same(x[i], y[i])) << "sample " << i << ": " << x[i] << " vs " << y[i];
            for (auto row : {&subref::Gate::level, &subref::Gate::noise, &subref::Gate::minimum, &subref::Gate::runningMin,
                             &subref::Gate::gain})
                for (size_t k = 0; k < static_cast<size_t>(c.K); ++k) ASSERT_TRUE(Same((got.*row)[k], (want.*row)[k])) << "band " << k;
        }
}

TEST_P(SubbandKernelsTest, AnalysisStepsMatchTheScalarForms) {
    for (int K : {1, 2, 3, 4, 8, 12, 16, 32, 64})
        for (int pairs : {1, 3, 4}) {
            SCOPED_TRACE("K " + std::to_string(K) + " pairs " + std::to_string(pairs));
            const int N = 2 * K * pairs;
            const auto hx = sig::Noise(N, 20000.0, 11), we = sig::Noise(N, 0.05, 12), wo = sig::Noise(N, 0.05, 13);
            const auto pre = Complex(K, 1.0, 14), r = Complex(K, 1.0, 15);
            std::vector<KVComplex> got(static_cast<size_t>(K)), want(got);
            kernels.polyphase(hx.data(), K, pairs, we.data(), wo.data(), pre.data(), got.data());
            subref::Polyphase(hx.data(), K, pairs, we.data(), wo.data(), pre.data(), want.data());
            ExpectSame(got.data(), want.data(), K, "polyphase band");

            std::vector<float> v(static_cast<size_t>(K) + 1, -7.0f), w(v);
            kernels.rotateReal(want.data(), r.data(), v.data(), K);
            subref::RotateReal(want.data(), r.data(), w.data(), K);
            for (size_t k = 0; k <= static_cast<size_t>(K); ++k) ASSERT_TRUE(Same(v[k], w[k])) << "rotated band " << k;
        }
}

// The synthesis steps for every ring position class: multiples of the widths
// and odd positions, up to the last slots, so that lane groups straddle the end.
TEST_P(SubbandKernelsTest, SynthesisStepsMatchTheScalarForms) {
    struct Bank {
        int K, N;
    };
    for (const Bank b : {Bank{2, 128}, Bank{4, 128}, Bank{8, 256}, Bank{16, 128}, Bank{16, 256}, Bank{32, 256}, Bank{64, 256}})
        for (int pos : {0, 1, 3, 4, 8, 12, 16, 100, b.N - 16, b.N - 8, b.N - 5, b.N - 1}) {
            SCOPED_TRACE("K " + std::to_string(b.K) + " N " + std::to_string(b.N) + " pos " + std::to_string(pos));
            const auto y = sig::Noise(b.K, 3000.0, 21), we = sig::Noise(b.N, 0.05, 22), wo = sig::Noise(b.N, 0.05, 23);
            const auto r = Complex(b.K, 1.0, 24), post = Complex(b.K, 64.0, 25);
            std::vector<KVComplex> got(static_cast<size_t>(b.K) + 1, KVComplex{-7.0f, -7.0f}), want(got);
            kernels.spectrum(y.data(), r.data(), got.data(), b.K);
            subref::Spectrum(y.data(), r.data(), want.data(), b.K);
            ExpectSame(got.data(), want.data(), b.K + 1, "spectrum band");

            auto ring = sig::Noise(b.N, 100.0, 26);
            auto ringWant = ring;
            kernels.overlapAdd(ring.data(), pos, b.N, b.K, want.data(), post.data(), we.data(), wo.data());
            subref::OverlapAdd(ringWant.data(), pos, b.N, b.K, want.data(), post.data(), we.data(), wo.data());
            for (size_t i = 0; i < ring.size(); ++i) ASSERT_TRUE(Same(ring[i], ringWant[i])) << "ring slot " << i;
        }
}

INSTANTIATE_VARIANTS(SubbandKernelsTest);

}  // namespace
