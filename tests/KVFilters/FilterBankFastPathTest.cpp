// Filter bank batch paths (batched FIFO moves, the gate over runs of frames,
// the analysis and synthesis over lane groups) against plain per-sample,
// per-band forms of the same float operations, bit for bit, for every kernel
// variant, on awkward sizes: band counts that are not multiples of four, FIFO
// positions next to the wrap, FIFOs that fill up or run dry, odd strides and
// block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KVFilters/Buffers.h"
#include "KVFilters/KV_FFT.h"
#include "KVFilters/Recom.h"
#include "KVFilters/Split.h"
#include "common/GateStorage.h"
#include "common/Signals.h"
#include "tests/KVFilters/VariantCases.h"
#include "tests/KVFilters/SubbandReference.h"

namespace {

// Compares floats by representation: -0.0 and 0.0 come out different, and a NaN equals a NaN of
// the same pattern, neither of which == gives.
uint32_t Bits(float v) {
    uint32_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Owns the buffers and keeps a parallel array of raw pointers, because the bank functions take
// CBuffer**. The buffers live on the heap, so the pointers hold until the set is destroyed.
struct FifoSet {
    FifoSet(int k, int size) {
        for (int i = 0; i < k; ++i) owned.push_back(std::make_unique<CBuffer>(size, 0));
        for (auto& b : owned) ptrs.push_back(b.get());
    }
    CBuffer** get() { return ptrs.data(); }
    std::vector<std::unique_ptr<CBuffer>> owned;
    std::vector<CBuffer*> ptrs;
};

// Everything a FIFO's user can observe: count, flag, positions and contents.
void ExpectSameFifo(const CBuffer& a, const CBuffer& b) {
    // Must hold before the loop below, which indexes both buffers up to a's capacity. A failed
    // ASSERT returns only from this helper; the calling test carries on.
    ASSERT_EQ(a.capacity, b.capacity);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.empty, b.empty);
    // Positions are compared as offsets because the two buffers have separate storage.
    EXPECT_EQ(a.readPos - a.start, b.readPos - b.start);
    EXPECT_EQ(a.writePos - a.start, b.writePos - b.start);
    // Covers the whole storage, also slots already read, so a batch move that writes outside its
    // run is caught even if count and positions agree.
    for (int i = 0; i < a.capacity; ++i) ASSERT_EQ(Bits(a.start[i]), Bits(b.start[i])) << "slot " << i;
}

// ---------------------------------------------------------------- FIFO moves

struct MoveCase {
    const char* name;
    int K;
    int frames;  // frames written
    int read;    // frames read back
    int fill;    // samples in each FIFO before the move, plus (k % 3)·spread for band k
    int shift;   // samples written and read first, plus (k % 3)·spread: positions near the wrap
    int spread;
};
std::ostream& operator<<(std::ostream& os, const MoveCase& c) { return os << c.name; }

class FifoMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(FifoMoves, BatchMovesMatchPerSampleWritesAndReads) {
    const MoveCase& c = GetParam();
    constexpr int kSize = 20;  // capacity 24
    FifoSet fast(c.K, kSize), slow(c.K, kSize);
    float next = 1.0f;
    for (int k = 0; k < c.K; ++k) {
        // Gives neighbouring bands different positions and fill levels, so a group of four cannot
        // be moved as if aligned. With fill 22 and spread 1, bands 0, 1 and 2 ask for 22, 23 and
        // 24 samples, the last being the full capacity.
        const int extra = (k % 3) * c.spread;
        for (auto* set : {&fast, &slow}) {
            CBuffer* b = set->ptrs[static_cast<size_t>(k)];
            float sink = 0.0f;
            // Writing and then reading the same number of samples moves both positions on without
            // leaving data behind. A shift of 16 in a capacity of 24 leaves eight slots before the
            // wrap, so a run of nine frames has to split there.
            for (int i = 0; i < c.shift + extra; ++i) b->Write(0.5f);
            for (int i = 0; i < c.shift + extra; ++i) b->Read(sink);
            // Bands start 100 apart and get far fewer samples than that, so a value that lands in
            // the wrong band is recognisable.
            for (int i = 0; i < c.fill + extra; ++i) b->Write(next + static_cast<float>(i));
        }
        next += 100.0f;
    }
    // The extra sample keeps the vector non-empty when a case has no frames.
    const auto values = sig::Noise(c.K * c.frames + 1, 1000.0, 7);

    SubbandWriteFrames(fast.get(), c.K, values.data(), c.frames);
    for (int f = 0; f < c.frames; ++f)
        for (int k = 0; k < c.K; ++k) slow.ptrs[static_cast<size_t>(k)]->Write(values[static_cast<size_t>(f * c.K + k)]);
    for (int k = 0; k < c.K; ++k) {
        SCOPED_TRACE("write, band " + std::to_string(k));
        ExpectSameFifo(*fast.ptrs[static_cast<size_t>(k)], *slow.ptrs[static_cast<size_t>(k)]);
    }

    // One slot more than the read should fill. It holds -7 in both vectors and is included in the
    // comparison, so a write past the end shows up.
    std::vector<float> got(static_cast<size_t>(c.K * c.read) + 1, -7.0f);
    std::vector<float> want(got.size(), -7.0f);
    SubbandReadFrames(fast.get(), c.K, got.data(), c.read);
    for (int f = 0; f < c.read; ++f)
        for (int k = 0; k < c.K; ++k) {
            // Starts from zero for every sample, so a read from a dry FIFO cannot pick up the
            // previous band's value.
            float v = 0.0f;
            slow.ptrs[static_cast<size_t>(k)]->Read(v);
            want[static_cast<size_t>(f * c.K + k)] = v;
        }
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(Bits(got[i]), Bits(want[i])) << "sample " << i;
    for (int k = 0; k < c.K; ++k) {
        SCOPED_TRACE("read, band " + std::to_string(k));
        ExpectSameFifo(*fast.ptrs[static_cast<size_t>(k)], *slow.ptrs[static_cast<size_t>(k)]);
    }
}

// Spread makes bands hit a limit at different frames. In the reading_dry case, bands 0 to 3 hold
// 1, 2, 3 and 1 samples; after six writes they hold 7, 8, 9 and 7, and nine reads exhaust all but
// band 2 early. In the filling_up case, 10, 11 or 12 samples plus 13 frames ask for 23, 24 or 25
// places out of 24.
INSTANTIATE_TEST_SUITE_P(Sizes, FifoMoves,
                         ::testing::Values(MoveCase{"one_band", 1, 5, 7, 0, 3, 1},
                                           MoveCase{"four_bands_no_frames", 4, 0, 0, 2, 0, 1},
                                           MoveCase{"four_bands_runs_end_at_the_wrap", 4, 9, 9, 0, 16, 0},
                                           MoveCase{"four_bands_wrap_inside_a_run", 4, 11, 11, 1, 17, 0},
                                           MoveCase{"four_bands_reading_dry", 4, 6, 9, 1, 5, 1},
                                           MoveCase{"four_bands_three_and_two_left", 4, 7, 6, 0, 2, 1},
                                           MoveCase{"eight_bands_one_and_three_left", 8, 5, 7, 3, 9, 1},
                                           MoveCase{"seven_bands_filling_up", 7, 13, 13, 10, 5, 1},
                                           MoveCase{"eight_bands_full_before", 8, 6, 4, 22, 11, 1},
                                           MoveCase{"nine_bands_long_batch", 9, 17, 17, 0, 20, 0},
                                           MoveCase{"thirty_two_bands", 32, 16, 16, 3, 21, 0},
                                           MoveCase{"one_frame_near_the_wrap", 32, 1, 1, 2, 21, 1},
                                           MoveCase{"one_frame_into_full_fifos", 8, 1, 1, 23, 0, 1},
                                           MoveCase{"one_frame_read_dry", 8, 0, 1, 0, 5, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- gate

struct GateCase {
    const char* name;
    int K;
    int batch;          // frames per call
    int32_t startCount; // frameCount at the start (negative counts take the per-band path)
};
std::ostream& operator<<(std::ostream& os, const GateCase& c) { return os << c.name; }

using GateRuns = kvtest::VariantCases<GateCase>;

// 1300 frames cross the start-up phase and the window boundaries at 126,
// 377 and 878 frames; the input has silences, signed zeros, subnormal and
// huge values.
TEST_P(GateRuns, BatchedGateMatchesPerBandSteps) {
    const GateCase& c = TheCase();
    constexpr int kFrames = 1300;
    auto x = sig::Noise(kFrames * c.K, 3000.0, 11);
    for (int f = 200; f < 260; ++f)
        for (int k = 0; k < c.K; ++k) x[static_cast<size_t>(f * c.K + k)] = (k & 1) ? -0.0f : 0.0f;
    for (int f = 600; f < 640; ++f)
        for (int k = 0; k < c.K; ++k) x[static_cast<size_t>(f * c.K + k)] = std::numeric_limits<float>::denorm_min() * static_cast<float>(k + 1);
    // Close to the largest finite float, about 3.4e38, so doubling it would already overflow.
    for (int k = 0; k < c.K; ++k) x[static_cast<size_t>(700 * c.K + k)] = 3.0e38f;
    // The batched gate overwrites x, so the reference needs its own copy, taken after the special
    // values are in place.
    std::vector<float> y(x);

    GateStorage fast(c.K);
    subref::Gate slow(c.K);
    fast.frameCount = slow.frameCount = c.startCount;
    // Taken once and used for all batches. The counters checked after each batch are read from the
    // storage, so the gate has to update them through this view.
    const SubbandGateState fs = fast.View();
    for (int f = 0; f < kFrames; f += c.batch) {
        // The last batch may be shorter: batches of 7 cover 1295 frames and leave 5, batches of 16
        // leave 4.
        const int n = std::min(c.batch, kFrames - f);
        SubbandNoiseGateFrames(fs, x.data() + f * c.K, c.K, n);
        for (int g = f; g < f + n; ++g)
            for (int k = 0; k < c.K; ++k) {
                float& v = y[static_cast<size_t>(g * c.K + k)];
                v = subref::GateStep(slow, v, k);
            }
        // Checked after every batch so that a diverging counter stops the test early; f is the
        // first frame of the batch at fault.
        ASSERT_EQ(fast.frameCount, slow.frameCount) << "frame " << f;
        ASSERT_EQ(fast.windowLen, slow.windowLen) << "frame " << f;
    }
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(Bits(x[i]), Bits(y[i])) << "frame " << i / c.K << " band " << i % c.K;
    // The state is compared as well as the output, since a difference arising in the last frames
    // might not have reached a sample yet.
    for (int k = 0; k < c.K; ++k) {
        const size_t i = static_cast<size_t>(k);
        EXPECT_EQ(Bits(fast.level[k]), Bits(slow.level[i]));
        EXPECT_EQ(Bits(fast.noise[k]), Bits(slow.noise[i]));
        EXPECT_EQ(Bits(fast.minimum[k]), Bits(slow.minimum[i]));
        EXPECT_EQ(Bits(fast.runningMin[k]), Bits(slow.runningMin[i]));
        EXPECT_EQ(Bits(fast.gain[k]), Bits(slow.gain[i]));
    }
}

INSTANTIATE_VARIANT_CASES(GateRuns, GateCase, GateCase{"one_band_batches_of_7", 1, 7, 0},
                          GateCase{"five_bands_single_frames", 5, 1, 0}, GateCase{"eight_bands_batches_of_16", 8, 16, 0},
                          GateCase{"twelve_bands_batches_of_3", 12, 3, 0},
                          GateCase{"thirty_two_bands_batches_of_16", 32, 16, 0},
                          GateCase{"thirty_two_bands_negative_count", 32, 16, -5},
                          GateCase{"thirty_six_bands_batches_of_13", 36, 13, 0});

// ---------------------------------------------------------------- bank

// The splitter's frame step sample by sample and band by band, on the
// splitter's own tables: polyphase sums in block order, the pre-twiddle
// product, the forward transform, 8·Re(X·r), then the gate.
struct ScalarSplit {
    ScalarSplit(const CSplit& s, int gateOn) : K(s.numBands), D(s.hop), N(s.length), history(static_cast<size_t>(N)), gate(K) {
        fft.Init(1, K);
        on = gateOn;
    }
    void Frame(const CSplit& s, std::vector<std::vector<float>>& bands) {
        std::vector<KVComplex> buf(static_cast<size_t>(K));
        for (int i = 0; i < K; ++i) {
            float re = 0.0f, im = 0.0f;
            // The blocks are added in ascending order because float addition is not associative;
            // another order could change the last bits. K = 32 and N = 256 give four terms per
            // sum.
            for (int q = 0; q < N / (2 * K); ++q) {
                const int ne = i + q * 2 * K;
                // Offsets count from the oldest sample and wrap in the ring. For K = 32 and N =
                // 256 the largest ne is 31 + 192 = 223, so ne + K ends at 255, the last table
                // entry.
                re += history[static_cast<size_t>((oldest + ne) % N)] * s.winEven[ne];
                im += history[static_cast<size_t>((oldest + ne + K) % N)] * s.winOdd[ne + K];
            }
            const KVComplex b = s.preTwiddle[i];
            buf[static_cast<size_t>(i)] = KVComplex{re * b.re - im * b.im, re * b.im + im * b.re};
        }
        fft.FFT(1, buf.data(), buf.data());
        const KVComplex* r = s.rotation[rot];
        for (int k = 0; k < K; ++k) {
            float v = 8.0f * (buf[static_cast<size_t>(k)].re * r[k].re - buf[static_cast<size_t>(k)].im * r[k].im);
            if (on) v = subref::GateStep(gate, v, k);
            bands[static_cast<size_t>(k)].push_back(v);
        }
        // Moves on once per frame, so the rotation rows repeat after D frames. The reference must
        // run exactly as many frames as the splitter to stay on the same row.
        rot = (rot + 1) % D;
    }
    void Push(const CSplit& s, float v, std::vector<std::vector<float>>& bands) {
        history[static_cast<size_t>(oldest)] = v;
        // Advanced before Frame runs, so the slot after the newest sample, which is the next to be
        // overwritten, is the one Frame reads as oldest.
        oldest = (oldest + 1) % N;
        if (++collected == D) {
            collected = 0;
            Frame(s, bands);
        }
    }
    // Members are initialised in declaration order, so K and N have to stay above history and
    // gate, whose constructors use them.
    int K, D, N;
    std::vector<float> history;
    int oldest = 0, collected = 0, rot = 0, on = 0;
    CKV_FFT fft;
    subref::Gate gate;
};

// The recombiner's frame step band by band on its own tables: y·r, the
// inverse transform, the post-twiddle product, overlap-add into a ring.
struct ScalarRecom {
    explicit ScalarRecom(const CRecom& r, int gateOn) : K(r.numBands), D(r.hop), N(r.length), ring(static_cast<size_t>(N)), gate(K) {
        fft.Init(1, K);
        on = gateOn;
    }
    // Takes y by value because the gate replaces its entries. Each call appends D samples to out.
    void Frame(const CRecom& r, std::vector<float> y, std::vector<float>& out) {
        std::vector<KVComplex> buf(static_cast<size_t>(K));
        const KVComplex* rt = r.rotation[rot];
        for (int k = 0; k < K; ++k) {
            if (on) y[static_cast<size_t>(k)] = subref::GateStep(gate, y[static_cast<size_t>(k)], k);
            buf[static_cast<size_t>(k)] = KVComplex{y[static_cast<size_t>(k)] * rt[k].re, y[static_cast<size_t>(k)] * rt[k].im};
        }
        rot = (rot + 1) % D;
        fft.FFT(0, buf.data(), buf.data());
        for (int i = 0; i < K; ++i) {
            const KVComplex a = buf[static_cast<size_t>(i)];
            const KVComplex b = r.postTwiddle[i];
            const float re = a.re * b.re - a.im * b.im;
            const float im = a.re * b.im + a.im * b.re;
            for (int q = 0; q < N / (2 * K); ++q) {
                const int ne = i + q * 2 * K;
                // ne covers the first K slots of every 2K block and ne + K the second K, so one
                // frame touches each ring slot once. Only the order of frames affects the rounding
                // of a sum.
                ring[static_cast<size_t>((pos + ne) % N)] += re * r.winEven[ne];
                ring[static_cast<size_t>((pos + ne + K) % N)] -= im * r.winOdd[ne + K];
            }
        }
        // Delivers the D slots that later frames no longer reach, and clears them because they
        // become the far end of the next frame. With N = 256 and D = 16, a sample gathers parts
        // from 16 frames once the ring has filled.
        for (int t = 0; t < D; ++t) {
            out.push_back(ring[static_cast<size_t>(pos)]);
            ring[static_cast<size_t>(pos)] = 0.0f;
            pos = (pos + 1) % N;
        }
    }
    int K, D, N;
    std::vector<float> ring;
    int pos = 0, rot = 0, on = 0;
    CKV_FFT fft;
    subref::Gate gate;
};

struct BankCase {
    const char* name;
    // The window is 2·L long, so L = 128 is the N256 in the case names.
    int K, D, L;
    int stride;
    int gates;  // 0 none, 1 recombiner, 2 both
};
std::ostream& operator<<(std::ostream& os, const BankCase& c) { return os << c.name; }

using BankFastPath = kvtest::VariantCases<BankCase>;

// Blocks of 1 to 700 samples (some whole batches of frames, some a sample
// short of a frame); the FIFOs are drained after every Split, as the noise
// reducer does, except every fifth call, so that several calls' frames pile up.
TEST_P(BankFastPath, SplitAndRecomMatchScalarFrameSteps) {
    const BankCase& c = TheCase();
    // The splitter fills these FIFOs and the recombiner drains them. Declared first, they are
    // destroyed after both users.
    FifoSet fifos(c.K, 256);
    CSplit split;
    CRecom recom;
    split.Init(c.K, c.D, c.L, fifos.get(), c.gates == 2 ? 1 : 0);
    recom.Init(c.K, c.D, c.L, fifos.get());
    recom.EnableLumora(c.gates >= 1 ? 1 : 0);
    ASSERT_EQ(split.numBands, c.K);
    ASSERT_EQ(recom.length, 2 * c.L);

    // Built after Init because the constructors copy the sizes it sets.
    ScalarSplit refSplit(split, c.gates == 2);
    ScalarRecom refRecom(recom, c.gates >= 1);
    std::vector<std::vector<float>> refBands(static_cast<size_t>(c.K));
    // Without it every later reference frame would be one behind, in the output and in the
    // rotation row.
    refSplit.Frame(split, refBands);  // the zero frame of Init

    const int samples = 30000;
    const auto x = sig::Sum(sig::SpeechLike(16000, samples, 8000.0, 3), sig::GaussianNoise(samples, 800.0, 4));
    // Only every stride-th sample carries signal; the others stay zero.
    std::vector<float> in(static_cast<size_t>(samples * c.stride), 0.0f);
    for (int i = 0; i < samples; ++i) in[static_cast<size_t>(i * c.stride)] = x[static_cast<size_t>(i)];

    // A frame gives D output samples, so this has room for 260 frames, a little over the FIFO size
    // asked for.
    std::vector<float> got, want, frame(static_cast<size_t>(260 * c.D));
    std::mt19937 gen(5);
    size_t pos = 0;
    for (int call = 0; pos < static_cast<size_t>(samples); ++call) {
        // Mixes exactly 16 frames' worth, one sample less than a frame, and random lengths. With D
        // = 1 the middle choice is 0: the call does nothing and the next one goes on from the same
        // position.
        int n = call % 7 == 3 ? 16 * c.D : call % 7 == 5 ? c.D - 1 : 1 + static_cast<int>(gen() % 700);
        n = std::min(n, samples - static_cast<int>(pos));
        float* p = in.data() + pos * static_cast<size_t>(c.stride);
        int count = n * c.stride;
        // Split lowers count by what it consumed and may stop early when the FIFOs fill. With D =
        // 1, 700 samples make 700 frames, far more than a FIFO holds, so draining and splitting
        // must alternate.
        while (count > 0) {
            split.Split(p, count, c.stride);
            // Skips the drain only once the input is used up; with input left and full FIFOs,
            // Split could not get any further.
            if (call % 5 == 4 && count == 0) break;  // leave these frames for the next call
            int produced = 0;
            recom.Recom(frame.data(), produced);
            got.insert(got.end(), frame.begin(), frame.begin() + produced);
        }
        for (int i = 0; i < n; ++i) refSplit.Push(split, x[pos + static_cast<size_t>(i)], refBands);
        pos += static_cast<size_t>(n);
    }
    // The last call may have been one that left its frames in the FIFOs.
    int produced = 0;
    recom.Recom(frame.data(), produced);
    got.insert(got.end(), frame.begin(), frame.begin() + produced);

    // The reference recombiner can run after all splitting, as it shares no state with the
    // reference splitter. refBands is ordered by band, so each frame is gathered across the bands
    // first.
    for (size_t f = 0; f < refBands[0].size(); ++f) {
        std::vector<float> y(static_cast<size_t>(c.K));
        for (int k = 0; k < c.K; ++k) y[static_cast<size_t>(k)] = refBands[static_cast<size_t>(k)][f];
        refRecom.Frame(recom, y, want);
    }
    ASSERT_EQ(got.size(), want.size());
    // Equal sizes alone would also pass if both outputs were empty or cut short. For D = 16, 30000
    // samples make 1875 frames, and the zero frame brings the output to 30016 samples, against a
    // bound of 29680.
    ASSERT_GT(got.size(), static_cast<size_t>(samples - 20 * c.D));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(Bits(got[i]), Bits(want[i])) << "sample " << i;
}

// Hops of 12 and 3 do not divide the window length, so frames start at changing places in the
// ring. K = 2 has fewer bands than one group of four.
INSTANTIATE_VARIANT_CASES(BankFastPath, BankCase, BankCase{"K32_D16_N256_both_gates", 32, 16, 128, 1, 2},
                          BankCase{"K32_D16_N256_stride2_recom_gate", 32, 16, 128, 2, 1},
                          BankCase{"K16_D8_N128_both_gates", 16, 8, 64, 1, 2},
                          BankCase{"K16_D8_N128_stride3_ungated", 16, 8, 64, 3, 0},
                          BankCase{"K8_D4_N256_both_gates", 8, 4, 128, 1, 2},
                          BankCase{"K32_D12_N256_both_gates", 32, 12, 128, 1, 2},
                          BankCase{"K64_D16_N256_recom_gate", 64, 16, 128, 2, 1},
                          BankCase{"K4_D3_N128_both_gates", 4, 3, 64, 1, 2},
                          BankCase{"K2_D1_N128_both_gates", 2, 1, 64, 1, 2});

}  // namespace
