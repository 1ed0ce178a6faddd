// Decimation and interpolation: the eight-per-register filters (AVX2) and the
// four-wide ones give, bit for bit, the same blocks and return values, for
// every factor, the rate chains, interleaved layouts and block sizes that
// leave every remainder of eight and 32 outputs and straddle the chunk size;
// interpolation also with outputs held back for want of room.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/IntDec.h"
#include "common/Signals.h"

namespace {

using Vec = std::vector<float>;

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

struct WidthCase {
    const char* name;
    int factor;  // factor mode when nonzero
    int rate;    // rate mode otherwise
    int stride, offset;
    // The block ends right after the channel's last slot instead of at the frame end.
    bool cut;
};
std::ostream& operator<<(std::ostream& os, const WidthCase& c) { return os << c.name; }

const WidthCase kCases[] = {
    {"factor2_mono", 2, 0, 1, 0, false},          {"factor2_right_of_two", 2, 0, 2, 1, false},
    {"factor3_mono", 3, 0, 1, 0, false},          {"factor3_left_of_two", 3, 0, 2, 0, false},
    {"factor3_left_of_two_cut", 3, 0, 2, 0, true}, {"factor4_mono", 4, 0, 1, 0, false},
    {"factor4_right_of_two", 4, 0, 2, 1, false},  {"factor5_mono", 5, 0, 1, 0, false},
    {"factor5_middle_of_three_cut", 5, 0, 3, 1, true}, {"factor6_mono", 6, 0, 1, 0, false},
    {"factor6_left_of_two", 6, 0, 2, 0, false},   {"factor6_right_of_two_cut", 6, 0, 2, 1, true},
    {"factor7_mono", 7, 0, 1, 0, false},          {"factor7_left_of_two_cut", 7, 0, 2, 0, true},
    {"rate12000_left_of_two", 0, 12000, 2, 0, false}, {"rate22050_mono", 0, 22050, 1, 0, false},
    {"rate44100_right_of_two", 0, 44100, 2, 1, false}, {"rate48000_left_of_two", 0, 48000, 2, 0, false},
};

// Frames per call, cycled: single samples, every remainder of eight outputs
// for the common factors, a whole chunk and blocks on either side of it.
const int kFrames[] = {1, 2, 3, 7, 13, 17, 24, 31, 40, 47, 64, 95, 100, 150, 191, 253, 384, 511, 512, 513, 1031, 4096};

// The four-wide and the eight-wide converter of a case.
void InitPair(const WidthCase& c, CIntDec& narrow, CIntDec& wide) {
    narrow.wide = false;
    wide.wide = true;
    for (CIntDec* d : {&narrow, &wide}) {
        if (c.factor != 0) d->InitDecFactor(c.factor, c.stride, c.offset);
        else d->Init(c.rate, c.stride, c.offset);
    }
}

// A block of `frames` frames with x[at ..] in the case's channel slots (the
// last frame cut short after it when c.cut); the other channels' slots hold
// values of their own, which must survive.
Vec ChannelBlock(const WidthCase& c, const Vec& x, size_t at, int frames) {
    const int count = frames * c.stride - (c.cut ? c.stride - 1 - c.offset : 0);
    Vec a(static_cast<size_t>(count));
    for (size_t s = 0; s < a.size(); ++s) a[s] = -1.0e6f - static_cast<float>(s);
    for (int i = 0; i < frames; ++i) a[static_cast<size_t>(c.offset + i * c.stride)] = x[at + static_cast<size_t>(i)];
    return a;
}

class IntDecWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(IntDecWidth, EightWideDecimationMatchesFourWide) {
    if (!CIntDec::WideByDefault()) GTEST_SKIP() << "no eight-wide filter on this processor";
    const WidthCase& c = GetParam();
    CIntDec narrow, wide;
    InitPair(c, narrow, wide);
    const Vec x = sig::Noise(40000, 10000.0, 81);
    size_t at = 0;
    long outputs = 0;
    for (int call = 0; at < x.size(); ++call) {
        const int frames = static_cast<int>(std::min<size_t>(kFrames[call % std::size(kFrames)], x.size() - at));
        SCOPED_TRACE(testing::Message() << "call " << call << ", " << frames << " frames");
        Vec a = ChannelBlock(c, x, at, frames);
        const int count = static_cast<int>(a.size());
        Vec b = a;
        const int ra = narrow.Decimate(a.data(), count);
        const int rb = wide.Decimate(b.data(), count);
        ASSERT_EQ(ra, rb);
        for (size_t s = 0; s < a.size(); ++s) ASSERT_EQ(Bits(a[s]), Bits(b[s])) << "slot " << s;
        outputs += ra / c.stride;
        at += static_cast<size_t>(frames);
    }
    // The comparison covered real output, not only held-back or empty blocks.
    EXPECT_GT(outputs, static_cast<long>(x.size()) / 8);
}

TEST_P(IntDecWidth, EightWideInterpolationMatchesFourWide) {
    if (!CIntDec::WideByDefault()) GTEST_SKIP() << "no eight-wide filter on this processor";
    const WidthCase& c = GetParam();
    CIntDec narrow, wide;
    InitPair(c, narrow, wide);
    const Vec x = sig::Noise(20000, 10000.0, 82);
    size_t at = 0;
    long outputs = 0;
    for (int call = 0; at < x.size(); ++call) {
        const int frames = static_cast<int>(std::min<size_t>(kFrames[call % std::size(kFrames)], x.size() - at));
        SCOPED_TRACE(testing::Message() << "call " << call << ", " << frames << " frames");
        Vec in = ChannelBlock(c, x, at, frames);
        const int count = static_cast<int>(in.size());
        // Every third call has room for about one output per input, so that
        // the rest is held back and delivered first by the next call.
        const int capacity = call % 3 == 2 ? count : 8 * count + 64;
        Vec a(static_cast<size_t>(capacity));
        for (size_t s = 0; s < a.size(); ++s) a[s] = -2.0e6f - static_cast<float>(s);
        Vec b = a;
        const int ra = narrow.Interpolate(in.data(), count, a.data(), capacity);
        const int rb = wide.Interpolate(in.data(), count, b.data(), capacity);
        ASSERT_EQ(ra, rb);
        for (size_t s = 0; s < a.size(); ++s) ASSERT_EQ(Bits(a[s]), Bits(b[s])) << "slot " << s;
        ASSERT_EQ(narrow.overflowCount, wide.overflowCount);
        outputs += ra / c.stride;
        at += static_cast<size_t>(frames);
    }
    EXPECT_GT(outputs, static_cast<long>(x.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, IntDecWidth, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WidthCase>& i) { return std::string(i.param.name); });

}  // namespace
