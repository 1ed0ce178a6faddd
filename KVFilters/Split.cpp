#include "KVFilters/Split.h"

#include <array>
#include <cmath>

#include "KVFilters/Lanes.h"

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.28318530717958647692f;

}  // namespace

// Built on first use: filter objects of other translation units may be
// initialised during static initialisation, before any namespace-scope table.
const float* SubbandHannWindow(int length) noexcept {
    const auto hann = [](auto w) {  // M points without the zero end points
        const double m = static_cast<double>(w.size()), pi = 3.14159265358979323846;
        for (size_t n = 0; n < w.size(); ++n)
            w[n] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * pi * static_cast<double>(n + 1) / (m + 1))));
        return w;
    };
    static const std::array<float, 129> g_pw = hann(std::array<float, 129>{});
    static const std::array<float, 257> g_pw2 = hann(std::array<float, 257>{});
    return length == 128 ? g_pw.data() : length == 256 ? g_pw2.data() : nullptr;
}

void SubbandGateCreateBlock(int numBands, float*& level, float*& noise, float*& minimum, float*& runningMin,
                            float*& gain) {
    const int K = numBands;
    level = SubbandAlloc<float>(5 * K);
    noise = level + K;
    minimum = level + 2 * K;
    runningMin = level + 3 * K;
    gain = level + 4 * K;
    for (int k = 0; k < K; ++k) minimum[k] = runningMin[k] = 32767.0f;
}

namespace {

// Band 0's window step for the next frame: whether band 0 and the other bands
// (which test its count for 0) are at a window boundary, and whether the gate
// is in its start-up phase. The two boundaries differ only from a count of -1.
struct WindowStep {
    bool first, rest, startUp;
};

inline WindowStep StepWindow(const SubbandGateState& s) noexcept {
    const bool boundary = s.frameCount >= s.windowLen;
    if (boundary) {
        s.frameCount = 0;
        if (s.windowLen <= 999) s.windowLen = 2 * s.windowLen < 1000 ? 2 * s.windowLen : 1000;
    } else {
        ++s.frameCount;
    }
    return {boundary, s.frameCount == 0, s.windowLen <= 499};
}

}  // namespace

float SubbandNoiseGate(const SubbandGateState& s, float x, int k) noexcept {
    const bool boundary = k == 0 ? StepWindow(s).first : s.frameCount == 0;
    SelectedKernels<SubbandKernels>().gate(s, &x, 1, 1, k, k + 1, boundary, s.windowLen <= 499);
    return x;
}

void SubbandNoiseGateFrames(const SubbandGateState& s, float* x, int K, int frames,
                            const SubbandKernels* table) noexcept {
    const SubbandKernels& kernels = table != nullptr ? *table : SelectedKernels<SubbandKernels>();
    for (int f = 0; f < frames;) {
        float* const xf = x + f * K;
        const WindowStep w = StepWindow(s);
        if (w.first != w.rest) {
            kernels.gate(s, xf, K, 1, 0, 1, w.first, w.startUp);
            kernels.gate(s, xf + 1, K, 1, 1, K, w.rest, w.startUp);
            ++f;
            continue;
        }
        // The frames that follow in the same window state (no boundary, and
        // no count of -1 to step from) take their window steps at once.
        int more = w.first ? 0 : frames - f - 1;
        if (more > s.windowLen - s.frameCount) more = s.windowLen - s.frameCount;
        if (s.frameCount < 0 && more > -s.frameCount - 1) more = -s.frameCount - 1;
        if (more < 0) more = 0;
        s.frameCount += more;
        const int run = 1 + more;
        kernels.gate(s, xf, K, run, 0, K, w.first, w.startUp);
        f += run;
    }
}

namespace {

using B = kvlanes::Baseline;

// One band's column of a batch (frame f's sample at v[f·K]) to its FIFO
// (kWrite) or back, 0 for what an empty FIFO cannot give.
template <bool kWrite>
void MoveColumn(CBuffer* fifo, float* v, int K, int frames) noexcept {
    const CBuffer::Span s = kWrite ? fifo->Writable(frames) : fifo->Readable(frames);
    for (int f = 0; f < (kWrite ? s.Count() : frames); ++f) {
        if constexpr (kWrite)
            s[f] = v[f * K];
        else
            v[f * K] = f < s.Count() ? s[f] : 0.0f;
    }
    if constexpr (kWrite)
        fifo->Commit(s.Count());
    else
        fifo->Consume(s.Count());
}

// A register's width of bands at a time while their FIFOs all take (give) the
// whole batch: blocks of width frames by width bands are transposed in
// registers while no FIFO's storage wraps within them; the rest go sample by
// sample.
template <bool kWrite>
void MoveFrames(CBuffer* const* fifos, int K, float* v, int frames) noexcept {
    constexpr int W = B::kWidth;
    int k = 0;
    for (; k + W <= K; k += W) {
        CBuffer::Span s[W];
        int run = frames;
        bool whole = true;
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
            s[j] = kWrite ? fifos[k + j]->Writable(frames) : fifos[k + j]->Readable(frames);
            run = s[j].firstCount < run ? s[j].firstCount : run;
            whole = whole && s[j].Count() == frames;
        }
        if (!whole) {
            for (int j = 0; j < W; ++j) MoveColumn<kWrite>(fifos[k + j], v + k + j, K, frames);
            continue;
        }
        int f = 0;
        for (; f + W <= run; f += W) {
            B::V r[W];
#pragma GCC unroll 8
            for (int i = 0; i < W; ++i) r[i] = B::Load(kWrite ? v + (f + i) * K + k : s[i].first + f);
            B::Transpose(r);  // frame rows to band runs, or back
#pragma GCC unroll 8
            for (int i = 0; i < W; ++i) B::Store(kWrite ? s[i].first + f : v + (f + i) * K + k, r[i]);
        }
        for (; f < frames; ++f)
#pragma GCC unroll 8
            for (int j = 0; j < W; ++j) {
                if constexpr (kWrite)
                    s[j][f] = v[f * K + k + j];
                else
                    v[f * K + k + j] = s[j][f];
            }
#pragma GCC unroll 8
        for (int j = 0; j < W; ++j) {
            if constexpr (kWrite)
                fifos[k + j]->Commit(frames);
            else
                fifos[k + j]->Consume(frames);
        }
    }
    for (; k < K; ++k) MoveColumn<kWrite>(fifos[k], v + k, K, frames);
}

}  // namespace

void SubbandWriteFrames(CBuffer* const* fifos, int K, const float* v, int frames) noexcept {
    MoveFrames<true>(fifos, K, const_cast<float*>(v), frames);  // only read
}

void SubbandReadFrames(CBuffer* const* fifos, int K, float* v, int frames) noexcept {
    MoveFrames<false>(fifos, K, v, frames);
}

namespace {

SubbandTables BuildTables(int K, int D, int L, int sign) {
    const int N = 2 * L;
    SubbandTables t{};
    // The windowed-sinc prototype h[0 .. N]: sin(πx)/(πx) at x = w·m/(2K) for
    // m = -L .. L (w = 1 for the analysis, 2 for the synthesis), times the
    // Hann window, scaled to unit sum.
    const float* window = SubbandHannWindow(N);
    float* h = SubbandAlloc<float>(N + 1);
    float sum = 0.0f;
    for (int m = -L; m <= L; ++m) {
        const float px = kPiF * (static_cast<float>((sign > 0 ? 2 : 1) * m) / static_cast<float>(2 * K));
        h[m + L] = m == 0 ? 1.0f : std::sin(px) / px;
        h[m + L] *= window[m + L];
        sum += h[m + L];
    }
    for (int i = 0; i <= N; ++i) h[i] /= sum;
    // Block signs exp(sign·j·π·b/2): the real parts, then the imaginary parts per sign.
    static constexpr float kCos[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static constexpr float kSin[2][4] = {{0.0f, -1.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, -1.0f}};
    t.winEven = SubbandAlloc<float>(N);
    t.winOdd = SubbandAlloc<float>(N);
    for (int n = 0; n < N; ++n) {
        t.winEven[n] = h[n] * kCos[(n / K) & 3];
        t.winOdd[n] = h[n] * kSin[sign > 0 ? 1 : 0][(n / K) & 3];
    }
    KVFree(h);

    const float s = static_cast<float>(sign);
    t.rotation = SubbandAlloc<KVComplex*>(D);
    for (int d = 0; d < D; ++d) {
        t.rotation[d] = SubbandAlloc<KVComplex>(K);
        for (int k = 0; k < K; ++k) {
            const float a = static_cast<float>(D) *
                            ((static_cast<float>(k) + 0.25f) * kTwoPiF / static_cast<float>(K) -
                             kPiF / static_cast<float>(K)) *
                            static_cast<float>(d);
            t.rotation[d][k] = KVComplex{std::cos(a), s * std::sin(a)};
        }
    }
    t.twiddle = SubbandAlloc<KVComplex>(K);
    const float scale = sign > 0 ? static_cast<float>(D * D) : 1.0f;
    for (int i = 0; i < K; ++i) {
        const float b = static_cast<float>(i) * (kTwoPiF / static_cast<float>(K)) * 0.25f;
        t.twiddle[i] = KVComplex{scale * std::cos(b), scale * (s * std::sin(b))};
    }
    return t;
}

}  // namespace

SubbandTables SubbandTablesFor(int K, int D, int L, int sign, bool& owned) {
    const bool large = K == 32 && D == 16 && L == 128, small = K == 16 && D == 8 && L == 64;
    owned = !large && !small;
    if (owned) return BuildTables(K, D, L, sign);
    static const SubbandTables shared[2][2] = {{BuildTables(32, 16, 128, -1), BuildTables(32, 16, 128, 1)},
                                               {BuildTables(16, 8, 64, -1), BuildTables(16, 8, 64, 1)}};
    return shared[small ? 1 : 0][sign > 0 ? 1 : 0];
}

void SubbandFreeTables(const SubbandTables& t, int D) {
    if (t.rotation != nullptr)
        for (int d = 0; d < D; ++d) KVFree(t.rotation[d]);
    KVFree(t.rotation);
    KVFree(t.winEven);
    KVFree(t.winOdd);
    KVFree(t.twiddle);
}

bool SubbandBankValid(int K, int D, int L) noexcept {
    return SubbandHannWindow(2 * L) != nullptr && K > 0 && (K & (K - 1)) == 0 && (2 * L) % (2 * K) == 0 && D >= 1;
}

CSplit::~CSplit() { FreeBufs(); }

void CSplit::FreeBufs() {
    delete history;
    history = nullptr;
    if (ownTables) SubbandFreeTables(SubbandTables{winEven, winOdd, rotation, preTwiddle}, hop);
    ownTables = false;
    SubbandRelease(fftBuf, batch, historyPair);
    winEven = winOdd = nullptr;
    rotation = nullptr;
    preTwiddle = nullptr;
    SubbandFreeGate(*this);
    fft.Free();
}

void CSplit::Init(int numBandsArg, int hopArg, int halfLengthArg, CBuffer** bandFifos, int gate) {
    FreeBufs();
    const int K = numBandsArg;
    const int N = 2 * halfLengthArg;
    // Only the two tabulated window lengths exist; anything else leaves the
    // splitter unbuilt, and Split then consumes nothing.
    if (!SubbandBankValid(K, hopArg, halfLengthArg) || bandFifos == nullptr) {
        numBands = hop = halfLength = length = blocks = blockStride = 0;
        bands = nullptr;
        return;
    }
    numBands = K;
    hop = hopArg;
    halfLength = halfLengthArg;
    length = N;
    blocks = N / K;
    blockStride = 2 * K;
    bands = bandFifos;
    kernels = &SelectedKernels<SubbandKernels>();

    const SubbandTables t = SubbandTablesFor(K, hop, halfLength, -1, ownTables);
    winEven = t.winEven;
    winOdd = t.winOdd;
    rotation = t.rotation;
    preTwiddle = t.twiddle;
    fftBuf = SubbandAlloc<KVComplex>(K);
    batch = SubbandAlloc<float>(kSubbandBatchFrames * K);

    fft.Init(1, K);
    history = new CCirBuf(N);
    historyPair = SubbandAlloc<float>(2 * N);
    rotIndex = 0;
    toGo = 0;
    EnableLumora(gate);
    FillSplitBuf();
}

void CSplit::FillSplitBuf() noexcept {
    AnalyseFrame(batch);
    GateBatch(batch, 1);
    SubbandWriteFrames(bands, numBands, batch, 1);
}

void CSplit::AnalyseFrame(float* v) noexcept {
    // historyPair holds the history twice over: the n-th oldest sample is hx[n].
    const float* hx = historyPair + (history->cursor - history->start);
    kernels->polyphase(hx, numBands, blocks / 2, winEven, winOdd, preTwiddle, fftBuf);
    fft.FFT(1, fftBuf, fftBuf);
    kernels->rotateReal(fftBuf, rotation[rotIndex], v, numBands);
    if (++rotIndex == hop) rotIndex = 0;
}

void CSplit::GateBatch(float* v, int frames) noexcept {
    if (gateOn != 0 && level != nullptr && frames > 0) SubbandNoiseGateFrames(SubbandGateOf(*this), v, numBands, frames, kernels);
}

namespace {

// src[0], src[stride], ... (n samples) to a[0 ..) and a[N ..): a register at a
// time for strides 1 and 2, never reading past the n-th sample.
void CopyToHistory(const float* src, int stride, int n, float* a, int N) noexcept {
    int j = 0;
    for (B::V x, odd; stride <= 2 && j + B::kWidth < n + (stride == 1 ? 1 : 0); j += B::kWidth) {
        if (stride == 1) x = B::Load(src + j);
        if (stride == 2) B::LoadComplex(reinterpret_cast<const KVComplex*>(src + 2 * j), x, odd);
        B::Store(a + j, x);
        B::Store(a + j + N, x);
    }
    for (; j < n; ++j) a[j] = a[j + N] = src[static_cast<long>(j) * stride];
}

}  // namespace

int CSplit::AnalyseFrames(float*& in, int& count, int stride, float* v, int maxFrames) noexcept {
    if (history == nullptr) return 0;
    // Locals for the ring's cursor and the caller's position and count,
    // written back once.
    float* cur = history->cursor;
    const float* src = in;
    int left = count;
    int frames = 0;
    while (frames < maxFrames && left >= 1) {
        if (toGo == 0) toGo = hop;
        // in[0], in[stride], ... while count > 0; a stride below 1 never brings it down.
        const int avail = stride >= 1 ? (left - 1) / stride + 1 : toGo;
        int take = avail < toGo ? avail : toGo;
        toGo -= take;
        left -= take * stride;
        for (int run; take > 0; take -= run, src += static_cast<long>(run) * stride) {
            run = history->end - cur < take ? static_cast<int>(history->end - cur) : take;
            CopyToHistory(src, stride, run, historyPair + (cur - history->start), length);
            cur = cur + run == history->end ? history->start : cur + run;
        }
        if (toGo > 0) break;
        history->cursor = cur;
        AnalyseFrame(v + frames * numBands);
        ++frames;
    }
    history->cursor = cur;
    in = const_cast<float*>(src);
    count = left;
    GateBatch(v, frames);
    return frames;
}

int CSplit::Split(float*& in, int& count, int stride) noexcept {
    if (history == nullptr) return 0;
    CBuffer* first = bands[0];
    // Band 0 takes every frame until it is full, in batches that are gated
    // before they reach the FIFOs (the gate's state is its own).
    int room = first->capacity - first->count;
    while (room > 0 && count >= 1) {
        const int n = AnalyseFrames(in, count, stride, batch, room < kSubbandBatchFrames ? room : kSubbandBatchFrames);
        if (n == 0) break;
        SubbandWriteFrames(bands, numBands, batch, n);
        room -= n;
    }
    return first->count > 0 ? 1 : 0;
}

void CSplit::Reset() noexcept {
    if (history == nullptr) return;
    for (int i = toGo == 0 ? hop : toGo; i < hop; ++i)
        history->cursor = (history->cursor == history->start ? history->end : history->cursor) - 1;
    toGo = 0;
}
