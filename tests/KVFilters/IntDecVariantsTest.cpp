// Every kernel variant of the rate converter against the one-sample-at-a-time
// reference, bit for bit: every factor, interleaved and cut layouts, blocks
// on either side of the in-window size and of the chunk size, the history
// handed from one call to the next, outputs held back, NaN and infinities.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "KVFilters/DriftCorrection2.h"
#include "KVFilters/IntDec.h"
#include "common/Signals.h"
#include "tests/KVFilters/IntDecReference.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

using Vec = std::vector<float>;

const float* Table(int m) {
    const float* t[] = {CoDec2, CoDec3, CoDec4, CoDec5, CoDec6, CoDec7};
    return t[m - 2];
}

// Same bits, any NaN matching any NaN (payloads are not part of the contract).
bool Same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Noise on the 16-bit scale with a NaN, infinities and a signed zero when asked.
Vec Signal(int n, uint32_t seed, bool special) {
    Vec x = sig::Noise(n, 20000.0, seed);
    if (special && n > 40) {
        x[static_cast<size_t>(n / 3)] = std::numeric_limits<float>::quiet_NaN();
        x[static_cast<size_t>(n / 2)] = std::numeric_limits<float>::infinity();
        x[static_cast<size_t>(n - 9)] = -std::numeric_limits<float>::infinity();
        x[static_cast<size_t>(n / 4)] = -0.0f;
    }
    return x;
}

struct Layout {
    int stride, offset;
    bool cut;  // the block ends right after the channel's last slot
};
const Layout kLayouts[] = {{1, 0, false}, {2, 0, false}, {2, 1, true}, {3, 1, true}};
// Channel samples per call, in pairs: around the in-window size, the chunk
// size and the group widths; the second call receives the first's history.
const int kFrames[][2] = {{1, 1}, {7, 13}, {64, 3}, {127, 129}, {128, 600}, {513, 17}, {1100, 40}};

Vec Block(const Layout& l, const Vec& x, int frames) {
    const int count = frames * l.stride - (l.cut ? l.stride - 1 - l.offset : 0);
    Vec b(static_cast<size_t>(count));
    for (size_t s = 0; s < b.size(); ++s) b[s] = -1.0e6f - static_cast<float>(s);
    for (int i = 0; i < frames; ++i) b[static_cast<size_t>(l.offset + i * l.stride)] = x[static_cast<size_t>(i)];
    return b;
}

class IntDecVariants : public kvtest::VariantTest {
protected:
    const IntDecKernels& k = KernelsFor<IntDecKernels>(GetParam());
};

TEST_P(IntDecVariants, DecimationEqualsTheReference) {
    long outputs = 0;
    for (int m = 2; m <= 7; ++m) {
        for (const Layout& l : kLayouts)
            for (const auto& frames : kFrames)
                // The first output due at once, after a full period, and later
                // than a period (the 12000 Hz chain's shared phase).
                for (int ph0 : {1, m, m + 1}) {
                    SCOPED_TRACE(testing::Message() << "factor " << m << ", stride " << l.stride << " offset "
                                                    << l.offset << ", frames " << frames[0] << "+" << frames[1]
                                                    << ", phase " << ph0);
                    Vec hist = Signal(8 * m, static_cast<uint32_t>(m), false);
                    Vec win(intdec::kWindowSize, 0.0f);
                    std::copy(hist.begin(), hist.end(), win.begin());
                    int32_t ph = ph0;
                    int phRef = ph0;
                    for (int call = 0; call < 2; ++call) {
                        const Vec x = Signal(frames[call], static_cast<uint32_t>(100 * m + frames[call]), m % 2 == 1);
                        Vec got = Block(l, x, frames[call]), want = got;
                        const int count = static_cast<int>(got.size());
                        const int r = k.decimate[m - 2](Table(m), win.data(), &ph, got.data(), count, l.stride, l.offset);
                        const int rr = intdecref::Decimate(Table(m), m, hist, phRef, want.data(), count, l.stride,
                                                           l.offset);
                        ASSERT_EQ(r, rr) << "call " << call;
                        ASSERT_EQ(ph, phRef) << "call " << call;
                        for (size_t s = 0; s < got.size(); ++s) ASSERT_TRUE(Same(got[s], want[s])) << "slot " << s;
                        for (int i = 0; i < 8 * m; ++i) ASSERT_TRUE(Same(win[static_cast<size_t>(i)], hist[static_cast<size_t>(i)])) << "history " << i;
                        outputs += r;
                    }
                }
    }
    EXPECT_GT(outputs, 10000);
}

TEST_P(IntDecVariants, InterpolationEqualsTheReference) {
    constexpr int kHeld = CIntDec::kOverflowSize;
    // The held-back store before the call: empty, with its samples at the
    // end (so new ones move them to the front), and nearly full (so new ones
    // are dropped).
    const int heldStarts[][2] = {{0, 0}, {505, 3}, {0, 508}};
    long outputs = 0;
    for (int f = 2; f <= 7; ++f) {
        for (const Layout& l : kLayouts)
            for (const auto& frames : kFrames)
                for (int room : {0, 1, 2})  // outputs that fit: all, about half, none
                    for (const auto& heldStart : heldStarts) {
                        SCOPED_TRACE(testing::Message() << "factor " << f << ", stride " << l.stride << " offset "
                                                        << l.offset << ", frames " << frames[0] << "+" << frames[1]
                                                        << ", room " << room << ", held " << heldStart[0] << "+"
                                                        << heldStart[1]);
                        Vec hist = Signal(8, static_cast<uint32_t>(f), false);
                        Vec win(intdec::kWindowSize, 0.0f);
                        std::copy(hist.begin(), hist.end(), win.begin());
                        Vec held(kHeld, 0.0f);
                        int32_t read = heldStart[0], count = heldStart[1];
                        for (int i = 0; i < count; ++i) held[static_cast<size_t>(read + i)] = static_cast<float>(-7 - i);
                        Vec heldRef(held.begin() + read, held.begin() + read + count);
                        for (int call = 0; call < 2; ++call) {
                            const int n = frames[call];
                            const Vec x = Signal(n, static_cast<uint32_t>(200 * f + n), f % 2 == 0);
                            const Vec in = Block(l, x, n);
                            const int slots = room == 0 ? n * f : room == 1 ? n * f / 2 + 1 : 0;
                            const int capacity = l.offset + (slots - 1) * l.stride + 1;
                            Vec got(static_cast<size_t>(capacity > 0 ? capacity : 0) + 8, -3.0e6f), want = got;
                            IntDecHeld store{held.data(), &read, &count, kHeld};
                            const int r = k.interpolate[f - 2](Table(f), win.data(), in.data(), static_cast<int>(in.size()),
                                                        got.data(), capacity, l.stride, l.offset, &store);
                            const int rr = intdecref::Interpolate(Table(f), f, hist, in.data(),
                                                                  static_cast<int>(in.size()), want.data(), capacity,
                                                                  l.stride, l.offset, &heldRef, kHeld);
                            ASSERT_EQ(r, rr) << "call " << call;
                            for (size_t s = 0; s < got.size(); ++s) ASSERT_TRUE(Same(got[s], want[s])) << "slot " << s;
                            for (int i = 0; i < 8; ++i) ASSERT_TRUE(Same(win[static_cast<size_t>(i)], hist[static_cast<size_t>(i)])) << "history " << i;
                            ASSERT_EQ(count, static_cast<int>(heldRef.size()));
                            ASSERT_LE(read + count, kHeld);
                            for (int i = 0; i < count; ++i)
                                ASSERT_TRUE(Same(held[static_cast<size_t>(read + i)], heldRef[static_cast<size_t>(i)])) << "held " << i;
                            outputs += r / l.stride;
                        }
                    }
    }
    EXPECT_GT(outputs, 100000);
}

TEST_P(IntDecVariants, DriftFilterEqualsTheReferenceAndClampsLikeIt) {
    // Overdriven so that the clamp acts, with NaN and infinities.
    Vec x = sig::Noise(400, 60000.0, 9);
    x[30] = std::numeric_limits<float>::quiet_NaN();
    x[77] = std::numeric_limits<float>::infinity();
    x[150] = -std::numeric_limits<float>::infinity();
    const float* tables[] = {CoB1, CoB2, CoB3, CoB4};
    int clamped = 0;
    for (const float* c : tables)
        for (int n : {1, 3, 4, 7, 8, 9, 16, 17, 31, 256, 375}) {
            SCOPED_TRACE(n);
            Vec got(static_cast<size_t>(n));
            k.drift(c, x.data(), got.data(), n);
            for (int i = 0; i < n; ++i) {
                const float want = intdecref::Drift(c, x.data() + i);
                ASSERT_TRUE(Same(got[static_cast<size_t>(i)], want)) << "output " << i;
                clamped += std::fabs(want) == 32767.0f ? 1 : 0;
            }
        }
    EXPECT_GT(clamped, 100);
}

INSTANTIATE_VARIANTS(IntDecVariants);

}  // namespace
