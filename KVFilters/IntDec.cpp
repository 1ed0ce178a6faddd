/*
 * Converts the sampling rate of one channel of an interleaved block through stages of FIR
 * filtering, each with a factor from 2 to 7. Init or InitDecFactor has to come first: it picks the
 * factors, loads the coefficients and sizes the histories, and until then factor[0] is 1 and
 * blocks pass through. A single-stage setup filters straight between the caller's blocks, while
 * the chain rates run through scratchA and scratchB and then a delivery step. The stage helpers
 * check sizes and count inputs, and the selected kernel does the sums. Histories, phases and held
 * samples link one call to the next, so calls must follow stream order.
 */
#include "KVFilters/IntDec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

// Generated in double precision from the windowed-sinc formula, rounded to
// float. The filters are symmetric: the first half of each, then its mirror.
namespace {
// Writes each given value to slot k and to slot 2H - 1 - k, so the table is symmetric by
// construction. With H = 8, value 0 lands in slots 0 and 15, and value 7 in the middle slots 7 and
// 8.
template <size_t H>
constexpr std::array<float, 2 * H> Mirrored(const float (&half)[H]) {
    std::array<float, 2 * H> c{};
    for (size_t k = 0; k < H; ++k) c[k] = c[2 * H - 1 - k] = half[k];
    return c;
}
// Each table for factor M needs exactly 4 * M listed values, because the Init functions pass its
// length as 8 * M. Here that is 8 values for 16 taps.
constexpr auto kCoDec2 = Mirrored({
    -0.00334250834f, -0.00159799634f, 0.0126549555f, 0.0118260644f,
    -0.0468386002f, -0.0546713136f, 0.152576894f, 0.429392517f,
});
constexpr auto kCoDec3 = Mirrored({
    -0.00200462062f, -0.00251628505f, -0.000129290682f, 0.00699655293f,
    0.0129142581f, 0.00399581715f, -0.0240594167f, -0.0478804447f,
    -0.0245200917f, 0.0697216541f, 0.204106748f, 0.303375125f,
});
constexpr auto kCoDec4 = Mirrored({
    -0.00138741254f, -0.00193755876f, -0.00167351158f, 0.000406566658f,
    0.00462799333f, 0.00901640486f, 0.00920881983f, 0.00103972654f,
    -0.0152075486f, -0.0318738855f, -0.0353533812f, -0.0124880699f,
    0.0409946628f, 0.115109429f, 0.187410146f, 0.23210761f,
});
constexpr auto kCoDec5 = Mirrored({
    -0.00104695966f, -0.00148109312f, -0.00161194499f, -0.00105607754f,
    0.000609745621f, 0.0033901264f, 0.00645097392f, 0.00808544178f,
    0.00627720961f, -0.000231318278f, -0.0107880905f, -0.0221962649f,
    -0.0290907193f, -0.0254422985f, -0.00679312646f, 0.0275894422f,
    0.0735596567f, 0.122570843f, 0.163815305f, 0.187389135f,
});
constexpr auto kCoDec6 = Mirrored({
    -0.000835168466f, -0.00116983568f, -0.0013655714f, -0.0012653654f,
    -0.000640569371f, 0.000681357167f, 0.0026474644f, 0.00484682107f,
    0.00649776682f, 0.00660645962f, 0.00428838655f, -0.000824691844f,
    -0.00822295435f, -0.0163467079f, -0.0227135513f, -0.0243730731f,
    -0.0186145734f, -0.00375967263f, 0.0201800577f, 0.0511891358f,
    0.0854096934f, 0.117786631f, 0.143068582f, 0.156929374f,
});
constexpr auto kCoDec7 = Mirrored({
    -0.000692110567f, -0.00095383008f, -0.00114183803f, -0.00118539145f,
    -0.000967517961f, -0.000363491214f, 0.000696478179f, 0.00215902505f,
    0.00379885943f, 0.00521355309f, 0.00587729272f, 0.00525398366f,
    0.002952307f, -0.00111054815f, -0.00657895487f, -0.0126044238f,
    -0.0178964697f, -0.0208873209f, -0.0199928209f, -0.0139265908f,
    -0.00200668094f, 0.0156117389f, 0.0378350019f, 0.0626955107f,
    0.0875847116f, 0.109622069f, 0.126097873f, 0.13490957f,
});
}  // namespace

const float* const CoDec2 = kCoDec2.data();
const float* const CoDec3 = kCoDec3.data();
const float* const CoDec4 = kCoDec4.data();
const float* const CoDec5 = kCoDec5.data();
const float* const CoDec6 = kCoDec6.data();
const float* const CoDec7 = kCoDec7.data();

namespace {

// NaN fails v == v and becomes 0, and the limits are tested before the cast because converting an
// out-of-range float to short is undefined. The range is symmetric, so -32768.0f gives -32767; the
// cast drops the fraction, so -2.9f gives -2.
inline short ToShort(float v) noexcept {
    if (!(v == v)) return 0;
    if (v > 32767.0f) return 32767;
    if (v < -32767.0f) return -32767;
    return static_cast<short>(v);
}

// Valid for m from 2 to 7 only, with no check here: InitDecFactor rejects other values, and Init
// asks only for stages with a nonzero history length, whose factors are all at least 2.
const float* DecTable(int m) {
    const float* t[] = {CoDec2, CoDec3, CoDec4, CoDec5, CoDec6, CoDec7};
    return t[m - 2];
}

// The channel samples of a block with count interleaved slots from off on;
// the common steps 1 and 2 without a division, which costs tens of cycles on
// every call of a short block.
int ChannelCount(int count, int st, int off) noexcept {
    if (count <= off) return 0;
    // With count 10, st 3 and off 1 the slots are 1, 4 and 7: x is 8, 8 / 3 is 2, and adding 1
    // gives 3.
    const int x = count - off - 1;
    return (st == 1 ? x : st == 2 ? x >> 1 : x / st) + 1;
}

// Moves the channel slots of the first `count` interleaved samples to the front.
int Gather(float* buf, int count, int st, int off) noexcept {
    int n = 0;
    // Works in place because n never passes j for a step of at least 1, so no slot is overwritten
    // before it is read.
    for (int j = off; j < count; j += st) buf[n++] = buf[j];
    return n;
}

}  // namespace

void CIntDec::History::Init(int n) noexcept {
    std::fill(x, x + intdec::kWindowSize, 0.0f);
    size = n;
    turns = 0;
}

void CIntDec::History::Restart() noexcept {
    if (size <= 0) return;
    // The newest t values move to the front. With size 8 and turns 11, t is 3, and a b c d e f g h
    // becomes f g h a b c d e. The size check above also keeps this modulo from dividing by zero.
    const int t = static_cast<int>(turns % size);
    std::rotate(x, x + size - t, x + size);
    turns = 0;
}

CIntDec::CIntDec() = default;

CIntDec::~CIntDec() {
    KVFree(scratchA);
    KVFree(scratchB);
}

// The stage layout of each rate with one: factor and decimation history
// length per stage (0: not built). In the chains the lengths cross: stage-1
// taps run through decHist2 and vice versa.
struct RateLayout {
    int rate;
    int factor[3];
    int decLen[3];
};
// Each nonzero decLen is 8 times the factor of the stage that decimates through that history,
// which DecimateStage insists on. For 12000 Hz, decHist1 has 16 entries for factor[1] = 2 and
// decHist2 has 24 for factor[0] = 3.
constexpr RateLayout kRateLayouts[] = {
    {16000, {2, 1, 1}, {16, 0, 0}},  {24000, {3, 1, 1}, {24, 0, 0}},  {32000, {4, 1, 1}, {32, 0, 0}},
    {48000, {6, 1, 1}, {48, 0, 0}},  {12000, {3, 2, 1}, {16, 24, 0}}, {11025, {7, 5, 1}, {40, 56, 0}},
    {22050, {7, 5, 2}, {40, 56, 16}}, {44100, {7, 5, 4}, {40, 56, 32}},
};

void CIntDec::Restart(int st, int off) noexcept {
    stride = st;
    offset = off;
    overflowCount = 0;
    overflowRead = 0;
    decHeldCount = 0;
    kernels = &SelectedKernels<IntDecKernels>();
    dropDrift.Init(64);
    addDrift.Init(-63);
}

void CIntDec::Init(int rate, int st, int off) {
    if (rate < 8000 || rate > 48000) return;
    Restart(st, off);
    // For an unchanged rate the coefficients stay loaded and the first history pair is only
    // rotated; the other histories go on as they are. After factor mode this branch is not taken,
    // since InitDecFactor clears both byRate and sampleRate.
    if (rate == sampleRate && byRate != 0) {
        decHist1.Restart();
        intHist1.Restart();
    } else {
        sampleRate = rate;
        special = 0;
        // A rate with no table entry keeps these ones, and factor[0] == 1 is what Decimate and
        // Interpolate test for pass-through.
        factor[0] = factor[1] = factor[2] = 1;
        CCoefficient* coefs[3] = {&coef1, &coef2, &coef3};
        History* decs[3] = {&decHist1, &decHist2, &decHist3};
        History* ints[3] = {&intHist1, &intHist2, &intHist3};
        for (const RateLayout& r : kRateLayouts) {
            if (r.rate != rate) continue;
            // Splits the listed rates into single stages and chains: 48000 % 8000 is 0, while
            // 12000 % 8000 is 4000.
            special = rate % 8000 != 0 ? 1 : 0;
            for (int i = 0; i < 3; ++i) {
                factor[i] = r.factor[i];
                if (r.decLen[i] == 0) continue;
                coefs[i]->Init(8 * factor[i], DecTable(factor[i]));
                decs[i]->Init(r.decLen[i]);
                ints[i]->Init(8);
            }
        }
    }
    byRate = 1;
    // A phase is the number of inputs still to come until the next output. Starting at the factor,
    // a 48000 Hz stream gives its first output with the sixth input, and 48 inputs give 8 outputs.
    for (int i = 0; i < 3; ++i) phase[i] = factor[i];
    // The stage chains' scratch for the largest block, so that no block of
    // the audio path allocates (8 covers every chain's widest stage).
    if (special != 0) EnsureScratch(8 * kMaxBlock + 8 * stride);
}

void CIntDec::InitDecFactor(int m, int st, int off) {
    if (m < 2 || m > 7) return;
    Restart(st, off);
    special = 0;
    // Zero matches no rate that Init accepts, so the next Init rebuilds the coefficients and
    // histories that factor mode replaces here.
    sampleRate = 0;
    if (m != factor[0] || byRate != 0) {
        factor[0] = m;
        coef1.Init(8 * m, DecTable(m));
        decHist1.Init(8 * m);
        intHist1.Init(8);
    } else {
        decHist1.Restart();
        intHist1.Restart();
    }
    byRate = 0;
    phase[0] = m;
}

void CIntDec::ClearHistories() noexcept {
    // Phases and turn counts are left alone, so decimated outputs keep their place in the input
    // count. Unused stages have size 0 and are skipped.
    for (History* h : {&decHist1, &intHist1, &decHist2, &intHist2, &decHist3, &intHist3})
        std::fill(h->x, h->x + h->size, 0.0f);
    overflowCount = 0;
    overflowRead = 0;
    decHeldCount = 0;
}

int CIntDec::DecimateStage(const CCoefficient& coef, History& hist, int m, int32_t& ph, float* buf, int count,
                           int st, int off) noexcept {
    // The kernel for m reads 8 * m taps and as many history values without checking, so any
    // mismatch has to end here.
    if (st < 1 || off < 0 || m < 2 || m > 7 || hist.size != 8 * m || coef.size != 8 * m) return 0;
    hist.turns += ChannelCount(count, st, off);
    // The kernel returns the number of outputs; times st it becomes the interleaved count that
    // callers and later stages expect.
    return kernels->decimate[m - 2](coef.start, hist.x, &ph, buf, count, st, off) * st;
}

int CIntDec::InterpolateStage(const CCoefficient& coef, History& hist, int l, const float* in, int count,
                              float* out, int capacity, int st, int off, bool holdBack) noexcept {
    if (st < 1 || off < 0 || l < 2 || l > 7 || hist.size != 8 || coef.size < 8 * l) return 0;
    hist.turns += ChannelCount(count, st, off);
    // The kernel changes the queue through these pointers, so samples it holds back are already in
    // overflow when it returns. Unlike the decimating kernels, it returns an interleaved count.
    IntDecHeld held{overflow, &overflowRead, &overflowCount, kOverflowSize};
    return kernels->interpolate[l - 2](coef.start, hist.x, in, count, out, capacity, st, off,
                                       holdBack ? &held : nullptr);
}

int CIntDec::Decimate(float* buf, int count) noexcept {
    if (factor[0] == 1) return count;
    if (special != 0) return DecimateSpecial(buf, count);
    if (count <= 0 || buf == nullptr) return 0;
    return DecimateStage(coef1, decHist1, factor[0], phase[0], buf, count, stride, offset);
}

int CIntDec::Interpolate(float* in, int count, float* out, int capacity) noexcept {
    if (factor[0] == 1) {
        int n = count < capacity ? count : capacity;
        if (n < 0 || in == nullptr || out == nullptr) n = 0;
        // Pass-through copies whole interleaved slots, other channels included, and what exceeds
        // capacity is not held back. The move allows in and out to overlap.
        if (n > 0 && in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(float));
        return n;
    }
    if (out == nullptr) return 0;
    // Held-back samples first, as many as there are slots.
    const int slots = stride >= 1 ? ChannelCount(capacity, stride, offset) : 0;
    // Held samples are older than anything in this block, so they go out first. With stride 1,
    // offset 0, capacity 160 and 10 held, they take slots 0 to 9 and new output gets the other
    // 150.
    const int taken = overflowCount < slots ? overflowCount : slots;
    for (int i = 0; i < taken; ++i) out[offset + static_cast<long>(i) * stride] = overflow[overflowRead + i];
    overflowCount -= taken;
    overflowRead = overflowCount > 0 ? overflowRead + taken : 0;
    const int written = taken * stride;
    // A call without input can thus still drain held samples.
    if (count <= 0 || in == nullptr) return written;
    // written is a multiple of stride, so the shifted pointer still meets the channel at the same
    // offset.
    if (special != 0) return written + InterpolateSpecial(in, count, out + written, capacity - written);
    return written + InterpolateStage(coef1, intHist1, factor[0], in, count, out + written, capacity - written,
                                      stride, offset, true);
}

void CIntDec::EnsureScratch(int needed) {
    // Growing frees both buffers without copying them, so this must run before a chain puts
    // anything into scratch. Smaller requests reuse what is there.
    if (scratchA != nullptr && scratchSize >= needed) return;
    KVFree(scratchA);
    KVFree(scratchB);
    const int bytes = needed * static_cast<int>(sizeof(float));
    scratchA = static_cast<float*>(KVAlloc(bytes));
    scratchB = static_cast<float*>(KVAlloc(bytes));
    scratchSize = needed;
}

int CIntDec::DeliverOut(const float* src, int n, float* out, int capacity) noexcept {
    int written = 0;
    for (int i = 0; i < n; ++i) {
        // Once one sample fails this test, written stops growing and all later ones fail too,
        // which keeps the output in order.
        if (offset + written < capacity) {
            out[offset + written] = src[i];
            written += stride;
        } else if (overflowCount < kOverflowSize) {
            // The queue has reached the end of the array but has free room at its front. With
            // overflowRead 100 and overflowCount 412, the move opens 100 places at the end.
            // Samples that arrive when all 512 are in use are dropped.
            if (overflowRead + overflowCount == kOverflowSize) {
                std::memmove(overflow, overflow + overflowRead, static_cast<size_t>(overflowCount) * sizeof(float));
                overflowRead = 0;
            }
            overflow[overflowRead + overflowCount++] = src[i];
        }
    }
    return written;
}
int CIntDec::DeliverDown(const float* src, int n, float* buf, int count) noexcept {
    const int slots = count > offset ? (count - offset - 1) / stride + 1 : 0;
    int w = 0;
    int taken = 0;
    while (taken < decHeldCount && w < slots) buf[offset + stride * w++] = decHeld[taken++];
    // Closes the gap so that the oldest held sample is at index 0 again for the next call.
    if (taken > 0) {
        decHeldCount -= taken;
        std::memmove(decHeld, decHeld + taken, static_cast<size_t>(decHeldCount) * sizeof(float));
    }
    for (int i = 0; i < n; ++i) {
        // New samples may enter the block only when none are held, otherwise they would overtake
        // older ones. Beyond kDecHeldSize they are dropped.
        if (decHeldCount == 0 && w < slots)
            buf[offset + stride * w++] = src[i];
        else if (decHeldCount < kDecHeldSize)
            decHeld[decHeldCount++] = src[i];
    }
    return w * stride;
}

// Down: 12000 Hz goes up by 2 and down by 3. The 11025 Hz family decimates
// to 11025 Hz first (stage 3), goes up by 5 and down by 7 to 7875 Hz, and
// its 64/63 step (addDrift) gives 8000 Hz.
int CIntDec::DecimateSpecial(float* buf, int count) noexcept {
    if (count <= 0 || buf == nullptr) return 0;
    const int rate = sampleRate;
    // Scratch must hold the widest point of the chain, after interpolation: 2 times count at 12000
    // Hz, 5 times at 11025 Hz, 2.5 times at 22050 Hz and 1.25 times at 44100 Hz, each rounded up
    // to a larger whole factor.
    const int m = (rate == 12000 || rate == 22050) ? 3 : rate == 44100 ? 2 : 6;
    // The margin covers the pre-stage's rounding up on short blocks (one
    // sample of a 22050 Hz block interpolates to five).
    EnsureScratch(m * count + 8 * stride);
    int c = count;
    // Overwrites the front of the caller's block, which is free to change because the final result
    // is written there as well.
    if (factor[2] > 1) c = DecimateStage(coef3, decHist3, factor[2], phase[2], buf, count, stride, offset);
    const int w = InterpolateStage(coef2, intHist2, factor[1], buf, c, scratchA, scratchSize, stride, offset, false);
    // A stage returns outputs * stride, and counting from offset finds all of them again only
    // while offset is below stride. At 12000 Hz the two stages go 12000 to 24000 to 8000 Hz.
    const int d = DecimateStage(coef1, decHist2, factor[0], phase[0], scratchA, w, stride, offset);
    // The drift step and DeliverDown take contiguous samples, so the channel slots are packed
    // first.
    const int n = Gather(scratchA, d, stride, offset);
    if (rate == 12000) return DeliverDown(scratchA, n, buf, count);
    const int r = addDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    return DeliverDown(scratchB, r > 0 ? r : 0, buf, count);
}

// Up: the same stages in reverse order, with the 64/63 step dropDrift.
int CIntDec::InterpolateSpecial(float* in, int count, float* out, int capacity) noexcept {
    if (count <= 0 || in == nullptr) return 0;
    const int rate = sampleRate;
    // The first stage triples the count at 12000 Hz and multiplies it by 7 otherwise; no later
    // stage needs more, as 7 / 5 * 4 is 5.6.
    EnsureScratch((rate == 12000 ? 4 : 8) * count + 8 * stride);
    const int w = InterpolateStage(coef1, intHist1, factor[0], in, count, scratchA, scratchSize, stride, offset,
                                   false);
    // At 12000 Hz the decimation by 2 counts in phase[0], which starts at 3, so its first output
    // comes with the third sample; the other rates start phase[1] at 5.
    int32_t& ph = rate == 12000 ? phase[0] : phase[1];
    const int d = DecimateStage(coef2, decHist1, factor[1], ph, scratchA, w, stride, offset);
    const int n = Gather(scratchA, d, stride, offset);
    if (rate == 12000) return DeliverOut(scratchA, n, out, capacity);
    // At this point 8000 Hz has become 8000 * 7 / 5 = 11200 Hz, and 63/64 of that is 11025 Hz.
    int r = dropDrift.AdjustDrift(scratchA, n, scratchB, scratchSize);
    if (r < 0) r = 0;
    if (factor[2] > 1) {
        // Interpolation writes more samples than it reads, so its input has to move out of the
        // buffer that receives the output. The data is already packed, hence stride 1 and offset
        // 0.
        std::memcpy(scratchA, scratchB, static_cast<size_t>(r) * sizeof(float));
        r = InterpolateStage(coef3, intHist3, factor[2], scratchA, r, scratchB, scratchSize, 1, 0, false);
    }
    return DeliverOut(scratchB, r, out, capacity);
}

int CIntDec::Decimate(short* buf, int count) {
    const int n = count > 0 && buf != nullptr ? count : 0;
    auto* f = static_cast<float*>(KVAlloc(n * static_cast<int>(sizeof(float))));
    for (int i = 0; i < n; ++i) f[i] = static_cast<float>(buf[i]);
    // For a null buffer or a count of zero or less, pass-through still returns count, as the float
    // version does, and other modes return 0.
    const int r = Decimate(f, n > 0 ? count : (factor[0] == 1 ? count : 0));
    // All slots are written back, including other channels, whose values survive the round trip
    // except -32768, which becomes -32767.
    for (int i = 0; i < n; ++i) buf[i] = ToShort(f[i]);
    KVFree(f);
    return r;
}

int CIntDec::Interpolate(short* in, int count, short* out, int capacity) {
    const int nIn = count > 0 && in != nullptr ? count : 0;
    const int nOut = capacity > 0 && out != nullptr ? capacity : 0;
    auto* fi = static_cast<float*>(KVAlloc(nIn * static_cast<int>(sizeof(float))));
    auto* fo = static_cast<float*>(KVAlloc(nOut * static_cast<int>(sizeof(float))));
    for (int i = 0; i < nIn; ++i) fi[i] = static_cast<float>(in[i]);
    // Loads the caller's present output, because the loop after the conversion writes back every
    // slot: other channels and the unwritten tail would otherwise receive whatever the new buffer
    // contained.
    for (int i = 0; i < nOut; ++i) fo[i] = static_cast<float>(out[i]);
    const int r = Interpolate(fi, nIn, fo, nOut);
    for (int i = 0; i < nOut; ++i) out[i] = ToShort(fo[i]);
    KVFree(fi);
    KVFree(fo);
    return r;
}
