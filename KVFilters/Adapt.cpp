#include "KVFilters/Adapt.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using A = AdaptLanes;
using kvadapt::kC1;
constexpr int kLanes = A::kLanes;
constexpr int kCalibration = 205;
// Samples a lockstep pass takes from its inputs at a time.
constexpr int kRun = 32;

// Filter length by 1-based band number: long filters at the band edges,
// short ones in the middle.
int FilterLength(int band, int numBands) {
    if (numBands == 16) {
        if (band <= 2) return 200;
        if (band <= 4) return 160;
        if (band <= 6) return 80;
        if (band <= 10) return 40;
        if (band <= 12) return 80;
        if (band <= 14) return 160;
        return 200;
    }
    if (band <= 4) return 100;
    if (band <= 8) return 80;
    if (band <= 12) return 40;
    if (band <= 20) return 20;
    if (band <= 24) return 40;
    if (band <= 28) return 80;
    return 100;
}

// Factor of the "reference louder than primary" test by band number.
float BandScale(int band, int numBands) {
    if (band == 2) return 0.75f;
    if (numBands == 32) {
        if (band == 3 || band == 30 || band == 31) return 0.5f;
    } else if (band == 3 || band == 14 || band == 15) {
        return 0.5f;
    }
    return 1.0f;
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

CAdaptVextor::CAdaptVextor(int lengthArg) : length(lengthArg) {}

CAdaptVextor::~CAdaptVextor() {
    if (holder != nullptr) holder->Release();
}

void CAdaptVextor::Init(CBuffer* primaryFifo, CBuffer* referenceFifo, CBuffer* outFifo, int bandArg, int numBands) {
    primary = primaryFifo;
    reference = referenceFifo;
    out = outFifo;
    band = bandArg;
    length = FilterLength(bandArg, numBands);
    twoMu = 2.0f * (0.0225f / static_cast<float>(length));
    weights.CreateBuffer(length);
    acc.CreateBuffer(length);
    delayLine.CreateBuffer(2 * length);
    delayCursor = length - 1;
    winCount = 0;
    // A fresh level detector.
    for (int r = A::kSmooth0; r <= A::kMin21; ++r) Lane(r) = r >= A::kMin10 ? 32767.0f : 0.0f;
    Lane(A::kScale) = BandScale(bandArg, numBands);
}

void CAdaptVextor::Reset() noexcept {
    toggle = 0;
    accCleared = 0;
    initPhase = 1;
    step = 0.0f;
    initCount = 0;
    sampleCount = 0;
    initSum0 = 0.0f;
    initSum1 = 0.0f;
    for (int i = 0; i < weights.size; ++i) weights.start[i] = 0.0f;
    for (int i = 0; i < acc.size; ++i) acc.start[i] = 0.0f;
    Lane(A::kRunaway) = 0.0f;
    if (delayLine.start != nullptr) delayCursor = delayLine.size / 2 - 1;
}

void CAdaptVextor::PushReference(float x) noexcept {
    const int L = length;
    delayLine.start[delayCursor] = x;
    delayLine.start[delayCursor + L] = x;
    delayCursor = delayCursor == 0 ? L - 1 : delayCursor - 1;
}

void CAdaptVextor::GetNoise(float x, int channel, float& level, float& noiseOut) noexcept {
    const int c = channel;
    const float s = 0.9f * Lane(A::kSmooth0 + c) + kC1 * std::fabs(x);
    Lane(A::kSmooth0 + c) = s;

    // Channel 0 advances the window; channel 1 follows when it finds it restarted.
    bool change;
    if (c == 0) {
        change = winCount >= 1000;
        winCount = change ? 0 : winCount + 1;
    } else {
        change = winCount == 0;
    }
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
    if (static_cast<double>(lo1) > 0.5 * static_cast<double>(s)) floor = 0.995f * floor + kvadapt::kC2 * s;
    if (sampleCount <= 9) floor = s;
    level = s;
    noiseOut = floor;
}

int CAdaptVextor::GenerateFlag() noexcept {
    float lev0, noise0, lev1, noise1;
    GetNoise(x0, 0, lev0, noise0);
    GetNoise(x1, 1, lev1, noise1);
    const int decision = (2.0f * noise0 > lev0 && lev1 > lev0 * Lane(A::kScale)) ? 1 : 0;
    // Only "fewer than ten calls yet" matters; saturating keeps a stream that
    // runs for weeks from wrapping back into the start-up rule.
    if (sampleCount < INT_MAX) ++sampleCount;
    return decision;
}

int CAdaptVextor::InitializeLoop() noexcept {
    int take = primary->count;
    if (take > kCalibration - initCount) take = kCalibration - initCount;
    for (int i = 0; i < take; ++i) {
        primary->Read(x0);
        initSum0 += std::fabs(x0);
        reference->Read(x1);  // an empty reference leaves x1 at its last value
        PushReference(x1);
        initSum1 += std::fabs(x1);
        adapt = GenerateFlag();
        if (initCount + i <= kCalibration - 2) out->Write(x0);
    }
    initCount += take;
    if (initCount != kCalibration) return 0;
    FinishCalibration();
    return 1;
}

void CAdaptVextor::FinishCalibration() noexcept {
    const float mean0 = initSum0 / static_cast<float>(kCalibration);
    Lane(A::kLevel0) = mean0 > 1.0f ? mean0 : 1.0f;
    Lane(A::kErr) = Lane(A::kLevel0);
    const float mean1 = initSum1 / static_cast<float>(kCalibration);
    Lane(A::kLevel1) = mean1 == 0.0f ? 1.0f : mean1;
    initPhase = 0;
}

float CAdaptVextor::Dot() const noexcept {
    const float* const w = weights.start;
    const float* const d = Window();
    float y = 0.0f;
    for (int i = 0; i < length; ++i) y += w[i] * d[i];
    return y;
}

bool CAdaptVextor::FilterOne(float y) noexcept {
    if (!(std::fabs(y) <= kMaxFilterOutput)) {
        // Overflowing (or NaN) weights: restart the filter and pass the primary.
        Restart();
        y = 0.0f;
    }
    e = x0 - y;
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

    float& level0 = Lane(A::kLevel0);
    float& level1 = Lane(A::kLevel1);
    step = ((level0 / level1) * (level0 / level1)) / errLevel;

    float* const a = acc.start;
    float* const w = weights.start;
    const float* const d = Window();
    if (adapt) {
        const float s = e > 0.0f ? 1.0f : (e < 0.0f ? -1.0f : 0.0f);
        float v = step * s;
        if (!std::isfinite(v)) v = 0.0f;  // an unbounded step carries no gradient
        accCleared = 0;
        for (int i = 0; i < length; ++i) {
            a[i] = toggle ? a[i] + d[i] * v : d[i] * v;
            if (toggle) w[i] = a[i] * twoMu + w[i];
        }
        toggle = !toggle;
    } else if (accCleared == 0) {
        accCleared = 1;
        std::memset(a, 0, static_cast<size_t>(length) * sizeof(float));  // all 0.0f
    }

    errLevel = 0.9f * errLevel + kC1 * std::fabs(e);
    if (adapt) {
        level1 = 0.999f * level1 + kvadapt::kC3 * std::fabs(x1);
        level0 = 0.999f * level0 + kvadapt::kC3 * std::fabs(x0);
    }
    return out->Write(e);
}

void CAdaptVextor::Restart() noexcept {
    for (int i = 0; i < length; ++i) weights.start[i] = acc.start[i] = 0.0f;
    toggle = 0;
    Lane(A::kRunaway) = 0.0f;
    if (restarts < INT_MAX) ++restarts;
}

bool CAdaptVextor::TakeSample() noexcept {
    if (!primary->Read(x0)) return false;
    if (!reference->Read(x1)) return false;
    PushReference(x1);
    adapt = GenerateFlag();
    return true;
}

int CAdaptVextor::FilterStream() noexcept {
    if (primary == nullptr || reference == nullptr || out == nullptr || weights.start == nullptr) return 0;
    for (;;) {
        if (initPhase) {
            if (InitializeLoop() == 0) return 0;
        } else if (!TakeSample()) {
            return 0;
        }
        if (!FilterOne(Dot())) return 0;
    }
}

void CAdaptVextor::FilterGroup(CAdaptVextor* const* group, int count) noexcept {
    if (count <= 0) return;
    if (count <= kMaxGroup) {
        CAdaptGroup lanes;
        lanes.Init(group, count);
        lanes.Filter();
        return;
    }
    for (int b = 0; b < count; ++b) group[b]->FilterStream();
}

void CAdaptVextor::FilterGroupFrom(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                                   int m) noexcept {
    if (count <= 0) return;
    if (count <= kMaxGroup) {
        CAdaptGroup lanes;
        lanes.Init(group, count);
        lanes.FilterFrom(in0, in1, m);
        return;
    }
    FeedAndFilter(group, count, in0, in1, m);
}

void CAdaptVextor::FeedAndFilter(CAdaptVextor* const* group, int count, CBuffer* const* in0, CBuffer* const* in1,
                                 int m) noexcept {
    for (int b = 0; b < count; ++b) {
        for (int j = 0; j < m; ++j) {
            float a = 0.0f, c = 0.0f;
            in0[b]->Read(a);
            in1[b]->Read(c);
            group[b]->primary->Write((a + c) * 0.5f);
            group[b]->reference->Write(a - c);
        }
    }
    for (int b = 0; b < count; ++b) group[b]->FilterStream();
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
    for (int b = 0; b < kLanes; ++b)
        for (int r = 0; r < A::kRows; ++r) lanes.rows[r][b] = lane[b]->Lane(r);
    for (int b = 0; b < size; ++b) {
        lane[b]->lanes = &lanes;
        lane[b]->slot = b;
        lane[b]->holder = this;
    }
    holding = true;
}

void CAdaptGroup::Release() noexcept {
    if (!holding) return;
    holding = false;
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        for (int r = 0; r < A::kRows; ++r) c.own.rows[r][0] = lanes.rows[r][b];
        c.lanes = &c.own;
        c.slot = 0;
        c.holder = nullptr;
    }
}

bool CAdaptGroup::CanLockstep(int queued, int n, CBuffer* const* in0, CBuffer* const* in1) const noexcept {
    if (size < 2 || n <= 0) return false;
    const CAdaptVextor& head = *lane[0];
    const int L = head.length;
    if ((L & 3) != 0) return false;
    for (int b = 0; b < size; ++b) {
        const CAdaptVextor& c = *lane[b];
        const CBuffer* const p = c.primary;
        const CBuffer* const r = c.reference;
        const CBuffer* const o = c.out;
        // The lanes share the detector's window count and are past its start-up rule.
        if (p == nullptr || r == nullptr || o == nullptr || c.weights.start == nullptr || c.initPhase != 0 ||
            c.length != L || c.weights.size != L || c.winCount != head.winCount || c.sampleCount <= 9 ||
            p->count != queued || r->count != queued || o->capacity - o->count < n)
            return false;
        // Taking the samples from the band FIFOs: each holds exactly n, and
        // the primary could have held them.
        if (in0 != nullptr && (in0[b]->count != n || in1[b]->count != n || n > p->capacity)) return false;
    }
    return true;
}

void CAdaptGroup::StartPass(AdaptPass& p) const noexcept {
    const CAdaptVextor& head = *lane[0];
    p.lanes = const_cast<AdaptLanes*>(&lanes);
    p.count = size;
    p.length = head.length;
    p.twoMu = head.twoMu;
    p.win = head.winCount;
    p.samples = head.sampleCount;
    p.adapt = p.toggles = p.cleared = 0;
    for (int b = 0; b < kLanes; ++b) {
        const CAdaptVextor& c = *lane[b];
        p.weights[b] = c.weights.start;
        p.acc[b] = c.acc.start;
        p.line[b] = c.delayLine.start;
        p.cursor[b] = c.delayCursor;
        p.restarts[b] = 0;
        p.sum0[b] = c.initSum0;
        p.sum1[b] = c.initSum1;
        if (b < size) {
            p.toggles |= (c.toggle != 0 ? 1 : 0) << b;
            p.cleared |= (c.accCleared != 0 ? 1 : 0) << b;
        }
    }
}

void CAdaptGroup::TakeInputs(const Frames* f, CBuffer* const* in0, CBuffer* const* in1, int done, int run,
                             float (*x0s)[kLanes], float (*x1s)[kLanes]) noexcept {
    for (int b = 0; b < size; ++b) {
        if (f != nullptr) {
            const int K = f->K;
            const float* a = f->v0 + done * K + lane[b]->band - 1;
            const float* c = f->v1 + done * K + lane[b]->band - 1;
            for (int t = 0; t < run; ++t) x0s[t][b] = a[t * K], x1s[t][b] = c[t * K];
        } else {
            TakeRun(in0 != nullptr ? *in0[b] : *lane[b]->primary, &x0s[0][b], run);
            TakeRun(in1 != nullptr ? *in1[b] : *lane[b]->reference, &x1s[0][b], run);
        }
    }
    for (int t = 0; t < run; ++t) {
        if (f != nullptr || in0 != nullptr) {
            for (int b = 0; b < size; ++b) {
                const float a = x0s[t][b], c = x1s[t][b];
                x0s[t][b] = (a + c) * 0.5f;
                x1s[t][b] = a - c;
            }
        }
        for (int b = size; b < kLanes; ++b) x0s[t][b] = x0s[t][0], x1s[t][b] = x1s[t][0];
    }
}

void CAdaptGroup::PutOutputs(const Frames* f, int done, const float (*es)[kLanes], int pass) noexcept {
    for (int b = 0; b < size; ++b) {
        if (f == nullptr) {
            PutRun(*lane[b]->out, &es[0][b], pass);  // room checked before the pass
            continue;
        }
        float* y = f->y + done * f->K + lane[b]->band - 1;
        for (int t = 0; t < pass; ++t) y[t * f->K] = es[t][b];
    }
}

void CAdaptGroup::FinishPass(const AdaptPass& p, int n) noexcept {
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        c.delayCursor = p.cursor[b];
        c.winCount = p.win;
        c.adapt = (p.adapt >> b) & 1;
        c.toggle = (p.toggles >> b) & 1;
        c.accCleared = (p.cleared >> b) & 1;
        c.sampleCount = SaturatingAdd(c.sampleCount, n);
        c.restarts = SaturatingAdd(c.restarts, p.restarts[b]);
    }
}

void CAdaptGroup::Run(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept {
    AdaptPass p;
    StartPass(p);
    alignas(32) float x0s[kRun][kLanes], x1s[kRun][kLanes], es[kRun][kLanes], steps[kLanes];
    int last = 0;
    for (int done = 0; done < n; done += kRun) {
        const int run = n - done < kRun ? n - done : kRun;
        // Every input FIFO holds at least `run` samples (CanLockstep).
        TakeInputs(f, in0, in1, done, run, x0s, x1s);
        kernels->filter(p, x0s, x1s, es, steps, run);
        PutOutputs(f, done, es, run);
        last = run - 1;
    }
    FinishPass(p, n);
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        c.x0 = x0s[last][b];
        c.x1 = x1s[last][b];
        c.e = es[last][b];
        c.step = steps[b];
    }
}

int CAdaptGroup::CalibrateLanes(int n, CBuffer* const* in0, CBuffer* const* in1, const Frames* f) noexcept {
    const CAdaptVextor& head = *lane[0];
    if (size < 2 || n <= 0 || head.initPhase == 0) return 0;
    const int start = head.initCount;
    const int take = n < kCalibration - start ? n : kCalibration - start;
    const int queued = in0 != nullptr || f != nullptr ? 0 : n;
    for (int b = 0; b < size; ++b) {
        const CAdaptVextor& c = *lane[b];
        const CBuffer* const p = c.primary;
        const CBuffer* const r = c.reference;
        const CBuffer* const o = c.out;
        // The same length, point of the calibration and of the detector's
        // start-up rule and window; room for an output per sample taken.
        if (p == nullptr || r == nullptr || o == nullptr || c.weights.start == nullptr || c.initPhase == 0 ||
            c.length != head.length ||
            c.initCount != start || c.winCount != head.winCount || c.sampleCount != head.sampleCount ||
            p->count != queued || r->count != queued || o->capacity - o->count < take)
            return 0;
        if (in0 != nullptr && (in0[b]->count != n || in1[b]->count != n || n > p->capacity)) return 0;
    }

    AdaptPass p;
    StartPass(p);
    alignas(32) float x0s[kRun][kLanes], x1s[kRun][kLanes];
    int last = 0;
    for (int done = 0; done < take; done += kRun) {
        const int run = take - done < kRun ? take - done : kRun;
        TakeInputs(f, in0, in1, done, run, x0s, x1s);
        kernels->calibrate(p, x0s, x1s, run);
        // All but the last calibration sample pass the primary through.
        int pass = kCalibration - 1 - (start + done);
        PutOutputs(f, done, x0s, pass < 0 ? 0 : pass > run ? run : pass);
        last = run - 1;
    }
    FinishPass(p, take);
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        c.initSum0 = p.sum0[b];
        c.initSum1 = p.sum1[b];
        c.x0 = x0s[last][b];
        c.x1 = x1s[last][b];
        c.initCount = start + take;
        if (c.initCount != kCalibration) continue;
        // The last calibration sample is filtered, as FilterStream does.
        c.FinishCalibration();
        c.FilterOne(c.Dot());
        if (f != nullptr) {
            // Its output from the (empty) output FIFO to its frame.
            float e = 0.0f;
            c.out->Read(e);
            f->y[(take - 1) * f->K + c.band - 1] = e;
        }
    }
    return take;
}

void CAdaptGroup::Filter() noexcept {
    if (size == 0) return;
    if (!holding) Hold();
    int n = lane[0]->primary != nullptr ? lane[0]->primary->count : 0;
    if (lane[0]->initPhase) n -= CalibrateLanes(n, nullptr, nullptr, nullptr);
    if (!CanLockstep(n, n, nullptr, nullptr)) {
        for (int b = 0; b < size; ++b) lane[b]->FilterStream();
        return;
    }
    Run(n, nullptr, nullptr, nullptr);
}

void CAdaptGroup::FilterFrom(CBuffer* const* in0, CBuffer* const* in1, int m) noexcept {
    if (size == 0) return;
    if (!holding) Hold();
    if (lane[0]->initPhase) m -= CalibrateLanes(m, in0, in1, nullptr);
    if (!CanLockstep(0, m, in0, in1)) {
        CAdaptVextor::FeedAndFilter(lane, size, in0, in1, m);
        return;
    }
    Run(m, in0, in1, nullptr);
}

void CAdaptGroup::FilterFrames(const float* v0, const float* v1, float* y, int K, int n) noexcept {
    if (size == 0 || n <= 0) return;
    if (!holding) Hold();
    Frames f{v0, v1, y, K};
    if (lane[0]->initPhase) {
        const int took = CalibrateLanes(n, nullptr, nullptr, &f);
        n -= took;
        f.v0 += took * K;
        f.v1 += took * K;
        f.y += took * K;
    }
    if (!CanLockstep(0, n, nullptr, nullptr)) {
        FeedFramesAndFilter(f, n);
        return;
    }
    Run(n, nullptr, nullptr, &f);
}

void CAdaptGroup::FeedFramesAndFilter(const Frames& f, int n) noexcept {
    const int K = f.K;
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        const int k = c.band - 1;
        for (int j = 0; j < n; ++j) {
            const float a = f.v0[j * K + k];
            const float d = f.v1[j * K + k];
            c.primary->Write((a + d) * 0.5f);
            c.reference->Write(a - d);
        }
    }
    for (int b = 0; b < size; ++b) lane[b]->FilterStream();
    for (int b = 0; b < size; ++b) {
        CAdaptVextor& c = *lane[b];
        const int k = c.band - 1;
        for (int j = 0; j < n; ++j) {
            float e = 0.0f;  // as the recombiner reads an empty FIFO
            c.out->Read(e);
            f.y[j * K + k] = e;
        }
    }
}
