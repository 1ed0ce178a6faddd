#include "KVFilters/Adapt.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

using A = AdaptLanes;
using namespace kvadapt;
constexpr int kLanes = A::kLanes;
constexpr int kCalibration = 205;
// Samples a lockstep pass takes from its inputs at a time.
constexpr int kRun = 32;

// Filter length by 1-based band number: long filters at the band edges,
// short ones in the middle (16 bands: by the band or its mirror image).
int FilterLength(int band, int numBands) {
    static constexpr int k16[] = {200, 200, 160, 160, 80, 80, 40, 40};
    const int mirrored = band <= 8 ? band : 17 - band;
    if (numBands == 16) return k16[mirrored < 1 ? 0 : mirrored - 1];
    static constexpr int kUpTo[] = {4, 8, 12, 20, 24, 28}, kLength[] = {100, 80, 40, 20, 40, 80};
    for (int i = 0; i < 6; ++i)
        if (band <= kUpTo[i]) return kLength[i];
    return 100;
}

// Factor of the "reference louder than primary" test by band number.
float BandScale(int band, int numBands) {
    if (band == 2) return 0.75f;
    const bool half = numBands == 32 ? band == 3 || band == 30 || band == 31 : band == 3 || band == 14 || band == 15;
    return half ? 0.5f : 1.0f;
}

// n values followed by the spare slots the group's passes read and write (AdaptPass).
void CreateWithSpare(CCoefficient& c, int n) {
    c.CreateBuffer(n + AdaptPass::kSpare);
    c.size = n;
    c.end = c.start + n;
}

int SaturatingAdd(int32_t a, int b) { return a > INT_MAX - b ? INT_MAX : a + b; }

// The next `run` samples of a FIFO holding at least that many, sample t to to[t * kLanes].
void TakeRun(CBuffer& f, float* to, int run) {
    const CBuffer::Span s = f.Readable(run);
    for (int t = 0; t < s.firstCount; ++t) to[t * kLanes] = s.first[t];
    for (int t = 0; t < s.secondCount; ++t) to[(s.firstCount + t) * kLanes] = s.second[t];
    f.Consume(s.Count());
}

// Appends from[t * kLanes] for t < run to a FIFO with room for them.
void PutRun(CBuffer& f, const float* from, int run) {
    const CBuffer::Span s = f.Writable(run);
    for (int t = 0; t < s.firstCount; ++t) s.first[t] = from[t * kLanes];
    for (int t = 0; t < s.secondCount; ++t) s.second[t] = from[(s.firstCount + t) * kLanes];
    f.Commit(s.Count());
}

}  // namespace

CAdaptVextor::CAdaptVextor(int lengthArg) : length(lengthArg) { Count(A::kInitPhase) = 1; }

CAdaptVextor::~CAdaptVextor() {
    if (holder != nullptr) holder->Release();
}

void CAdaptVextor::Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands) {
    if (holder != nullptr) holder->Release();
    primary = primaryFifo;
    reference = referenceFifo;
    out = outFifo;
    band = bandArg;
    length = FilterLength(bandArg, numBands);
    twoMu = 2.0f * (0.0225f / static_cast<float>(length));
    CreateWithSpare(weights, length);
    CreateWithSpare(acc, length);
    CreateWithSpare(delayLine, 2 * length);
    kernels = &SelectedKernels<AdaptKernels>();
    Count(A::kCursor) = length - 1;
    Count(A::kWinCount) = 0;
    // A fresh level detector.
    for (int r = A::kSmooth0; r <= A::kMin21; ++r) Lane(r) = r >= A::kMin10 ? 32767.0f : 0.0f;
    Lane(A::kScale) = BandScale(bandArg, numBands);
}

void CAdaptVextor::Reset() noexcept {
    for (int r : {A::kToggle, A::kCleared, A::kInitCount, A::kSampleCount}) Count(r) = 0;
    Count(A::kInitPhase) = 1;
    for (int r : {A::kStep, A::kInitSum0, A::kInitSum1, A::kRunaway}) Lane(r) = 0.0f;
    for (int i = 0; i < weights.size; ++i) weights.start[i] = acc.start[i] = 0.0f;  // of one size
    if (delayLine.start != nullptr) Count(A::kCursor) = length - 1;
}

void CAdaptVextor::PushReference(float x) noexcept {
    const int L = length;
    int32_t& cursor = Count(A::kCursor);
    delayLine.start[cursor] = x;
    delayLine.start[cursor + L] = x;
    cursor = cursor == 0 ? L - 1 : cursor - 1;
}

void CAdaptVextor::GetNoise(float x, int channel, float& level, float& noiseOut) noexcept {
    const int c = channel;
    const float s = 0.9f * Lane(A::kSmooth0 + c) + kC1 * std::fabs(x);
    Lane(A::kSmooth0 + c) = s;

    // Channel 0 advances the window; channel 1 follows when it finds it restarted.
    int32_t& winCount = Count(A::kWinCount);
    const bool change = c == 0 ? winCount >= 1000 : winCount == 0;
    if (c == 0) winCount = change ? 0 : winCount + 1;
    float& lo1 = Lane(A::kMin10 + c);
    float& lo2 = Lane(A::kMin20 + c);
    if (change) {
        lo1 = lo2;
        lo2 = s;
    } else {
        if (s < lo1) lo1 = s;
        if (s < lo2) lo2 = s;
    }

    float& floor = Lane(A::kNoise0 + c);
    if (static_cast<double>(lo1) > 0.5 * static_cast<double>(s)) floor = 0.995f * floor + kC2 * s;
    if (Count(A::kSampleCount) <= 9) floor = s;
    level = s;
    noiseOut = floor;
}

int CAdaptVextor::GenerateFlag() noexcept {
    float lev0, noise0, lev1, noise1;
    GetNoise(Lane(A::kX0), 0, lev0, noise0);
    GetNoise(Lane(A::kX1), 1, lev1, noise1);
    const int decision = (2.0f * noise0 > lev0 && lev1 > lev0 * Lane(A::kScale)) ? 1 : 0;
    // Only "fewer than ten calls yet" matters; saturating keeps a stream that
    // runs for weeks from wrapping back into the start-up rule.
    Count(A::kSampleCount) = SaturatingAdd(Count(A::kSampleCount), 1);
    return decision;
}

int CAdaptVextor::InitializeLoop() noexcept {
    int32_t& initCount = Count(A::kInitCount);
    int take = primary->count;
    if (take > kCalibration - initCount) take = kCalibration - initCount;
    for (int i = 0; i < take; ++i) {
        primary->Read(Lane(A::kX0));
        Lane(A::kInitSum0) += std::fabs(Lane(A::kX0));
        reference->Read(Lane(A::kX1));  // an empty reference leaves x1 at its last value
        PushReference(Lane(A::kX1));
        Lane(A::kInitSum1) += std::fabs(Lane(A::kX1));
        Count(A::kAdapt) = GenerateFlag();
        if (initCount + i <= kCalibration - 2) out->Write(Lane(A::kX0));
    }
    initCount += take;
    if (initCount != kCalibration) return 0;
    FinishCalibration();
    return 1;
}

void CAdaptVextor::FinishCalibration() noexcept {
    const float mean0 = Lane(A::kInitSum0) / static_cast<float>(kCalibration);
    Lane(A::kLevel0) = mean0 > 1.0f ? mean0 : 1.0f;
    Lane(A::kErr) = Lane(A::kLevel0);
    const float mean1 = Lane(A::kInitSum1) / static_cast<float>(kCalibration);
    Lane(A::kLevel1) = mean1 == 0.0f ? 1.0f : mean1;
    Count(A::kInitPhase) = 0;
}

bool CAdaptVextor::FilterOne() noexcept {
    const float* const d = Window();
    float y = 0.0f;
    for (int i = 0; i < length; ++i) y += weights.start[i] * d[i];
    if (!(std::fabs(y) <= kMaxFilterOutput)) {
        // Overflowing (or NaN) weights: restart the filter and pass the primary.
        Restart();
        y = 0.0f;
    }
    const float x0 = Lane(A::kX0);
    float e = x0 - y;
    // Sustained runaway (see the header): the error level this sample leaves,
    // against the primary's smoothed level.
    float& errLevel = Lane(A::kErr);
    float& runaway = Lane(A::kRunaway);
    const float errNext = 0.9f * errLevel + kC1 * std::fabs(e);
    if (errNext > kRunawayRatio * Lane(A::kSmooth0) + kRunawayFloor) {
        runaway += 1.0f;
        if (runaway >= static_cast<float>(kRunawaySamples)) {
            Restart();
            e = x0;
        }
    } else if (errNext < kRunawayRelease * Lane(A::kSmooth0) + kRunawayFloor) {
        runaway = 0.0f;
    }
    Lane(A::kE) = e;

    float& level0 = Lane(A::kLevel0);
    float& level1 = Lane(A::kLevel1);
    const float step = ((level0 / level1) * (level0 / level1)) / errLevel;
    Lane(A::kStep) = step;

    const bool adapting = Count(A::kAdapt) != 0;
    if (adapting) {
        float v = step * (e > 0.0f ? 1.0f : (e < 0.0f ? -1.0f : 0.0f));
        if (!std::isfinite(v)) v = 0.0f;  // an unbounded step carries no gradient
        Count(A::kCleared) = 0;
        int32_t& toggle = Count(A::kToggle);
        kernels->update(acc.start, weights.start, d, v, twoMu, length, toggle != 0);
        toggle = !toggle;
    } else if (Count(A::kCleared) == 0) {
        Count(A::kCleared) = 1;
        std::memset(acc.start, 0, static_cast<size_t>(length) * sizeof(float));  // all 0.0f
    }

    errLevel = 0.9f * errLevel + kC1 * std::fabs(e);
    if (adapting) {
        level1 = 0.999f * level1 + kC3 * std::fabs(Lane(A::kX1));
        level0 = 0.999f * level0 + kC3 * std::fabs(x0);
    }
    return out->Write(e);
}

void CAdaptVextor::Restart() noexcept {
    for (int i = 0; i < length; ++i) weights.start[i] = acc.start[i] = 0.0f;
    Count(A::kToggle) = 0;
    Lane(A::kRunaway) = 0.0f;
    Count(A::kRestarts) = SaturatingAdd(Count(A::kRestarts), 1);
}

int CAdaptVextor::FilterStream() noexcept {
    if (primary == nullptr || reference == nullptr || out == nullptr || weights.start == nullptr) return 0;
    for (;;) {
        if (Count(A::kInitPhase)) {
            if (InitializeLoop() == 0) return 0;
        } else {
            if (!primary->Read(Lane(A::kX0))) return 0;
            if (!reference->Read(Lane(A::kX1))) return 0;  // x0 is lost
            PushReference(Lane(A::kX1));
            Count(A::kAdapt) = GenerateFlag();
        }
        if (!FilterOne()) return 0;
    }
}

void CAdaptVextor::FilterGroup(CAdaptVextor* const* group, int count) noexcept {
    for (int first = 0; first < count; first += kMaxGroup) {
        CAdaptGroup lanes;
        lanes.Init(group + first, count - first < kMaxGroup ? count - first : kMaxGroup);
        lanes.Filter();
    }
}

CAdaptGroup::~CAdaptGroup() { Release(); }

void CAdaptGroup::Init(CAdaptVextor* const* members, int countArg) noexcept {
    Release();
    size = countArg < 1 ? 0 : countArg > kLanes ? kLanes : countArg;
    for (int b = 0; b < kLanes; ++b) lane[b] = size > 0 ? members[b < size ? b : 0] : nullptr;
    kernels = &SelectedKernels<AdaptKernels>();
    if (size > 0) Hold();
}

void CAdaptGroup::Hold() noexcept {
    for (int b = 0; b < size; ++b)
        if (lane[b]->holder != nullptr) lane[b]->holder->Release();  // from another group
    // Lanes past size repeat member 0 and are never handed back.
    for (int b = 0; b < kLanes; ++b) {
        const CAdaptVextor& c = *lane[b];  // its state in its own lane 0 now
#pragma GCC unroll 32
        for (int r = 0; r < A::kRows; ++r) lanes.rows[r][b] = c.own.rows[r][0];
#pragma GCC unroll 16
        for (int r = 0; r < A::kCounts; ++r) lanes.counts[r][b] = c.own.counts[r][0];
        pass.weights[b] = c.weights.start;
        pass.acc[b] = c.acc.start;
        pass.line[b] = c.delayLine.start;
        bandOf[b] = c.band - 1;
    }
    pass.lanes = &lanes;
    pass.count = size;
    pass.length = lane[0]->length;
    pass.twoMu = lane[0]->twoMu;
    sameLength = true;
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        sameLength = sameLength && c.length == pass.length && c.weights.start != nullptr && c.primary != nullptr &&
                     c.reference != nullptr && c.out != nullptr;
        c.lanes = &lanes;
        c.slot = b;
        c.holder = this;
    }
    holding = true;
}

void CAdaptGroup::Release() noexcept {
    if (!holding) return;
    holding = false;
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
#pragma GCC unroll 32
        for (int r = 0; r < A::kRows; ++r) c.own.rows[r][0] = lanes.rows[r][b];
#pragma GCC unroll 16
        for (int r = 0; r < A::kCounts; ++r) c.own.counts[r][0] = lanes.counts[r][b];
        c.lanes = &c.own;
        c.slot = 0;
        c.holder = nullptr;
    }
}

bool CAdaptGroup::InStep(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) const noexcept {
    if (size < 2 || n <= 0 || !sameLength) return false;
    const int32_t(*const counts)[kLanes] = lanes.counts;
    const int queued = in0 == nullptr ? n : 0;
    for (int b = 0; b < size; ++b) {
        const CAdaptVextor& c = *lane[b];
        // Past the calibration and the detector's start-up rule, with the same window count.
        if (counts[A::kInitPhase][b] != 0 || counts[A::kSampleCount][b] <= 9 ||
            counts[A::kWinCount][b] != counts[A::kWinCount][0])
            return false;
        if (f != nullptr) continue;  // FilterFrames: the FIFOs are empty and can hold n
        if (c.primary->count != queued || c.reference->count != queued || c.out->capacity - c.out->count < n)
            return false;
        // From the band FIFOs: each holds exactly n, and the primary could have held them.
        if (in0 != nullptr && (in0[b]->count != n || in1[b]->count != n || n > c.primary->capacity)) return false;
    }
    return true;
}

void CAdaptGroup::Run(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept {
    alignas(32) float x0s[kRun][kLanes], x1s[kRun][kLanes], es[kRun][kLanes];
    for (int done = 0; done < n; done += kRun) {
        const int run = n - done < kRun ? n - done : kRun;
        // The inputs, from frames, from in0 and in1 or from the members' FIFOs. Band
        // channels: primary and reference are their half sum and difference.
        for (int t = 0; t < run && f != nullptr; ++t) {
            const float* v0 = f->v0 + (done + t) * f->K;
            const float* v1 = f->v1 + (done + t) * f->K;
            for (int b = 0; b < kLanes; ++b) {  // past size: member 0's band
                const float a = v0[bandOf[b]], c = v1[bandOf[b]];
                x0s[t][b] = (a + c) * 0.5f;
                x1s[t][b] = a - c;
            }
        }
        for (int b = 0; b < size && f == nullptr; ++b) {
            TakeRun(in0 != nullptr ? *in0[b] : *lane[b]->primary, &x0s[0][b], run);
            TakeRun(in1 != nullptr ? *in1[b] : *lane[b]->reference, &x1s[0][b], run);
        }
        for (int t = 0; t < run && f == nullptr; ++t) {
            for (int b = 0; b < size && in0 != nullptr; ++b) {
                const float a = x0s[t][b], c = x1s[t][b];
                x0s[t][b] = (a + c) * 0.5f;
                x1s[t][b] = a - c;
            }
            for (int b = size; b < kLanes; ++b) {
                x0s[t][b] = x0s[t][0];
                x1s[t][b] = x1s[t][0];
            }
        }
        kernels->filter(pass, x0s, x1s, es, run);
        for (int t = 0; t < run && f != nullptr; ++t) {
            float* y = f->y + (done + t) * f->K;
            for (int b = 0; b < size; ++b) y[bandOf[b]] = es[t][b];
        }
        for (int b = 0; b < size && f == nullptr; ++b) PutRun(*lane[b]->out, &es[0][b], run);  // room checked before
    }
}

void CAdaptGroup::Filter() noexcept {
    Pass(size > 0 && lane[0]->primary != nullptr ? lane[0]->primary->count : 0, nullptr, nullptr, nullptr);
}

void CAdaptGroup::FilterFrom(CBuffer* const* in0, CBuffer* const* in1, int m) noexcept { Pass(m, in0, in1, nullptr); }

void CAdaptGroup::FilterFrames(const float* v0, const float* v1, float* y, int K, int n) noexcept {
    Frames f{v0, v1, y, K};
    if (n > 0) Pass(n, nullptr, nullptr, &f);
}

void CAdaptGroup::Pass(int n, CBuffer* const* in0, CBuffer* const* in1, Frames* f) noexcept {
    if (size == 0) return;
    if (!holding) Hold();
    if (InStep(n, in0, in1, f)) {
        Run(n, in0, in1, f);
        return;
    }
    // One member after the other: the samples through the members' FIFOs.
    for (int b = 0; b < size && (in0 != nullptr || f != nullptr); ++b) {
        CAdaptVextor& c = *lane[b];
        for (int j = 0; j < n; ++j) {
            float a = 0.0f, d = 0.0f;  // 0 from an empty FIFO
            if (f != nullptr) {
                a = f->v0[j * f->K + bandOf[b]];
                d = f->v1[j * f->K + bandOf[b]];
            } else {
                in0[b]->Read(a);
                in1[b]->Read(d);
            }
            c.primary->Write((a + d) * 0.5f);
            c.reference->Write(a - d);
        }
    }
    for (int b = 0; b < size; ++b) lane[b]->FilterStream();
    for (int b = 0; b < size && f != nullptr; ++b) {
        for (int j = 0; j < n; ++j) {
            float e = 0.0f;  // as the recombiner reads an empty FIFO
            lane[b]->out->Read(e);
            f->y[j * f->K + bandOf[b]] = e;
        }
    }
}
