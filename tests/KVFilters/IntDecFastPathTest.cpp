// Block forms of per-sample code against the per-sample form, bit for bit.
// The filters behind CIntDec against a float model that forms every output
// the way the one-sample-at-a-time filter does (0 + c[0]·x[n] + c[1]·x[n-1] +
// ... in tap order), for every factor, interleaved layouts and awkward block
// sizes. Blocks are allocated to their exact length, so a sanitizer build also
// catches reads past the last channel slot; the slots of the other channels
// must come back untouched. Then the capture chain's output queue exchange
// and the drift corrector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/DriftCorrection2.h"
#include "KVFilters/Filters_Vextor3.h"
#include "KVFilters/IntDec.h"
#include "common/Signals.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

using Vec = std::vector<float>;

const float* Table(int m) {
    const float* t[] = {CoDec2, CoDec3, CoDec4, CoDec5, CoDec6, CoDec7};
    return t[m - 2];
}

float At(const Vec& x, long i) { return i >= 0 ? x[static_cast<size_t>(i)] : 0.0f; }

// Output i has input (i+1)m-1 as its newest sample.
Vec FloatDecimate(const Vec& x, int m) {
    const float* c = Table(m);
    Vec y;
    for (long n = m - 1; n < static_cast<long>(x.size()); n += m) {
        float acc = 0.0f;
        for (int k = 0; k < 8 * m; ++k) acc += c[k] * At(x, n - k);
        y.push_back(acc);
    }
    return y;
}

// l outputs per input, phase 0 first, each l · (0 + c[p]·x[n] + c[p+l]·x[n-1] + ...).
Vec FloatInterpolate(const Vec& x, int l) {
    const float* c = Table(l);
    const float gain = static_cast<float>(l);
    Vec y;
    for (long n = 0; n < static_cast<long>(x.size()); ++n)
        for (int p = 0; p < l; ++p) {
            float acc = 0.0f;
            for (int k = 0; k < 8; ++k) acc += c[p + k * l] * At(x, n - k);
            y.push_back(gain * acc);
        }
    return y;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A value no filter output takes, per slot, for the slots of other channels.
float Marker(size_t slot) { return -1.0e6f - static_cast<float>(slot); }

// Frames per call, cycled: single samples, the edges of four- and
// eight-lane groups, blocks around the largest one the stage window takes in
// place, a whole and a split 512-sample chunk, and blocks that straddle the
// chunk size.
constexpr int kRoom = CIntDec::kWindowRoom;
const int kDownFrames[] = {1, 2, 3, 5, 7, 13, 16, 17, 47, 64, kRoom - 1, kRoom, kRoom + 1, 253, 511, 512, 513, 1031, 4096};
const int kUpFrames[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 85, 170, 511, 512, 513, 700};

struct Layout {
    const char* name;
    int stride, offset;
    // The block ends right after the channel's last slot instead of at the frame end.
    bool cutAfterChannel;
};

const Layout kLayouts[] = {
    {"mono", 1, 0, false},
    {"left_of_two", 2, 0, false},
    {"right_of_two", 2, 1, false},
    {"left_of_two_cut", 2, 0, true},
    {"middle_of_three_cut", 3, 1, true},
};

// Every factor and layout on every kernel variant the build and processor have.
struct FastPathCase {
    int factor;
    Layout layout;
    KVIsa isa;
};

void PrintTo(const FastPathCase& c, std::ostream* os) {
    *os << "factor " << c.factor << ", " << c.layout.name << ", " << KVIsaName(c.isa);
}

std::string CaseName(const testing::TestParamInfo<FastPathCase>& i) {
    return "factor" + std::to_string(i.param.factor) + "_" + i.param.layout.name + "_" + KVIsaName(i.param.isa);
}

std::vector<FastPathCase> AllCases() {
    std::vector<FastPathCase> v;
    for (KVIsa isa : kvtest::RunnableIsas())
        for (int m = 2; m <= 7; ++m)
            for (const Layout& l : kLayouts) v.push_back({m, l, isa});
    return v;
}

// Interleaved block of `frames` channel samples from x at `at`; other slots hold markers.
Vec Block(const Layout& l, const Vec& x, size_t at, int frames) {
    const int count = frames * l.stride - (l.cutAfterChannel ? l.stride - 1 - l.offset : 0);
    Vec b(static_cast<size_t>(count));
    for (size_t s = 0; s < b.size(); ++s) b[s] = Marker(s);
    for (int i = 0; i < frames; ++i) b[static_cast<size_t>(l.offset + i * l.stride)] = x[at + static_cast<size_t>(i)];
    return b;
}

class IntDecFastPath : public testing::TestWithParam<FastPathCase> {};

TEST_P(IntDecFastPath, DecimationMatchesTheSampleBySampleForm) {
    const int m = GetParam().factor;
    const Layout& l = GetParam().layout;
    const Vec x = sig::Noise(20000, 10000.0, 71);
    const Vec want = FloatDecimate(x, m);
    kvtest::ForcedIsa forced(GetParam().isa);
    CIntDec d;
    d.InitDecFactor(m, l.stride, l.offset);
    Vec got;
    size_t at = 0;
    for (int call = 0; at < x.size(); ++call) {
        const int frames = static_cast<int>(std::min<size_t>(kDownFrames[call % std::size(kDownFrames)], x.size() - at));
        SCOPED_TRACE(testing::Message() << "call " << call << ", " << frames << " frames");
        Vec b = Block(l, x, at, frames);
        const Vec before = b;
        const int r = d.Decimate(b.data(), static_cast<int>(b.size()));
        ASSERT_EQ(r % l.stride, 0);
        const int outs = r / l.stride;
        for (size_t s = 0; s < b.size(); ++s) {
            const bool channel = static_cast<int>(s) % l.stride == l.offset;
            const int i = (static_cast<int>(s) - l.offset) / l.stride;
            if (channel && i < outs) got.push_back(b[s]);
            else ASSERT_TRUE(SameBits(b[s], before[s])) << "slot " << s << " changed";
        }
        at += static_cast<size_t>(frames);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(SameBits(got[i], want[i])) << "output " << i;
}

TEST_P(IntDecFastPath, InterpolationMatchesTheSampleBySampleForm) {
    const int f = GetParam().factor;
    const Layout& l = GetParam().layout;
    const Vec x = sig::Noise(6000, 10000.0, 72);
    const Vec want = FloatInterpolate(x, f);
    kvtest::ForcedIsa forced(GetParam().isa);
    CIntDec u;
    u.InitDecFactor(f, l.stride, l.offset);
    Vec got;
    size_t at = 0;
    for (int call = 0; at < x.size(); ++call) {
        const int frames = static_cast<int>(std::min<size_t>(kUpFrames[call % std::size(kUpFrames)], x.size() - at));
        SCOPED_TRACE(testing::Message() << "call " << call << ", " << frames << " frames");
        Vec in = Block(l, x, at, frames);
        // Every other call leaves room for five outputs fewer than it makes,
        // so that outputs wait in the held-back store; the next has room to spare.
        const int room = std::max(1, frames * f + (call % 2 ? 16 : -5));
        Vec out(static_cast<size_t>(room * l.stride));
        for (size_t s = 0; s < out.size(); ++s) out[s] = Marker(s);
        const int w = u.Interpolate(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
        ASSERT_EQ(w % l.stride, 0);
        for (size_t s = 0; s < out.size(); ++s) {
            const bool channel = static_cast<int>(s) % l.stride == l.offset;
            const int i = (static_cast<int>(s) - l.offset) / l.stride;
            if (channel && i < w / l.stride) got.push_back(out[s]);
            else ASSERT_TRUE(SameBits(out[s], Marker(s))) << "slot " << s << " written";
        }
        at += static_cast<size_t>(frames);
    }
    // What is still held back at the end is the last few outputs.
    ASSERT_LE(got.size(), want.size());
    ASSERT_GE(got.size() + 5, want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameBits(got[i], want[i])) << "output " << i;
}

INSTANTIATE_TEST_SUITE_P(Layouts, IntDecFastPath, testing::ValuesIn(AllCases()), CaseName);

// After every call a stage history must hold what one Write per channel
// sample would have left in a circular history, newest sample after the
// cursor, and count the writes as its cursor does, whether the call took one
// block or many (more samples than the history holds, and not a multiple of
// its size).
TEST(IntDecHistoryHandOff, HistoryIsWhatOneWritePerSampleLeaves) {
    const Vec x = sig::Noise(9000, 10000.0, 75);
    for (int m = 2; m <= 7; ++m) {
        SCOPED_TRACE(testing::Message() << "factor " << m);
        for (const Layout& l : {kLayouts[0], kLayouts[2]}) {
            SCOPED_TRACE(l.name);
            CIntDec d, u;
            d.InitDecFactor(m, l.stride, l.offset);
            u.InitDecFactor(m, l.stride, l.offset);
            CCirRevBuf wantDec(8 * m), wantUp(8);
            Vec out(static_cast<size_t>(4096 * m * l.stride + 64));
            size_t at = 0;
            for (int call = 0; call < 40 && at < x.size(); ++call) {
                const size_t asked = kDownFrames[call % std::size(kDownFrames)];
                const int frames = static_cast<int>(std::min(asked, x.size() - at));
                SCOPED_TRACE(testing::Message() << "call " << call << ", " << frames << " frames");
                Vec down = Block(l, x, at, frames), up = down;
                d.Decimate(down.data(), static_cast<int>(down.size()));
                u.Interpolate(up.data(), static_cast<int>(up.size()), out.data(), static_cast<int>(out.size()));
                for (int i = 0; i < frames; ++i) {
                    wantDec.Write(x[at + static_cast<size_t>(i)]);
                    wantUp.Write(x[at + static_cast<size_t>(i)]);
                }
                at += static_cast<size_t>(frames);
                const std::pair<const CIntDec::History*, const CCirRevBuf*> pairs[] = {{&d.decHist1, &wantDec},
                                                                                      {&u.intHist1, &wantUp}};
                for (const auto& [got, want] : pairs) {
                    ASSERT_EQ(got->size, want->size);
                    ASSERT_EQ(got->turns % got->size, want->last - want->cursor);
                    const float* p = want->cursor;
                    for (int k = got->size - 1; k >= 0; --k) {
                        p = want->Next(const_cast<float*>(p));
                        ASSERT_TRUE(SameBits(got->x[k], *p)) << "sample " << k;
                    }
                }
            }
        }
    }
}

// Re-initialising to the same rate keeps the stored history values but
// restarts the circular cursor, so the history the next block sees depends on
// where the slots lie; the linear form must have been written back first. The
// model: a CCirRevBuf written per sample, emptied at the same point.
TEST(IntDecHistoryHandOff, SameRateInitRestartsTheCircularHistory) {
    const Vec x = sig::Noise(3000, 10000.0, 76);
    for (int frames : {7, 64, 100}) {
        SCOPED_TRACE(testing::Message() << frames << " frames per call");
        CIntDec d;
        d.Init(48000, 2, 1);
        CCirRevBuf h(48);
        int phase = 6;
        Vec want;
        for (size_t at = 0; at + static_cast<size_t>(frames) <= x.size(); at += static_cast<size_t>(frames)) {
            const size_t call = at / static_cast<size_t>(frames);
            if (call == 10 || call == 21) {
                d.Init(48000, 2, 1);
                h.EmptyBuffer();
                phase = 6;
            }
            Vec b = Block(kLayouts[2], x, at, frames);
            const int r = d.Decimate(b.data(), static_cast<int>(b.size()));
            Vec got;
            for (int i = 0; i < r / 2; ++i) got.push_back(b[static_cast<size_t>(1 + 2 * i)]);
            Vec expect;
            for (int i = 0; i < frames; ++i) {
                h.Write(x[at + static_cast<size_t>(i)]);
                if (--phase > 0) continue;
                phase = 6;
                // Newest first from the slot after the cursor, wrapping at the end.
                float acc = 0.0f;
                const float* p = h.cursor;
                for (int k = 0; k < 48; ++k) {
                    p = h.Next(const_cast<float*>(p));
                    acc += CoDec6[k] * *p;
                }
                expect.push_back(acc);
            }
            ASSERT_EQ(got.size(), expect.size()) << "at " << at;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(SameBits(got[i], expect[i])) << "at " << at << ", output " << i;
        }
    }
}

// Outputs that do not fit wait in a store of kOverflowSize samples, which
// later calls empty from the front; when it would overflow, later outputs are
// dropped. Calls that add many outputs while taking few walk the store's read
// position up to its end; everything delivered must still be the model
// stream in order: first without a gap, then, once the store has been full,
// its 512 samples as they were when it filled.
TEST(IntDecHeldBack, StoreThatFillsUpKeepsTheOrder) {
    for (int f : {3, 7}) {
        SCOPED_TRACE(testing::Message() << "factor " << f);
        const Vec x = sig::Noise(400, 10000.0, 77);
        const Vec want = FloatInterpolate(x, f);
        CIntDec u;
        u.InitDecFactor(f, 2, 0);
        Vec got;
        long made = 0;
        size_t at = 0;
        bool dropped = false;
        for (int call = 0; at + 5 <= x.size(); ++call, at += 5) {
            Vec in = Block(kLayouts[1], x, at, 5);
            // Room for three outputs (slots 0, 2 and 4 of five).
            Vec out(5, Marker(0));
            const int w = u.Interpolate(in.data(), static_cast<int>(in.size()), out.data(), 5);
            for (int i = 0; i < w; i += 2) got.push_back(out[static_cast<size_t>(i)]);
            made += 5 * f;
            if (static_cast<long>(got.size()) + u.overflowCount < made) {
                dropped = true;
                break;
            }
        }
        ASSERT_TRUE(dropped);
        ASSERT_EQ(u.overflowCount, CIntDec::kOverflowSize);
        const size_t before = got.size();
        Vec out(2 * CIntDec::kOverflowSize);
        ASSERT_EQ(u.Interpolate(nullptr, 0, out.data(), static_cast<int>(out.size())), 2 * CIntDec::kOverflowSize);
        for (int i = 0; i < CIntDec::kOverflowSize; ++i) got.push_back(out[static_cast<size_t>(2 * i)]);
        ASSERT_EQ(u.overflowCount, 0);
        ASSERT_LE(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(SameBits(got[i], want[i])) << "output " << i << ", " << before << " before the flush";
    }
}

}  // namespace

// The capture chain's output queue exchanges runs of samples four at a time;
// against the queue's own Write-then-Read per sample, for fill levels around
// the four-slot edge, runs that wrap, and blocks the queue cannot top up.
TEST(QueueFastPath, ExchangeMatchesWriteThenReadPerSample) {
    const int fills[] = {0, 1, 2, 3, 4, 5, 8, 1000, 3199, 3200, 3207, 3208};
    const int rotations[] = {0, 1, 3, 3205};
    const int produced[] = {1, 3, 4, 5, 7, 255, 3208, 4096};
    CKVFilters chain;
    CBuffer model(CKVFilters::kQueueSize, 0);
    for (int fill : fills)
        for (int rot : rotations)
            for (int p : produced) {
                SCOPED_TRACE(testing::Message() << fill << " held, pointers moved by " << rot << ", " << p << " produced");
                CBuffer* queues[2] = {chain.fifo.get(), &model};
                for (CBuffer* q : queues) {
                    q->EmptyBuffer();
                    float v = 0.0f;
                    for (int i = 0; i < rot; ++i) {
                        q->Write(0.0f);
                        q->Read(v);
                    }
                    for (int i = 0; i < fill; ++i) q->Write(static_cast<float>(-1 - i));
                }
                const int n = p + 9;  // room for a top-up from the queue
                const Vec x = sig::Noise(n, 1000.0, static_cast<uint32_t>(fill + rot + p));
                Vec got = x, want = x;
                const int r = chain.SendThroughCirBuf(got.data(), n, p);
                for (int i = 0; i < p; ++i) {
                    model.Write(want[static_cast<size_t>(i)]);
                    model.Read(want[static_cast<size_t>(i)]);
                }
                int delivered = p;
                while (delivered < n && model.Read(want[static_cast<size_t>(delivered)])) ++delivered;
                ASSERT_EQ(r, delivered);
                ASSERT_EQ(chain.fifo->count, model.count);
                for (int i = 0; i < n; ++i)
                    ASSERT_TRUE(SameBits(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)])) << "sample " << i;
                // What stays queued comes out in the same order.
                float a = 0.0f, b = 0.0f;
                while (model.Read(b)) {
                    ASSERT_TRUE(chain.fifo->Read(a));
                    ASSERT_TRUE(SameBits(a, b));
                }
                ASSERT_FALSE(chain.fifo->Read(a));
            }
}

// The 64/63 drift corrector filters runs of one quarter's pushes side by
// side; calls of one sample each never do, so they give the one-at-a-time
// form.
// The input overdrives the filters into the +-32767 clamp and carries a NaN
// and infinities, which the clamp must pass or bound exactly as the
// scalar comparisons do.
TEST(DriftFastPath, FourAtATimeMatchesOneSampleCalls) {
    Vec x = sig::Noise(3000, 40000.0, 73);
    x[700] = std::numeric_limits<float>::quiet_NaN();
    x[1500] = std::numeric_limits<float>::infinity();
    x[2300] = -std::numeric_limits<float>::infinity();
    x[2600] = -0.0f;
    for (int ratio : {64, -63}) {
        SCOPED_TRACE(testing::Message() << "ratio " << ratio);
        auto run = [&](const std::vector<int>& sizes) {
            CDriftCorrection2 dc(ratio);
            Vec out;
            for (size_t at = 0, k = 0; at < x.size(); ++k) {
                const int n = std::min<int>(sizes[k % sizes.size()], static_cast<int>(x.size() - at));
                Vec in(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at) + n);
                Vec buf(static_cast<size_t>(n + n / 63 + 2));
                const int r = dc.AdjustDrift(in.data(), n, buf.data(), static_cast<int>(buf.size()));
                out.insert(out.end(), buf.begin(), buf.begin() + r);
                at += static_cast<size_t>(n);
            }
            return out;
        };
        const Vec want = run({1});
        bool clamped = false;
        for (float v : want) clamped = clamped || v == 32767.0f || v == -32767.0f;
        EXPECT_TRUE(clamped);
        for (const std::vector<int>& sizes : {std::vector<int>{3000}, std::vector<int>{3, 4, 5, 64, 255, 1000, 7}}) {
            SCOPED_TRACE(testing::Message() << "first block " << sizes[0]);
            const Vec got = run(sizes);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(SameBits(got[i], want[i])) << "output " << i;
        }
    }
}
